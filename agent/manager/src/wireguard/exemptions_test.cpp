/*
 * Checks the host parsing and the choice of route on values built in memory, so the machine's own
 * routing table plays no part. The route test puts one route of each kind into a single table, and
 * a small lambda renders the result as one line of text to compare.
 */
#include "manager/src/wireguard/exemptions.hpp"

#include <gtest/gtest.h>

namespace manager::wireguard {
namespace exemptions_test {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
IpNetwork net(const char* text) { return boost::asio::ip::make_network_v4(text); }

TEST(HostOf, TakesTheHostOfEveryFormTheConfigurationGivesTheServiceIn) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"api.marrowgate.net", "api.marrowgate.net"},
      {"127.0.0.1:8443", "127.0.0.1"},
      {"https://telemetry.example/v1/events?x=1", "telemetry.example"},
      {"wss://user@api.example:443/ws/agents/", "api.example"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"https://[2001:db8::2]/path", "2001:db8::2"},
      {"", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(host_of(text), host) << text;
}

// The route the kernel would take without the holds, narrowed to the host:
// the most specific of another interface, the lowest metric among equals;
// never a refusing route, the tunnel's own, or an earlier exemption.
TEST(ExemptionRoute, FollowsTheLansRouteForAHostInsideTheHeldNetworksOnly) {
  // The two defaults have the same prefix length, so the metric decides: 50 wins over 100.
  const platform::RouteEntry lan_default{ip("0.0.0.0"), 0, ip("192.0.2.2"), 4u, 4u, 100u};
  const platform::RouteEntry lan_better{ip("0.0.0.0"), 0, ip("192.0.2.3"), 4u, 4u, 50u};
  const platform::RouteEntry wifi_specific{ip("203.0.113.0"), 24, ip("198.51.100.1"), 5u, 5u, 600u};
  // Interface 9 is the tunnel's; if it were not skipped, its /1 would beat the defaults for
  // 198.51.100.7.
  const platform::RouteEntry tunnel_half{ip("128.0.0.0"), 1, ip("0.0.0.0"), 9u, 9u, 5u};
  const platform::RouteEntry refusing{ip("203.0.113.0"), 25, ip("0.0.0.0"), 0u, 0u, 6u, true};
  const platform::RouteEntry earlier{ip("203.0.113.9"), 32, ip("192.0.2.9"), 4u, 4u, kExemptionRouteMetric};
  const std::vector<platform::RouteEntry> table = {lan_default, lan_better, wifi_specific, tunnel_half, refusing,
                                                   earlier};
  // The two halves together hold all of IPv4 and nothing of IPv6.
  const std::vector<IpNetwork> full = {net("0.0.0.0/1"), net("128.0.0.0/1")};
  const std::vector<platform::Luid> tunnels = {9};

  const auto via = [&](const std::vector<IpNetwork>& held, const char* address) -> std::optional<std::string> {
    const auto route = exemption_route(table, held, tunnels, ip(address));
    if (!route) return std::nullopt;
    EXPECT_EQ(route->metric, kExemptionRouteMetric);
    return route->destination.to_string() + "/" + std::to_string(route->prefix_length) + " via " +
           route->gateway->to_string() + " if " + std::to_string(*route->interface_luid);
  };
  EXPECT_EQ(via(full, "198.51.100.7"), "198.51.100.7/32 via 192.0.2.3 if 4");
  EXPECT_EQ(via(full, "203.0.113.9"), "203.0.113.9/32 via 198.51.100.1 if 5");
  EXPECT_EQ(via({net("203.0.113.0/28")}, "203.0.113.9"), "203.0.113.9/32 via 198.51.100.1 if 5");
  EXPECT_EQ(via({net("203.0.113.0/28")}, "203.0.113.20"), std::nullopt) << "not held: nothing to exempt";
  EXPECT_EQ(exemption_route({tunnel_half, refusing}, full, tunnels, ip("203.0.113.9")), std::nullopt)
      << "no route of the LAN: nothing to exempt";
  EXPECT_EQ(via(full, "2001:db8::1"), std::nullopt) << "the family is not held";
}

}  // namespace exemptions_test
}  // namespace manager::wireguard
