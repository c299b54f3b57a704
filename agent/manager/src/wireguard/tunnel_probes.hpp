#pragma once
// The tunnel's probes over the agent's probe client: ICMP of the private
// probe address, an A look-up at the tunnel's DNS server, and the public
// probe with its fall-backs. Where they go is the client's configuration,
// so tests point them at servers of their own.

#include <memory>

#include "manager/src/conn_probe.hpp"
#include "manager/src/wireguard/wg_tunnel.hpp"

namespace manager::wireguard {

std::shared_ptr<TunnelProbes> make_tunnel_probes(conn_probe::ProbeClient client);

}  // namespace manager::wireguard
