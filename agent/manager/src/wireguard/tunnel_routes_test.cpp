// The routes a bring-up installs and the networks the holds refuse, from one
// computation, for each setting that shapes them.
#include "manager/src/wireguard/tunnel_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/capture.hpp"
#include "manager/src/wireguard/test_policies.hpp"

namespace manager::wireguard {
namespace {

IpNetwork net(const char* text) { return *data_model::parse_ip_network(text); }

// Keeps the order of the vector, so the comparisons check the order of installation as well as the
// contents.
std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> out;
  for (const auto& network : networks) out.push_back(data_model::network_text(network));
  return out;
}

Config routes_sample_config() {
  Config config;
  config.private_probe = boost::asio::ip::make_address_v4("192.0.2.1");
  config.name_servers = {boost::asio::ip::make_address("198.51.100.53"), boost::asio::ip::make_address("192.0.2.53")};
  return config;
}

TEST(TunnelRoutes, TheProbesRoutesComeFirstThenTheNetworksAndTheHoldsTakeThemAll) {
  struct Case {
    const char* name;
    RuntimeConfig settings;
    Config config;
    std::vector<data_model::RoutingPolicy> policies;
    std::vector<std::string> probes;
    std::vector<std::string> networks;
    // True only in the case with neither policies nor an override. Two override cases also pass no
    // policies and still expect false, so the flag cannot come from the policies there.
    bool all_of_ipv4;
    std::vector<std::string> all;
  };
  const auto with = [](auto change) {
    RuntimeConfig settings;
    change(settings);
    return settings;
  };
  // The returned lambda holds its own copy of the networks, since the parameter is gone by the
  // time `with` calls it.
  const auto override_of = [](std::vector<IpNetwork> networks) {
    return [networks](RuntimeConfig& s) { s.allowed_ips_override = networks; };
  };
  // Its host route must be a /128. The policies' networks list it after the IPv4 zone, yet in the
  // merged list it comes before the zone, as a probe.
  Config v6_server = routes_sample_config();
  v6_server.name_servers = {boost::asio::ip::make_address("2001:db8::53")};
  // With an empty list there is no first server to take, so only the private probe keeps a host
  // route.
  Config no_servers = routes_sample_config();
  no_servers.name_servers.clear();
  const std::vector<std::string> full = {"0.0.0.0/1", "128.0.0.0/1"};
  const std::vector<Case> cases = {
      {"no policies: a full tunnel", {}, routes_sample_config(), {}, {"192.0.2.1/32", "198.51.100.53/32"}, full, true,
       {"192.0.2.1/32", "198.51.100.53/32", "0.0.0.0/1", "128.0.0.0/1"}},
      {"a zone, the name servers with it", {}, routes_sample_config(), testing::zone_only_policies(), {"192.0.2.1/32", "198.51.100.53/32"},
       {"192.0.2.53/32", "198.51.100.53/32", "203.0.113.0/24"}, false,
       {"192.0.2.1/32", "198.51.100.53/32", "192.0.2.53/32", "203.0.113.0/24"}},
      {"probes ignored", with([](RuntimeConfig& s) { s.ignore_probes = true; }), routes_sample_config(), testing::zone_only_policies(), {},
       {"192.0.2.53/32", "198.51.100.53/32", "203.0.113.0/24"}, false,
       {"192.0.2.53/32", "198.51.100.53/32", "203.0.113.0/24"}},
      {"without DNS the policies still route the name servers", with([](RuntimeConfig& s) { s.no_dns = true; }),
       routes_sample_config(), testing::zone_only_policies(), {"192.0.2.1/32"}, {"192.0.2.53/32", "198.51.100.53/32", "203.0.113.0/24"},
       false, {"192.0.2.1/32", "192.0.2.53/32", "198.51.100.53/32", "203.0.113.0/24"}},
      {"no name servers", {}, no_servers, testing::zone_only_policies(), {"192.0.2.1/32"}, {"203.0.113.0/24"}, false,
       {"192.0.2.1/32", "203.0.113.0/24"}},
      {"an IPv6 name server", {}, v6_server, testing::zone_only_policies(), {"192.0.2.1/32", "2001:db8::53/128"},
       {"203.0.113.0/24", "2001:db8::53/128"}, false, {"192.0.2.1/32", "2001:db8::53/128", "203.0.113.0/24"}},
      {"an override sets the policies aside", with(override_of({net("198.51.100.0/24")})), routes_sample_config(), {},
       {"192.0.2.1/32", "198.51.100.53/32"}, {"198.51.100.0/24", "198.51.100.53/32", "192.0.2.53/32"}, false,
       {"192.0.2.1/32", "198.51.100.53/32", "198.51.100.0/24", "192.0.2.53/32"}},
      {"an override's host bits are cleared", with(override_of({net("203.0.113.9/24")})), routes_sample_config(),
       testing::zone_only_policies(), {"192.0.2.1/32", "198.51.100.53/32"}, {"203.0.113.0/24", "198.51.100.53/32", "192.0.2.53/32"},
       false, {"192.0.2.1/32", "198.51.100.53/32", "203.0.113.0/24", "192.0.2.53/32"}},
      {"an override without DNS routes no name server", with([](RuntimeConfig& s) {
         // An override's /0 stays one network and is not split into halves. The private probe
         // keeps its route, because no_dns drops only the name server's.
         s.allowed_ips_override = std::vector<IpNetwork>{net("0.0.0.0/0")};
         s.no_dns = true;
       }),
       routes_sample_config(), {}, {"192.0.2.1/32"}, {"0.0.0.0/0"}, false, {"192.0.2.1/32", "0.0.0.0/0"}},
  };
  // The case with host bits in its override logs a WARN, which lands in this capture.
  base::log::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelRoutes routes = tunnel_routes(c.settings, c.config, c.policies);
    EXPECT_EQ(texts(routes.probes), c.probes);
    EXPECT_EQ(texts(routes.networks), c.networks);
    EXPECT_EQ(routes.all_of_ipv4, c.all_of_ipv4);
    EXPECT_EQ(texts(routes.all()), c.all);
  }
}

}  // namespace
}  // namespace manager::wireguard
