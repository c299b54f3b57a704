#pragma once
// The routes a tunnel's adapter is given, in the order a bring-up installs
// them, which are also the networks its holds refuse while those routes are
// missing: one computation for both, so that what is held never falls short
// of what the tunnel routes (a network routed but not held would go to the
// LAN whenever the adapter's routes are gone).

#include <vector>

#include "manager/src/config/runtime_config.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::wireguard {

struct TunnelRoutes {
  // The probes' host routes (the private probe's address, the first name
  // server's), installed with the adapter for the probes that follow; none
  // when the probes are ignored, the name server's none without DNS.
  std::vector<IpNetwork> probes;
  // The networks installed once the probes passed: the policies' with the
  // name servers, or the override's (the name servers' too, but without
  // DNS).
  std::vector<IpNetwork> networks;
  // The policies take every IPv4 destination but what they send to the
  // LAN (`platform::ToleratedRoutes::all_of_ipv4`); never with an override.
  bool all_of_ipv4 = false;

  // The probes' routes then the networks, each once: what the adapter
  // holds after a whole bring-up, and what the holds refuse.
  std::vector<IpNetwork> all() const;
  friend bool operator==(const TunnelRoutes&, const TunnelRoutes&) = default;
};

// The routes of `config` under `settings` (`ignore_probes`, `no_dns`,
// `allowed_ips_override`) with `policies`, which an override sets aside.
// Blocking: milliseconds for a thousand exclusions with IPv6 routed
// (bench/routing_policies_bench), so the tunnel runs it on the blocking
// pool.
TunnelRoutes tunnel_routes(const RuntimeConfig& settings, const Config& config,
                           const std::vector<data_model::RoutingPolicy>& policies);

}  // namespace manager::wireguard
