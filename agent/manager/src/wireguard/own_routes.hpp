#pragma once
// The shapes of every route a tunnel makes, by which a start removes what
// an earlier run left and nothing of another program's: the adapter's
// on-link routes, the refusing routes that hold its networks, the
// exemptions of the agent's own hosts, and the host route to the peer's
// endpoint.

#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/holds.hpp"

namespace manager::wireguard {

inline platform::OwnRouteShapes own_route_shapes() {
  return platform::OwnRouteShapes{
      .metrics = {platform::kOnlinkRouteMetric, platform::kRejectRouteMetric, kExemptionRouteMetric},
      .default_metric_hosts = true,
      .tables = {}};
}

}  // namespace manager::wireguard
