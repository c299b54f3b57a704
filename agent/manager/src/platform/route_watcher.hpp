#pragma once
// The machine's routing table as the route-change monitor watches it: a
// listing of every route of both families and a stream of additions,
// deletions and changes, in the order the system reports them (the main
// table's unicast and refusing routes, both families; what the policy rules,
// the tables they lead to and the main table's `throw` routes do is told
// only as a change of them). A
// watcher is subscribed from its opening on, so nothing is missed between a
// listing and the first read of the stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

struct Route {
  IpAddress destination;
  std::uint8_t prefix = 0;
  std::optional<IpAddress> gateway;  // none for an on-link route
  std::optional<std::uint32_t> ifindex;
  std::optional<std::uint32_t> metric;
  std::optional<Luid> luid;
  // A route that refuses its traffic (unreachable, prohibit, blackhole):
  // only changes tell of one, a listing leaves them out.
  bool refusing = false;

  friend bool operator==(const Route&, const Route&) = default;
};
BOOST_DESCRIBE_STRUCT(Route, (), (destination, prefix, gateway, ifindex, metric, luid))

namespace route_change {
// Who made a change, as far as the system tells.
enum class Origin : std::uint8_t {
  Other,
  // This process: the agent's own routes and addresses.
  ThisProcess,
  // The system, with the interface it was of: that interface is gone.
  InterfaceGone,
};

struct Add {
  Route route;
  Origin origin = Origin::Other;
  static constexpr bool kDiagnosticTuple = true;
  friend bool operator==(const Add&, const Add&) = default;
};
BOOST_DESCRIBE_STRUCT(Add, (), (route))
struct Delete {
  Route route;
  Origin origin = Origin::Other;
  static constexpr bool kDiagnosticTuple = true;
  friend bool operator==(const Delete&, const Delete&) = default;
};
BOOST_DESCRIBE_STRUCT(Delete, (), (route))
struct Change {
  Route route;
  Origin origin = Origin::Other;
  static constexpr bool kDiagnosticTuple = true;
  friend bool operator==(const Change&, const Change&) = default;
};
BOOST_DESCRIBE_STRUCT(Change, (), (route))
// Notifications were lost (the system's queue overflowed): only a new
// listing tells what the table holds now.
struct Lost {
  friend bool operator==(const Lost&, const Lost&) = default;
};
BOOST_DESCRIBE_STRUCT(Lost, (), ())
// An IPv4 address was removed from the interface `ifindex`, or the
// interface was taken down or up: the system dropped the routes that went
// with it without a notification of their own, so only a listing tells
// what is left.
struct Flushed {
  std::uint32_t ifindex = 0;
  std::optional<Luid> luid;
  Origin origin = Origin::Other;
  friend bool operator==(const Flushed&, const Flushed&) = default;
};
BOOST_DESCRIBE_STRUCT(Flushed, (), (ifindex, luid))
// A policy rule, a route of a table other than the main one, or a `throw`
// route of the main one (its look-ups go on to the next rule) changed: only
// a look-up through the rules tells what it means for a destination.
struct Rules {
  // The route of the change; none for a rule.
  std::optional<Route> route;
  Origin origin = Origin::Other;
  friend bool operator==(const Rules&, const Rules&) = default;
};
BOOST_DESCRIBE_STRUCT(Rules, (), (route))
}  // namespace route_change

// Prints as "Add(Route { ... })".
using RouteChange = std::variant<route_change::Add, route_change::Delete, route_change::Change, route_change::Lost,
                                 route_change::Flushed, route_change::Rules>;

class RouteWatcher {
 public:
  virtual ~RouteWatcher() = default;

  // Every route of both families. Blocks briefly: call it on the blocking pool.
  virtual base::Result<std::vector<Route>> list_routes() = 0;
  // The next notification; none once the stream has ended (for good).
  virtual base::async::Awaitable<std::optional<RouteChange>> next_change() = 0;
  // Whether the rules send some of `networks` to a route of another table
  // than the main one that leaves by another interface than `tunnel`'s,
  // as the kernel's look-up of one address of each network (and of each
  // part a rule singles out) tells, made as every user, source, protocol
  // and port the rules tell apart: a quick look, however large those
  // tables are. Blocks briefly: call it on the blocking pool.
  virtual base::Result<bool> sent_elsewhere(const std::vector<IpNetwork>& networks, Luid tunnel) = 0;
};

// Opens a watcher (subscribing it at once). Blocks briefly.
using RouteWatcherFactory = std::function<base::Result<std::unique_ptr<RouteWatcher>>()>;

// The current default route of a listing: destination unspecified (either
// family), prefix 0, gateway absent or not unspecified; the lowest metric
// wins, a route without metric before every route with one, ties in listing
// order. None when there is no such route.
std::optional<Route> default_route(const std::vector<Route>& routes);

}  // namespace manager::platform
