#include "manager/src/wireguard/route_monitor.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::wireguard";

using base::async::Awaitable;
using platform::Route;
using platform::RouteChange;

// The owner's stop: a flag that cannot be missed, and a channel that wakes
// the monitor where it waits.
struct StopSignal {
  std::shared_ptr<std::atomic<bool>> requested;
  base::async::mpsc::Receiver<Wake> wakeup;
};

struct Monitor {
  base::async::Clock* clock;
  platform::RouteWatcherFactory open_watcher;
  WakeSender wake;
  DefaultGatewaySink on_default_gateway;
  StopSignal stop;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor's receiver; unless_stopped waits for it to end
Awaitable<void> wait_for_stop(base::async::mpsc::Receiver<Wake>& wakeup) { (void)co_await wakeup.recv(); }

// Runs `op` to its end (true) unless the stop comes first (false; `op` is
// cancelled then).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor's, which its task owns and awaits this at once
Awaitable<bool> unless_stopped(Awaitable<void> op, StopSignal& stop) {
  if (stop.requested->load()) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, stop_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
          boost::asio::co_spawn(executor, wait_for_stop(stop.wakeup), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return !stop.requested->load();
  }
  if (stop_error) std::rethrow_exception(stop_error);
  co_return false;
}

Awaitable<void> interrupt_after_route_change(base::async::ClockRef clock, WakeSender wake,
                                             base::async::Clock::Instant due) {
  co_await clock->sleep_until(due);
  MG_DEBUG("interrupting because of route change");
  // Waits while the manager's one wake slot is full; a closed channel drops it.
  (void)co_await wake.send(Wake{});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task's locals; unless_stopped waits for this to end
Awaitable<void> next_change(platform::RouteWatcher& watcher, std::optional<std::optional<RouteChange>>& out) {
  out = co_await watcher.next_change();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task's local; unless_stopped waits for this to end
Awaitable<void> join(base::async::Task<void>& task) { (void)co_await task.join(); }

// The route a change is about; none for lost notifications.
const Route* route_of(const RouteChange& change) {
  return std::visit(
      [](const auto& c) -> const Route* {
        if constexpr (requires { c.route; }) {
          return &c.route;
        } else {
          return nullptr;
        }
      },
      change);
}

// Reads the table again and sends the default gateway it holds now (none
// when it has no default route).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task owns both and awaits this at once
Awaitable<void> report_listed_gateway(Monitor& m, platform::RouteWatcher& watcher) {
  MG_WARN("Route change notifications were lost, reading the routing table again");
  platform::RouteWatcher* listing = &watcher;
  const auto routes = co_await base::async::spawn_blocking([listing] { return listing->list_routes(); });
  if (!routes) {
    MG_WARN("Unable to read the routing table: {}", routes.error().diagnostic());
    co_return;
  }
  const auto route = platform::default_route(*routes);
  if (route) MG_INFO("Default route {}", base::codec::diagnostic(*route));
  m.on_default_gateway(route ? route->gateway : std::nullopt);
}

// What a change means for the default gateway: sends it (after the pause
// for a new one). False when the stop came during the pause.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task owns all three and awaits this at once
Awaitable<bool> report_gateway(Monitor& m, platform::RouteWatcher& watcher, const RouteChange& change) {
  const Route* changed = route_of(change);
  if (!changed) {
    co_await report_listed_gateway(m, watcher);
    co_return true;
  }
  const Route& route = *changed;
  if (std::holds_alternative<platform::route_change::Add>(change)) {
    if (!route.gateway || route.prefix != 0 || !route.destination.is_v4()) co_return true;
    MG_INFO("New default gateway: {}", base::codec::diagnostic(route.gateway));
    if (!co_await unless_stopped(base::async::sleep(*m.clock, kNewGatewayDelay), m.stop)) co_return false;
    m.on_default_gateway(route.gateway);
  } else if (std::holds_alternative<platform::route_change::Delete>(change)) {
    if (!route.gateway || route.prefix != 0 || !route.destination.is_unspecified()) co_return true;
    MG_INFO("Default gateway removed: {}", base::codec::diagnostic(route.gateway));
    m.on_default_gateway(std::nullopt);
  }
  co_return true;
}

Awaitable<void> run_monitor(std::unique_ptr<Monitor> m) {
  auto opened = co_await base::async::spawn_blocking([open = m->open_watcher] { return open(); });
  if (!opened) {
    MG_ERROR("Unable to get handle to monitor for route changes! {}", opened.error().diagnostic());
    co_return;
  }
  std::unique_ptr<platform::RouteWatcher> watcher = std::move(*opened);
  if (!co_await unless_stopped(base::async::sleep(*m->clock, kRouteMonitorStartDelay), m->stop)) co_return;
  platform::RouteWatcher* listing = watcher.get();
  const auto routes = co_await base::async::spawn_blocking([listing] { return listing->list_routes(); });
  if (routes) {
    if (const auto route = platform::default_route(*routes)) {
      MG_INFO("Default route {}", base::codec::diagnostic(*route));
      m->on_default_gateway(route->gateway);
    }
  }
  MG_DEBUG("Listening for routing changes");

  const base::async::Executor executor = co_await base::async::current_executor();
  base::async::Task<void> pending;
  while (true) {
    std::optional<std::optional<RouteChange>> next;
    if (!co_await unless_stopped(next_change(*watcher, next), m->stop)) break;
    if (!*next) {
      MG_ERROR("Route listen closed");
      // The wake already pending still comes, unless the monitor is stopped.
      const base::async::AbortHandle last = pending.abort_handle();
      if (pending.valid() && !co_await unless_stopped(join(pending), m->stop)) last.abort();
      co_return;
    }
    const RouteChange& change = **next;
    // Counted from the change, however late the wait starts.
    const auto due = m->clock->now() + kRouteChangeDebounce;
    MG_DEBUG("Detected route change: {}", base::codec::diagnostic(change));
    // One wake per burst: each change restarts the wait.
    pending.abort();
    pending = base::async::spawn(executor, "interrupt_after_route_change",
                                 interrupt_after_route_change(*m->clock, m->wake, due));
    if (!co_await report_gateway(*m, *watcher, change)) break;
  }
  pending.abort();
}

}  // namespace

Awaitable<void> RouteMonitor::stop(base::async::Deadline deadline) {
  if (requested_) requested_->store(true);
  (void)stop_.try_send(Wake{});
  co_await tasks_.finish(deadline);
}

RouteMonitor spawn_route_monitor(const base::async::Executor& executor, base::async::Clock& clock,
                                 platform::RouteWatcherFactory open_watcher, WakeSender wake,
                                 DefaultGatewaySink on_default_gateway) {
  auto [stop_sender, stop_receiver] = base::async::mpsc::channel<Wake>(1);
  auto requested = std::make_shared<std::atomic<bool>>(false);
  auto monitor = std::make_unique<Monitor>(Monitor{.clock = &clock,
                                                   .open_watcher = std::move(open_watcher),
                                                   .wake = std::move(wake),
                                                   .on_default_gateway = std::move(on_default_gateway),
                                                   .stop = StopSignal{requested, std::move(stop_receiver)}});
  base::async::ComponentTasks tasks(executor, clock, "route_monitor");
  tasks.spawn("route_change_monitor", run_monitor(std::move(monitor)));
  return RouteMonitor(std::move(tasks), std::move(stop_sender), std::move(requested));
}

}  // namespace manager::wireguard
