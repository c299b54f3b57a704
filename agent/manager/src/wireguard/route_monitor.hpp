#pragma once
// The route-change monitor of one tunnel: it watches the machine's routing
// table for the tunnel's whole life and
//   - reports the machine's default gateway: once at start (when there is a
//     default route), then whenever an IPv4 default route with a gateway is
//     added (1 s later), and as none whenever a default route with a gateway
//     of either family is deleted;
//   - wakes the tunnel's manager 3 s after the last change of a burst, so
//     that a network switch leads to one early health check.
// It holds no lock of the tunnel and never touches the adapter. When the
// watcher cannot be opened, or its stream ends, the monitor ends (logged at
// ERROR) and the tunnel lives on without it; a wake already pending then
// still comes.
//
// Component shape: `RouteMonitor` is the owner; the monitor has no command
// queue, its outputs are the wake channel and the gateway callback.

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <variant>

#include "base/async/component.hpp"
#include "base/async/mpsc.hpp"
#include "manager/src/platform/route_watcher.hpp"

namespace manager::wireguard {

// The unit the tunnel's manager is woken with (its wake channel holds one).
using Wake = std::monostate;
using WakeSender = base::async::mpsc::Sender<Wake>;
// Receives the machine's default gateway (none: removed). Called on the
// monitor's task; it must not block.
using DefaultGatewaySink = std::function<void(std::optional<platform::IpAddress>)>;

inline constexpr std::chrono::seconds kRouteMonitorStartDelay{1};
inline constexpr std::chrono::seconds kNewGatewayDelay{1};
inline constexpr std::chrono::seconds kRouteChangeDebounce{3};

class RouteMonitor {
 public:
  RouteMonitor(base::async::ComponentTasks tasks, base::async::mpsc::Sender<Wake> stop,
               std::shared_ptr<std::atomic<bool>> stop_requested)
      : tasks_(std::move(tasks)), stop_(std::move(stop)), requested_(std::move(stop_requested)) {}

  // Ends the monitor and a wake it still has pending (none is sent after
  // this returns); whatever still runs at `deadline` is aborted. The
  // monitor changed nothing in the system, so there is nothing to undo.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

  bool running() const { return tasks_.running() != 0; }

 private:
  base::async::ComponentTasks tasks_;
  base::async::mpsc::Sender<Wake> stop_;
  std::shared_ptr<std::atomic<bool>> requested_;
};

// Starts the monitor in the caller's log context. `open_watcher` is called
// once, on the blocking pool. The clock must outlive the runtime.
RouteMonitor spawn_route_monitor(const base::async::Executor& executor, base::async::Clock& clock,
                                 platform::RouteWatcherFactory open_watcher, WakeSender wake,
                                 DefaultGatewaySink on_default_gateway);

}  // namespace manager::wireguard
