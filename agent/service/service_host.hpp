#pragma once
// The body of the agent's service: the stop signal, the control handler, the
// one RUNNING report, logging, the runtime configuration and the hand-over to
// the manager.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/config/runtime_config.hpp"

namespace service {

inline constexpr std::string_view kServiceName = "Marrowgate Service";

using manager::ShutdownReceiver;
using manager::ShutdownSender;
using manager::StopRequest;

// Runs the agent until STOP on the service's clock; it ends the process
// itself and never returns.
using ManagerEntry =
    std::function<base::async::Awaitable<void>(manager::RuntimeConfig, ShutdownReceiver&, base::async::Clock&)>;

// The service control handler. STOP puts one item on the stop signal without
// ever blocking the manager's thread: a STOP that finds the signal already
// holding one (a stop is under way) is answered and dropped.
class ServiceControlHandler {
 public:
  explicit ServiceControlHandler(ShutdownSender stop) : stop_(std::move(stop)) {}
  std::uint32_t operator()(std::uint32_t control, std::uint32_t event_type);

 private:
  ShutdownSender stop_;
};

// Returns only when the handler cannot be registered or RUNNING cannot be
// reported; otherwise `manager_entry` ends the process. `clock` stamps the log
// and is handed to the manager; it outlives the process's logging.
base::async::Awaitable<void> run_service(manager::platform::ServiceManager& scm, base::async::ClockRef clock,
                                         ManagerEntry manager_entry);

}  // namespace service
