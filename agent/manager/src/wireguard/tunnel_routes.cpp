/*
 * Works out which networks a tunnel routes, as two lists: host routes for the probes, then the
 * networks proper. tunnel_routes fills both from the settings, the configuration and the policies,
 * and all() merges them.
 */
#include "manager/src/wireguard/tunnel_routes.hpp"

#include <algorithm>

#include "manager/src/routing_policies/routing_policies.hpp"
#include "manager/src/wireguard/tunnel_settings.hpp"

namespace manager::wireguard {

namespace {

IpNetwork host_network(const IpAddress& address) {
  if (address.is_v4()) return boost::asio::ip::network_v4(address.to_v4(), 32);
  return boost::asio::ip::network_v6(address.to_v6(), 128);
}

}  // namespace

std::vector<IpNetwork> TunnelRoutes::all() const {
  std::vector<IpNetwork> out = probes;
  for (const auto& network : networks) {
    // Only an equal network is dropped, and the probe's earlier place wins; a wider network that
    // contains a probe's address stays beside it.
    if (std::find(out.begin(), out.end(), network) == out.end()) out.push_back(network);
  }
  return out;
}

TunnelRoutes tunnel_routes(const RuntimeConfig& settings, const Config& config,
                           const std::vector<data_model::RoutingPolicy>& policies) {
  TunnelRoutes routes;
  if (!settings.ignore_probes) {
    routes.probes.emplace_back(boost::asio::ip::network_v4(config.private_probe, 32));
    if (!settings.no_dns && !config.name_servers.empty()) {
      routes.probes.push_back(host_network(config.name_servers.front()));
    }
  }
  if (!settings.allowed_ips_override) {
    // no_dns is not consulted on this path: the policies route the name servers either way.
    routes.networks = routing_policies::compute_allowed_ips(policies, name_server_networks(config));
    routes.all_of_ipv4 = routing_policies::start_from_everything(policies);
    return routes;
  }
  routes.networks = override_networks(*settings.allowed_ips_override);
  if (!settings.no_dns) {
    for (const auto& network : name_server_networks(config)) routes.networks.push_back(network);
  }
  return routes;
}

}  // namespace manager::wireguard
