#pragma once
// The host exemptions a tunnel takes while it holds its networks without its
// adapter's routes: host routes by the LAN for the agent's own traffic (its
// management service, the online check, the peer's endpoint, the name
// servers that find them), so that refusing the networks never cuts the
// agent off from what can mend the tunnel. Only hosts inside a held network
// get one, and only the host itself: the rest stays refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::wireguard {

// The metric of the exemptions: their own, so that one never collides with
// the adapter's host route to the endpoint (metric 0) nor with a route of
// another program to the same host.
inline constexpr std::uint32_t kExemptionRouteMetric = platform::kRejectRouteMetric + 1;

// The host of an address as the configuration gives the service's ("host",
// "host:port", "[v6]:port", or a URL with a scheme and a path); none when it
// names none.
std::optional<std::string> host_of(std::string_view text);

// The host route by which `address` would leave without the refusing routes
// and the tunnels' own (`tunnel_luids`): the best route of `table` holding it
// (longest prefix, then lowest metric) that refuses nothing and leaves by
// another interface, narrowed to the host, with the exemptions' metric.
// None when `address` lies in none of `held` (the holds do not touch it) or
// no such route exists (nothing leaves for it anyway).
std::optional<platform::RouteEntry> exemption_route(const std::vector<platform::RouteEntry>& table,
                                                    const std::vector<IpNetwork>& held,
                                                    const std::vector<platform::Luid>& tunnel_luids,
                                                    const IpAddress& address);

}  // namespace manager::wireguard
