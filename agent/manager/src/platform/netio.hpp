#pragma once
// The tunnel's IP Helper operations on its adapter's interface, built on the
// calls of `IpHelper`: the address with the MTU and interface metric, the
// on-link routes (metric 5), the interface's DNS settings, the interface
// metric table, the routing-table handle, and the diagnostic dump of the
// machine's network state. Plain synchronous calls: callers on the runtime
// run them on the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

// The route metric of every on-link route the tunnel adds: above the
// system's 0 so that the tunnel's routes never shadow an equal local one.
inline constexpr std::uint32_t kOnlinkRouteMetric = 5;

// Adds the address (IPv4 /32, IPv6 /128; an address already there is fine),
// turns the automatic metric off, sets the IPv4 interface metric 0 and the
// MTU, then reads the MTU back and WARNs when it differs.
// Errors: "Failed to set IP interface <code>", "Failed to get IP Interface"
// (cause), "Failed to set metric and MTU" (cause).
base::Result<void> set_interface_address_and_mtu(IpHelper& ip, Luid luid, const IpAddress& address,
                                                 std::uint32_t mtu);

// An address that is not there is fine. Error: "Failed to delete ip row: <code>".
base::Result<void> delete_interface_address(IpHelper& ip, Luid luid, const IpAddress& address);

// An on-link route with metric 5; one that exists already is fine.
// Error: "Failed to set default route <code>" (for any network).
base::Result<void> add_onlink_route(IpHelper& ip, Luid luid, const IpNetwork& network);

// The metric of the refusing routes held under the tunnel's on-link routes:
// just above theirs, so that a network whose tunnel route is gone is
// refused rather than sent by another route of the same prefix.
inline constexpr std::uint32_t kRejectRouteMetric = kOnlinkRouteMetric + 1;

// A refusing route (`ForwardRow::reject`) for `network` with metric 6; one
// that exists already is fine. Error: "Failed to add blocking route <code>".
base::Result<void> add_reject_route(IpHelper& ip, const IpNetwork& network);
// One that is not there is fine. Error: "Failed to delete blocking route <code>".
base::Result<void> delete_reject_route(IpHelper& ip, const IpNetwork& network);

// Removes the routes of the agent's `shapes` an earlier run of it left
// (`IpHelper::remove_own_routes`): it ended without its stop, and its
// refusing routes would cut the machine off while nothing of the agent
// holds them any more. Its rule for its own sockets goes too
// (`remove_own_rules`). The number of routes and rules removed; the error
// is the system's, for the caller to log.
base::Result<std::size_t> remove_leftover_routes(IpHelper& ip, const OwnRouteShapes& shapes);

// The routes of other interfaces that may lie inside the tunnel's networks:
// what must stay on the LAN for the machine and for the tunnel itself.
struct ToleratedRoutes {
  // Host routes to these addresses: the peer's endpoint, and the gateway
  // its route goes through.
  std::vector<IpAddress> hosts;
  // The LAN's own on-link routes: inside the subnet of an address their
  // interface holds (the subnet, the address's host route, the subnet's
  // broadcast), link-local, multicast and the limited broadcast. Only in a
  // family the tunnel takes everything of (its /0, or both /1 halves, among
  // the networks checked), and only where this is set: a zone, or a network
  // the tunnel was given by name, is never left to a LAN that happens to
  // share it (a network's DHCP chooses the LAN's subnet).
  bool connected_subnets = false;
  // With `connected_subnets`: the tunnel takes every IPv4 destination but
  // what its policies send to the LAN, so IPv4 counts as taken whole even
  // where those exclusions cut its halves.
  bool all_of_ipv4 = false;
};

// Whether the traffic to each of `networks` leaves by the interface `luid`.
// A look-up of the network's own address in the routing table (longest
// prefix, then lowest metric) must find a route of that interface: a
// network without such a route, or one that a route of another interface
// captures (as specific with a lower or equal metric), fails. So does a
// route of another interface that lies inside a network, more specific than
// it (another program's route, a DHCP option, a stale static route), unless
// the interface holds the same prefix with a lower metric or `tolerated` lets
// it stand. So does a route of another table that the system's policy
// rules choose for a network or a part of one (`IpHelper::policy_routes`)
// and that leaves by another interface, unless `tolerated` lets it stand as
// it would in the main table. The table is read once; the
// addresses only when a subnet is to be told apart. Errors: "No route to
// <network> through the adapter", "Route to <network> leaves by another
// interface", "Route to <route> inside <network> leaves by another
// interface", "Route to <route> of a policy rule leaves by another
// interface", "Error getting table: <code>", "Error getting policy routes:
// <code>", "Error getting addresses: <code>".
base::Result<void> check_routes_through(IpHelper& ip, Luid luid, const std::vector<IpNetwork>& networks,
                                        const ToleratedRoutes& tolerated = {});

// The GUID that names the interface's DNS settings. Error: "guid" (cause).
base::Result<Guid> interface_guid(IpHelper& ip, Luid luid);

// Servers and domains replace the interface's IPv4 DNS settings together.
// Errors: "guid" (cause), "Unable to set interface DNS settings" (cause).
base::Result<void> set_interface_dns(IpHelper& ip, Luid luid, const std::vector<IpAddress>& servers,
                                     const std::vector<std::string>& domains);
// The same for the interface `guid` names: no servers and no domains also
// clear the settings of an interface that has gone since they were set.
// Error: "Unable to set interface DNS settings" (cause).
base::Result<void> set_interface_dns(IpHelper& ip, const Guid& guid, const std::vector<IpAddress>& servers,
                                     const std::vector<std::string>& domains);

// LUID -> IPv4 interface metric, adapters of type 0 left out.
using MetricTable = std::map<Luid, std::uint32_t>;
base::Result<MetricTable> ipv4_metrics_by_luid(IpHelper& ip);

// Logs the connection profiles (DEBUG) and the IP, TCP and UDP counters
// (INFO). Errors: "get connection profiles" (cause).
base::Result<void> log_network_state(IpHelper& ip);

// A routing-table error: the system code, a fixed text, and a kind.
struct RouteError {
  enum class Kind { NotFound, PermissionDenied, InvalidInput, AlreadyExists, Other };

  std::uint32_t code = 0;
  std::string what;  // "Error getting table: {}", "error creating entry", "error deleting entry"
  Kind kind = Kind::Other;

  static RouteError of(std::uint32_t code, std::string what);
  // "<code>: <what>".
  std::string message() const;
  friend bool operator==(const RouteError&, const RouteError&) = default;
};

// The routing-table handle of one tunnel adapter: lists (the main table),
// adds and deletes routes (in `table`; none: the main one). An identical
// existing route makes `add` fail (AlreadyExists).
class RouteHandle {
 public:
  explicit RouteHandle(std::shared_ptr<IpHelper> ip) : ip_(std::move(ip)) {}

  base::Result<std::vector<RouteEntry>, RouteError> list() const;
  base::Result<void, RouteError> add(const RouteEntry& route, std::optional<std::uint32_t> table = {}) const;
  base::Result<void, RouteError> remove(const RouteEntry& route, std::optional<std::uint32_t> table = {}) const;

  IpHelper& ip() const { return *ip_; }

 private:
  std::shared_ptr<IpHelper> ip_;
};

// The system row of a route for add and delete: no gateway means on-link
// (the unspecified address of the destination's family).
ForwardRow forward_row(const RouteEntry& route);

}  // namespace manager::platform
