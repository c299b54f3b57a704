#pragma once
// The shapes of every route a tunnel makes, by which a start removes what
// an earlier run left and nothing of another program's: the adapter's
// on-link routes, the refusing routes that hold its networks, the
// exemptions of the agent's own hosts, and the host route to the peer's
// endpoint (those the agent's marked sockets and the driver's take are in
// `exemption_table`, own_table.hpp; the rest in the main table, each kind
// with a metric of its own).

#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/holds.hpp"
#include "manager/src/wireguard/wg_adapter.hpp"

namespace manager::wireguard {

inline platform::OwnRouteShapes own_route_shapes(std::uint32_t exemption_table) {
  return platform::OwnRouteShapes{
      .metrics = {platform::kOnlinkRouteMetric, platform::kRejectRouteMetric, kExemptionRouteMetric, kPeerRouteMetric},
      .tables = {exemption_table}};
}

}  // namespace manager::wireguard
