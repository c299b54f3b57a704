#pragma once
// The root of the agent's work: opens storage, settles the device uuid,
// initialises the adapters in order, waits for the stop signal, stops them
// in the same order and ends the process with exit code 0.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/mpsc.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/runtime_config.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager {

inline constexpr std::string_view kAgentVersion = "2.6.0";

// The stop signal: capacity 1, items carry nothing. The service control
// handler holds its only sender.
struct StopRequest {};
using ShutdownSender = base::async::mpsc::Sender<StopRequest>;
using ShutdownReceiver = base::async::mpsc::Receiver<StopRequest>;

// Ends the process abnormally with `message` (and the error's diagnostic
// form), after logging it at ERROR. Never returns.
[[noreturn]] void fatal_error(std::string_view message, const base::Error* cause = nullptr);

// What the manager depends on, replaceable in tests.
struct ManagerDeps {
  // The blocking start-up open of the database.
  std::function<base::Result<storage::Storage, storage::OpenError>(const RuntimeConfig&)> open_storage;
  // Starts the telemetry task (configuration, device uuid); the handle holds
  // the task's join handle.
  std::function<base::Result<clients::telemetry::TelemetryHandle>(const base::async::Executor&, const RuntimeConfig&,
                                                                  std::string)>
      start_telemetry;
  // The adapters in their fixed order.
  std::function<std::vector<std::unique_ptr<adapters::Adapter>>(adapters::AdapterContext&)> build_adapters;
  // Ends the process: `exit(0)` after an orderly stop; `fatal` otherwise.
  std::function<void(int)> exit;
  std::function<void(std::string_view, const base::Error*)> fatal;
};

// The production dependencies: the real platform stores and the adapters
// that exist.
ManagerDeps default_manager_deps();

// Gives the device uuid: the stored one, used as stored; otherwise a new
// version-4 uuid, inserted. A failed insert is fatal ("Unable to insert uuid").
base::async::Awaitable<std::string> load_device_uuid(const storage::Storage& storage,
                                                     const std::function<void(std::string_view, const base::Error*)>& fatal);

// Never returns in production: `deps.exit` ends the process.
base::async::Awaitable<void> run_manager(RuntimeConfig config, ShutdownReceiver& stop, ManagerDeps deps);
base::async::Awaitable<void> run_manager(RuntimeConfig config, ShutdownReceiver& stop);

}  // namespace manager
