/*
 * Finds the host in an address of the service and derives the host route that keeps such a host
 * reachable beside a tunnel's refusing routes. Both functions work on their arguments alone: no
 * name is resolved and no route is installed. The caller therefore has to turn the host into an
 * address before asking for its route.
 */
#include "manager/src/wireguard/exemptions.hpp"

#include <algorithm>

#include "manager/src/platform/ip_prefix.hpp"

namespace manager::wireguard {

std::optional<std::string> host_of(std::string_view text) {
  // The scheme goes first, since its slashes would otherwise end the host at "https:"; the path
  // goes before the search for "@", which may also occur in a path.
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  if (const auto end = text.find_first_of("/?#"); end != std::string_view::npos) text = text.substr(0, end);
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  // Brackets come before the port, because the colons of an IPv6 address would be taken for the
  // port's.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    text = close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    text = text.substr(0, colon);
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<platform::RouteEntry> exemption_route(const std::vector<platform::RouteEntry>& table,
                                                    const std::vector<IpNetwork>& held,
                                                    const std::vector<platform::Luid>& tunnel_luids,
                                                    const IpAddress& address) {
  if (std::none_of(held.begin(), held.end(), [&](const IpNetwork& network) { return platform::network_holds(network, address); })) {
    return std::nullopt;
  }
  const platform::RouteEntry* best = nullptr;
  for (const auto& route : table) {
    if (route.refuses || !route.interface_luid || !platform::prefix_holds(route.destination, route.prefix_length, address)) continue;
    if (std::find(tunnel_luids.begin(), tunnel_luids.end(), *route.interface_luid) != tunnel_luids.end()) continue;
    // One of the agent's own exemptions says nothing of where the LAN sends.
    if (route.metric == kExemptionRouteMetric && route.prefix_length == (address.is_v4() ? 32 : 128)) continue;
    // On a full tie the earlier route of the table stays; a route without a metric counts as 0.
    if (best == nullptr || route.prefix_length > best->prefix_length ||
        (route.prefix_length == best->prefix_length && route.metric.value_or(0) < best->metric.value_or(0))) {
      best = &route;
    }
  }
  if (best == nullptr) return std::nullopt;
  // The copy keeps the gateway and the interface of the route found.
  platform::RouteEntry exemption = *best;
  exemption.destination = address;
  exemption.prefix_length = address.is_v4() ? 32 : 128;
  exemption.metric = kExemptionRouteMetric;
  return exemption;
}

}  // namespace manager::wireguard
