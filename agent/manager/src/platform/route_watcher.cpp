/*
 * Finds a listing's default route in one pass, holding the best candidate so far.
 */
#include "manager/src/platform/route_watcher.hpp"

#include <algorithm>

namespace manager::platform {

std::optional<Route> default_route(const std::vector<Route>& routes) {
  std::optional<Route> best;
  for (const auto& route : routes) {
    if (!route.destination.is_unspecified() || route.prefix != 0) continue;
    if (route.gateway && route.gateway->is_unspecified()) continue;
    // No metric ranks before every metric.
    const auto rank = [](const Route& r) { return r.metric ? std::uint64_t{*r.metric} + 1 : 0; };
    // The strict comparison keeps the earlier of equals; 64-bit ranks stop metric 0xFFFFFFFF
    // wrapping to 0.
    if (!best || rank(route) < rank(*best)) best = route;
  }
  return best;
}

}  // namespace manager::platform
