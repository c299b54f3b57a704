/*
 * Picks one IPv4 default route from the routing table. best_default_route reads the interface
 * metrics, then the routes, filters the routes and takes the smallest by route_metric_less. An
 * error from either read ends the search, while finding no candidate is a successful empty result.
 */
#include "manager/src/wireguard/default_route.hpp"

#include <algorithm>
#include <limits>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::wireguard";

std::uint64_t effective_metric(const platform::MetricTable& metrics, const platform::RouteEntry& route) {
  const auto it = metrics.find(route.interface_luid.value_or(0));
  // Added in 64 bits: 4294967295 plus a route metric of 5 gives 4294967300, where 32 bits would
  // wrap to 4 and put the route first.
  const std::uint64_t interface_metric =
      it == metrics.end() ? std::numeric_limits<std::uint32_t>::max() : std::uint64_t{it->second};
  return interface_metric + route.metric.value_or(0);
}

}  // namespace

bool route_metric_less(const platform::MetricTable& metrics, const platform::RouteEntry& a,
                       const platform::RouteEntry& b) {
  return effective_metric(metrics, a) < effective_metric(metrics, b);
}

base::Result<std::optional<platform::RouteEntry>> best_default_route(const platform::RouteHandle& routes) {
  auto metrics = platform::ipv4_metrics_by_luid(routes.ip());
  if (!metrics) return base::unexpected(std::move(metrics.error()));
  auto table = routes.list();
  if (!table) return base::unexpected(base::Error::from(table.error()));
  const boost::asio::ip::address_v4 any;
  std::vector<platform::RouteEntry> candidates;
  for (auto& route : *table) {
    if (route.refuses || !route.destination.is_v4() || route.destination.to_v4() != any || route.prefix_length != 0) {
      continue;
    }
    // On-link default routes carry no gateway to reach the peer through.
    if (route.gateway && route.gateway->is_v4() && route.gateway->to_v4() == any) continue;
    candidates.push_back(std::move(route));
  }
  // The first of the smallest: what a stable sort would put first.
  const auto first = std::min_element(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    return route_metric_less(*metrics, a, b);
  });
  std::optional<platform::RouteEntry> best;
  // With no candidates min_element returns end(), which must not be dereferenced, so best stays
  // empty.
  if (first != candidates.end()) best = *first;
  MG_DEBUG("Best route was {} out of {} options", base::codec::diagnostic(best), candidates.size());
  return best;
}

}  // namespace manager::wireguard
