#pragma once
// The tunnel's probes over the agent's probe client: ICMP of the private
// probe address, an A look-up at the tunnel's DNS server, and the public
// probe with its fall-backs. Where they go is the client's configuration,
// so tests point them at servers of their own.

#include <memory>

#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/wireguard/wg_tunnel.hpp"

namespace manager::wireguard {

std::shared_ptr<TunnelProbes> make_tunnel_probes(conn_probe::ProbeClient client);

// A tunnel's probe client: its waits (the public probe's 5 s, the DNS
// probe's 2 s) run on `clock`, the tunnel's own; its pings go through
// `open_echo_client`.
base::Result<conn_probe::ProbeClient, base::http::HttpError> make_tunnel_probe_client(
    const base::async::Executor& executor, const RuntimeConfig& config, base::async::Clock& clock,
    pinginator::EchoClientOpener open_echo_client);

}  // namespace manager::wireguard
