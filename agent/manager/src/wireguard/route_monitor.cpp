#include "manager/src/wireguard/route_monitor.hpp"

#include <algorithm>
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
#include "manager/src/platform/ip_prefix.hpp"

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
  TunnelViewSource view;
  std::function<void()> on_retry;
  StopSignal stop;
  // The default route logged last: a listing that finds the same one again
  // says nothing new.
  std::optional<Route> logged_default;
};

void log_default_route(Monitor& m, const std::optional<Route>& route) {
  if (route == m.logged_default) return;
  m.logged_default = route;
  if (route) MG_INFO("Default route {}", base::codec::diagnostic(*route));
}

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

// Whether `network` holds the whole of `route`, and the other way round.
bool contains(const platform::IpNetwork& network, const Route& route);
bool contains(const Route& route, const platform::IpNetwork& network);

// A change of a route of another table than the main one, or of a `throw`:
// whether it matters only the check's look-ups tell, and another program
// may make many.
bool paced(const RouteChange& change) {
  const auto* rules = std::get_if<platform::route_change::Rules>(&change);
  return rules != nullptr && rules->route.has_value();
}

// The least time between two wakes for another table's changes: a
// multiple of what the tunnel's last route check took, so that however
// large the tables the rules lead to, and however often another program
// changes them, their checks take at most a fortieth of the time (a
// check runs on one thread: its CPU time is at most its duration).
base::async::Clock::Duration paced_gap(const TunnelView& tunnel) {
  return std::max<base::async::Clock::Duration>(kOtherTableChangeGap, kCheckCostGapFactor * tunnel.check_cost);
}

// The route a change is about; none for lost notifications.
const Route* route_of(const RouteChange& change) {
  return std::visit(
      [](const auto& c) -> const Route* {
        if constexpr (requires { c.route.destination; }) {
          return &c.route;
        } else {
          return nullptr;
        }
      },
      change);
}

// The parts of the tunnel's networks a route of another table overlaps: of
// each, the narrower of the two.
std::vector<platform::IpNetwork> overlapped_parts(const Route& route, const TunnelView& tunnel) {
  std::vector<platform::IpNetwork> out;
  for (const auto& network : tunnel.networks) {
    if (contains(route, network)) {
      out.push_back(network);
    } else if (contains(network, route)) {
      if (route.destination.is_v4()) {
        out.emplace_back(boost::asio::ip::network_v4(route.destination.to_v4(), route.prefix));
      } else {
        out.emplace_back(boost::asio::ip::network_v6(route.destination.to_v6(), route.prefix));
      }
    }
  }
  return out;
}

// Whether another table's change sends a part of the tunnel's networks by
// another interface, as one look-up of its part through the rules tells:
// such a change is checked at once, however large and busy that table,
// while the rest wait the paced gap. Not known: it may.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task's locals; it awaits this at once
Awaitable<bool> sends_elsewhere(platform::RouteWatcher& watcher, const RouteChange& change, const TunnelView& tunnel) {
  const auto* rules = std::get_if<platform::route_change::Rules>(&change);
  if (rules == nullptr || !rules->route || tunnel.adapters.empty()) co_return false;
  auto parts = overlapped_parts(*rules->route, tunnel);
  if (parts.empty()) co_return false;
  platform::RouteWatcher* looking = &watcher;
  const platform::Luid adapter = tunnel.adapters.back();
  const auto sent = co_await base::async::spawn_blocking(
      [looking, parts = std::move(parts), adapter] { return looking->sent_elsewhere(parts, adapter); });
  if (!sent) {
    MG_DEBUG("Unable to look the changed route up: {}", sent.error().diagnostic());
    co_return true;
  }
  co_return *sent;
}

// Reads the table again and sends the default gateway it holds now (none
// when it has no default route).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task owns both and awaits this at once
Awaitable<void> report_listed_gateway(Monitor& m, platform::RouteWatcher& watcher) {
  platform::RouteWatcher* listing = &watcher;
  const auto routes = co_await base::async::spawn_blocking([listing] { return listing->list_routes(); });
  if (!routes) {
    MG_WARN("Unable to read the routing table: {}", routes.error().diagnostic());
    co_return;
  }
  const auto route = platform::default_route(*routes);
  log_default_route(m, route);
  m.on_default_gateway(route ? route->gateway : std::nullopt);
}

// What a change means for the default gateway: sends it (after the pause
// for a new one). False when the stop came during the pause.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the monitor task owns all three and awaits this at once
Awaitable<bool> report_gateway(Monitor& m, platform::RouteWatcher& watcher, const RouteChange& change) {
  if (std::holds_alternative<platform::route_change::Lost>(change)) {
    MG_WARN("Route change notifications were lost, reading the routing table again");
  }
  if (std::holds_alternative<platform::route_change::Rules>(change)) co_return true;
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

// The one wake the monitor has pending, if any, and when it is due.
struct PendingWake {
  base::async::Executor executor;
  base::async::Clock* clock;
  WakeSender wake;
  base::async::Task<void> task = {};
  base::async::Clock::Instant due = {};
  // Whether the pending wake's pass is to see another table's changes, and
  // when the last such wake was due (none yet).
  bool for_paced = false;
  std::optional<base::async::Clock::Instant> last_paced = std::nullopt;

  bool waiting() const { return task.valid() && !task.is_finished(); }

  // Wakes at `when` in place of the pending wake, whose changes its pass
  // then sees as well.
  void at(base::async::Clock::Instant when, bool paced) {
    const bool carries_paced = paced || (for_paced && waiting());
    task.abort();
    task = base::async::spawn(executor, "interrupt_after_route_change",
                              interrupt_after_route_change(*clock, wake, when));
    due = when;
    for_paced = carries_paced;
    if (carries_paced) last_paced = when;
  }

  // Another program may keep changing a table of its own: its changes fold
  // into one pass per `gap`, and the last of them still gets one. A wake
  // not yet taken comes before the pass that sees this change, so the
  // change folds into it.
  void paced(base::async::Clock::Instant now, base::async::Clock::Duration gap) {
    const auto when = last_paced ? std::max(now, *last_paced + gap) : now;
    if (!waiting() || due > when) {
      at(when, true);
    } else if (!for_paced) {
      for_paced = true;
      last_paced = due;
    }
  }

  // One wake per burst, counted from its first change (however late the
  // wait starts): later changes fold into it and never put it off, nor
  // does a later wake for another table's changes.
  void soon(base::async::Clock::Instant now) {
    if (!waiting() || due > now + kRouteChangeDebounce) at(now + kRouteChangeDebounce, false);
  }
};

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
      log_default_route(*m, route);
      m->on_default_gateway(route->gateway);
    }
  }
  MG_DEBUG("Listening for routing changes");

  const base::async::Executor executor = co_await base::async::current_executor();
  PendingWake pending{.executor = executor, .clock = m->clock, .wake = m->wake};
  while (true) {
    std::optional<std::optional<RouteChange>> next;
    if (!co_await unless_stopped(next_change(*watcher, next), m->stop)) break;
    if (!*next) {
      MG_ERROR("Route listen closed");
      // The wake already pending still comes, unless the monitor is stopped.
      const base::async::AbortHandle last = pending.task.abort_handle();
      if (pending.task.valid() && !co_await unless_stopped(join(pending.task), m->stop)) last.abort();
      co_return;
    }
    const RouteChange& change = **next;
    const auto now = m->clock->now();
    MG_DEBUG("Detected route change: {}", base::codec::diagnostic(change));
    const TunnelView tunnel = m->view ? m->view() : TunnelView{};
    switch (urgency_of(change, tunnel)) {
      case Urgency::None:
        break;
      case Urgency::Retry:
        MG_DEBUG("The change may end what refuses the tunnel, trying again at once");
        if (m->on_retry) m->on_retry();
        [[fallthrough]];
      case Urgency::Now:
        if (!paced(change)) {
          pending.at(now, false);
        } else if (co_await sends_elsewhere(*watcher, change, tunnel)) {
          MG_DEBUG("The change sends a part of the tunnel's networks elsewhere, checking at once");
          pending.at(now, false);
        } else {
          pending.paced(now, paced_gap(tunnel));
        }
        break;
      case Urgency::Soon:
        pending.soon(now);
        break;
    }
    if (!co_await report_gateway(*m, *watcher, change)) break;
  }
  pending.task.abort();
}

bool contains(const platform::IpNetwork& network, const Route& route) {
  return std::visit(
      [&](const auto& n) {
        return route.prefix >= n.prefix_length() &&
               platform::prefix_holds(n.network(), n.prefix_length(), route.destination);
      },
      network);
}

// Whether `route` holds the whole of `network`.
bool contains(const Route& route, const platform::IpNetwork& network) {
  return std::visit(
      [&](const auto& n) {
        return route.prefix <= n.prefix_length() &&
               platform::prefix_holds(route.destination, route.prefix, n.network());
      },
      network);
}

// Link-local and multicast routes, which come and go with every interface
// (the tunnel's own too) and never carry a zone's traffic.
bool link_scoped(const Route& route) {
  if (route.destination.is_v4()) {
    const auto a = route.destination.to_v4();
    return route.prefix >= 4 && (a.is_multicast() || (route.prefix >= 16 && a.to_bytes()[0] == 169 &&
                                                      a.to_bytes()[1] == 254));
  }
  const auto a = route.destination.to_v6();
  return (route.prefix >= 8 && a.is_multicast()) || (route.prefix >= 10 && a.is_link_local());
}

// Whether a change of another program's may have taken away what refuses
// a tunnel that holds its networks without an adapter: a route inside them
// deleted or changed (a capture gone, a refusing route to hold again), the
// default route changed, another program's rules changed, or notifications lost.
// A route added inside them is another refusal, not the end of one.
bool may_end_refusal(const RouteChange& change, const TunnelView& tunnel) {
  using platform::route_change::Origin;
  // What the tunnel's own adapters do is its own doing.
  const auto own = [&](const std::optional<platform::Luid>& luid) {
    return luid && std::find(tunnel.adapters.begin(), tunnel.adapters.end(), *luid) != tunnel.adapters.end();
  };
  const auto inside_held = [&](const Route& route) {
    return std::any_of(tunnel.held.begin(), tunnel.held.end(),
                       [&](const platform::IpNetwork& network) { return contains(network, route); });
  };
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, platform::route_change::Lost>) {
          return true;
        } else if constexpr (std::is_same_v<C, platform::route_change::Rules>) {
          // The agent's own rule, for its marked sockets, comes and goes with
          // each bring-up's route to the endpoint: it ends no refusal.
          return c.origin == Origin::Other;
        } else if constexpr (std::is_same_v<C, platform::route_change::Flushed>) {
          // Each bring-up's new interface is flushed as it comes up, before
          // the tunnel knows it for its own: taken for a link change, that
          // would end every back-off. A link that comes back brings its
          // default route back, which ends it.
          return false;
        } else {
          if (c.origin != Origin::Other || link_scoped(c.route) || own(c.route.luid)) return false;
          if (c.route.prefix == 0) return true;
          return !std::is_same_v<C, platform::route_change::Add> && inside_held(c.route);
        }
      },
      change);
}

}  // namespace

Urgency urgency_of(const RouteChange& change, const TunnelView& tunnel) {
  using platform::route_change::Origin;
  // Failing bring-ups back off while the refusal stands; one that may have
  // ended goes at once.
  if (!tunnel.held.empty() && may_end_refusal(change, tunnel)) return Urgency::Retry;
  const auto own = [&](platform::Luid luid) {
    return std::find(tunnel.adapters.begin(), tunnel.adapters.end(), luid) != tunnel.adapters.end();
  };
  const auto inside = [&](const Route& route) {
    return std::any_of(tunnel.networks.begin(), tunnel.networks.end(),
                       [&](const platform::IpNetwork& network) { return contains(network, route); });
  };
  // Either holds the other: a route of a table the rules lead to that
  // holds a whole network takes it as well as one inside it does.
  const auto overlapping = [&](const Route& route) {
    return std::any_of(tunnel.networks.begin(), tunnel.networks.end(), [&](const platform::IpNetwork& network) {
      return contains(network, route) || contains(route, network);
    });
  };
  return std::visit(
      [&](const auto& c) -> Urgency {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, platform::route_change::Lost>) {
          return Urgency::Soon;
        } else if constexpr (std::is_same_v<C, platform::route_change::Rules>) {
          if (c.origin != Origin::Other) return Urgency::None;
          // A rule may send any of the networks to another table: whether it
          // does only the check's look-ups tell.
          if (!c.route) return tunnel.networks.empty() ? Urgency::Soon : Urgency::Now;
          if (link_scoped(*c.route)) return Urgency::None;
          return overlapping(*c.route) ? Urgency::Now : Urgency::Soon;
        } else if constexpr (std::is_same_v<C, platform::route_change::Flushed>) {
          if (c.origin != Origin::Other) return Urgency::None;
          // The installed adapter's address taken: its routes went with it.
          if (c.luid && own(*c.luid)) return tunnel.networks.empty() ? Urgency::None : Urgency::Now;
          return Urgency::Soon;
        } else {
          const Route& route = c.route;
          if (c.origin != Origin::Other || link_scoped(route)) return Urgency::None;
          const bool added = !std::is_same_v<C, platform::route_change::Delete>;
          // A route more through the tunnel takes nothing from it; nor does
          // one more refused outside its networks. Another program's
          // refusing route inside them may win over the tunnel's: what it
          // matches is dropped, not carried.
          if (added && route.luid && own(*route.luid)) return Urgency::None;
          if (added && route.refusing && !inside(route)) return Urgency::None;
          // What goes with an adapter the tunnel removed.
          if (route.luid && own(*route.luid) && *route.luid != tunnel.adapters.back()) return Urgency::None;
          if (inside(route)) return Urgency::Now;
          if (route.luid && own(*route.luid)) return Urgency::None;
          return Urgency::Soon;
        }
      },
      change);
}

Awaitable<void> RouteMonitor::stop(base::async::Deadline deadline) {
  if (requested_) requested_->store(true);
  (void)stop_.try_send(Wake{});
  co_await tasks_.finish(deadline);
}

RouteMonitor spawn_route_monitor(const base::async::Executor& executor, base::async::Clock& clock,
                                 platform::RouteWatcherFactory open_watcher, WakeSender wake,
                                 DefaultGatewaySink on_default_gateway, TunnelViewSource view,
                                 std::function<void()> on_retry) {
  auto [stop_sender, stop_receiver] = base::async::mpsc::channel<Wake>(1);
  auto requested = std::make_shared<std::atomic<bool>>(false);
  auto monitor = std::make_unique<Monitor>(Monitor{.clock = &clock,
                                                   .open_watcher = std::move(open_watcher),
                                                   .wake = std::move(wake),
                                                   .on_default_gateway = std::move(on_default_gateway),
                                                   .view = std::move(view),
                                                   .on_retry = std::move(on_retry),
                                                   .stop = StopSignal{requested, std::move(stop_receiver)},
                                                   .logged_default = std::nullopt});
  base::async::ComponentTasks tasks(executor, clock, "route_monitor");
  tasks.spawn("route_change_monitor", run_monitor(std::move(monitor)));
  return RouteMonitor(std::move(tasks), std::move(stop_sender), std::move(requested));
}

}  // namespace manager::wireguard
