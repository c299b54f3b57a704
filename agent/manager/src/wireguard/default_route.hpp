#pragma once
// The default route that carries the tunnel's own traffic (the host route
// to the peer's endpoint goes through its gateway): of the IPv4 default
// routes that are not on-link, the one with the lowest effective metric,
// the interface's IPv4 metric plus the route's own; ties keep the routing
// table's order.

#include <optional>

#include "base/error/error.hpp"
#include "manager/src/platform/netio.hpp"

namespace manager::wireguard {

// Whether `a` sorts before `b`. An interface missing from `metrics` (a
// route without LUID looks up LUID 0) counts as the largest 32-bit metric,
// and the sum does not wrap, so such a route never sorts before one on a
// listed interface.
bool route_metric_less(const platform::MetricTable& metrics, const platform::RouteEntry& a,
                       const platform::RouteEntry& b);

// None when there is no candidate; errors of the metric table or of the
// listing are returned as they are.
base::Result<std::optional<platform::RouteEntry>> best_default_route(const platform::RouteHandle& routes);

}  // namespace manager::wireguard
