#pragma once
// The networks a tunnel routes, computed from the company's routing
// policies: everything (0.0.0.0/0) plus the networks policies send through
// the tunnel, minus the networks they send to the local interface, plus the
// base networks that must always be routed (the DNS servers). Pure
// arithmetic: no I/O, no state.
//
// An exclusion only cuts an included network that strictly contains it; an
// include equal to or inside an exclusion stays whole. Inside a cut, an
// exclusion as large as the included network being cut no longer applies.
// The result is in its smallest CIDR form, IPv4 first; 0.0.0.0/0 (and
// ::/0) comes back as its two halves, also beside other networks, so that
// the tunnel's routes win over a default route without replacing it.
//
// Networks written with host bits count from their first address.

#include <cstdint>
#include <vector>

#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/routing_policy.hpp"

namespace manager::routing_policies {

using data_model::IpNetwork;
using data_model::RoutingPolicy;

std::vector<IpNetwork> compute_allowed_ips(const std::vector<RoutingPolicy>& policies,
                                           const std::vector<IpNetwork>& base);

// Whether the policies start from every IPv4 destination (a full tunnel,
// whatever they exclude from it), rather than from none (all to the local
// interface, with the networks they name through the tunnel).
bool start_from_everything(const std::vector<RoutingPolicy>& policies);

// `allowed` minus `disallowed` under the rules above; `depth` and `floor`
// are 0 at the top (the recursion raises them). The result is aggregated.
std::vector<IpNetwork> subtract_networks(const std::vector<IpNetwork>& allowed,
                                         const std::vector<IpNetwork>& disallowed, unsigned depth = 0,
                                         unsigned floor = 0);

// The smallest list of networks covering exactly the addresses of `networks`,
// IPv4 first, each family ascending by address.
std::vector<IpNetwork> aggregate_networks(const std::vector<IpNetwork>& networks);

}  // namespace manager::routing_policies
