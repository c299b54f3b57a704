#pragma once
// The route-change monitor of one tunnel: it watches the machine's routing
// table for the tunnel's whole life and
//   - reports the machine's default gateway: once at start (when there is a
//     default route), then whenever an IPv4 default route with a gateway is
//     added (1 s later), and as none whenever a default route with a gateway
//     of either family is deleted;
//   - wakes the tunnel's manager at once for a change inside the tunnel's
//     networks (another program's route there, refusing ones included, or
//     one of the tunnel's own routes or refusing routes gone), for a policy
//     rule changed while it holds networks, and for a route of a table the
//     rules lead to (or a `throw`) that holds a part or the whole of one,
//     the latter at most once every 2 s, or every 40 times what the
//     tunnel's last route check took when that is longer: a burst of
//     another table's changes folds into one wake at the end of each such
//     gap, the last change of it included, so that however large those
//     tables are their checks take at most a fortieth of a core (the
//     tunnel's periodic pass still comes, whatever the gap), unless the
//     look-up of the route's part of the networks through the rules (one
//     address, as every user, source, protocol and port the rules tell
//     apart: a cost that does not grow with the tables) shows it sent by
//     another interface than the tunnel's, or cannot be made: that change
//     wakes it at once;
//     and 3 s after the first change of a burst of other changes, so that
//     a network switch leads to one early
//     health check and changes that keep coming cannot put it off;
//   - is not woken by the agent's own changes (its routes, refusing routes
//     and addresses, and what goes with an adapter it removes), so that a
//     bring-up that fails does not wake it for the next one;
//   - while the tunnel holds its networks with no adapter routing them (its
//     bring-ups failing), ends the back-off between them for a change that
//     may have taken the refusal's cause away (a route inside the held
//     networks deleted or changed, the default route, the rules),
//     so that the tunnel comes back as soon as the network allows.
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
#include <vector>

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

// What the tunnel holds, as a change is judged against it.
struct TunnelView {
  // The interfaces of the last adapters the tunnel made, the current one
  // last: what happens to them is the tunnel's own doing, but for a route
  // of the installed adapter taken away.
  std::vector<platform::Luid> adapters;
  // The networks routed through the installed adapter; none while there is
  // no adapter.
  std::vector<platform::IpNetwork> networks;
  // The networks the tunnel's refusing routes hold while no whole bring-up
  // routes them (its bring-ups failing, or one under way); none otherwise.
  std::vector<platform::IpNetwork> held = {};
  // How long the tunnel's last route check took (zero before the first):
  // each change of another table may cost one, so they are spaced by it.
  std::chrono::nanoseconds check_cost{};
};
// Called on the monitor's task for each change; it must not block.
using TunnelViewSource = std::function<TunnelView()>;

// What a change asks of the tunnel's manager. Retry: now, and a bring-up
// that keeps failing is tried again without waiting out its back-off.
enum class Urgency { None, Soon, Now, Retry };
Urgency urgency_of(const platform::RouteChange& change, const TunnelView& tunnel);

inline constexpr std::chrono::seconds kRouteMonitorStartDelay{1};
inline constexpr std::chrono::seconds kNewGatewayDelay{1};
inline constexpr std::chrono::seconds kRouteChangeDebounce{3};
inline constexpr std::chrono::seconds kOtherTableChangeGap{2};
// The gap for another table's changes is at least this many times the
// tunnel's last route check.
inline constexpr int kCheckCostGapFactor = 40;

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
// `view` tells what the tunnel holds (none: nothing, so that only the
// agent's own changes wake nothing). `on_retry` is called, on the monitor's
// task and before the wake, for each change of urgency Retry.
RouteMonitor spawn_route_monitor(const base::async::Executor& executor, base::async::Clock& clock,
                                 platform::RouteWatcherFactory open_watcher, WakeSender wake,
                                 DefaultGatewaySink on_default_gateway, TunnelViewSource view = {},
                                 std::function<void()> on_retry = {});

}  // namespace manager::wireguard
