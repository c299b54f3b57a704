#pragma once
// The root of the agent's work: opens storage, settles the device uuid,
// starts telemetry, initialises the adapters in order, waits for the stop
// signal, stops everything and ends the process with exit code 0.
//
// The stop, under one overall deadline (`kStopTimeout` after "Shutting
// down..."): every adapter's `shutdown` in order; then the components, owner
// by owner: each adapter's (`Adapter::stop`, in order), then telemetry
// (`Shutdown`, so that a flush an adapter queued is uploaded first). What
// runs past the deadline is aborted: a shutdown at once, an owner's stop
// after the abort grace. The exit runs no destructor, so these stops are the
// agent's only teardown.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "base/error/required.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/storage.hpp"
#include "manager/src/tenancies/tenancy.hpp"

namespace manager {

inline constexpr std::string_view kAgentVersion = "2.6.0";
// The time the whole stop may take, from "Shutting down..." to the exit.
inline constexpr std::chrono::seconds kStopTimeout{20};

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
  base::Required<std::function<base::Result<storage::Storage, storage::OpenError>(const RuntimeConfig&)>> open_storage;
  // Starts the telemetry component (configuration, device uuid, clock).
  base::Required<std::function<base::Result<clients::telemetry::Telemetry>(
      const base::async::Executor&, const RuntimeConfig&, std::string, base::async::Clock&)>>
      start_telemetry;
  // Removes what an earlier run of the agent left on the machine; run once,
  // before anything of this run is built. Empty: nothing to remove.
  std::function<void()> clean_after_earlier_run = {};
  // What each tenancy is built with (its tunnel above all); empty: the
  // agent runs without tenancies, and so without the adapters that serve
  // users.
  std::function<tenancies::TenancyDeps(const base::async::Executor&, base::async::Clock&)> tenancy_deps = {};
  // The adapters in their fixed order.
  base::Required<std::function<std::vector<std::unique_ptr<adapters::Adapter>>(adapters::AdapterContext&)>>
      build_adapters;
  // Ends the process: `exit(0)` after an orderly stop; `fatal` otherwise.
  base::Required<std::function<void(int)>> exit;
  base::Required<std::function<void(std::string_view, const base::Error*)>> fatal;
  // The clock of the components and of the stop's deadline; outlives the
  // runtime.
  base::async::ClockRef clock;
};

// Gives the device uuid: the stored one, used as stored; otherwise a new
// version-4 uuid, inserted. A failed insert is fatal ("Unable to insert uuid").
base::async::Awaitable<std::string> load_device_uuid(const storage::Storage& storage,
                                                     const std::function<void(std::string_view, const base::Error*)>& fatal);

// Never returns in production: `deps.exit` ends the process.
base::async::Awaitable<void> run_manager(RuntimeConfig config, ShutdownReceiver& stop, ManagerDeps deps);

}  // namespace manager
