#pragma once
// The tunnel's probes over the agent's probe client: ICMP of the private
// probe address, an A look-up at the tunnel's DNS server, and the public
// probe with its fall-backs. Where they go is the client's configuration,
// so tests point them at servers of their own.

#include <memory>

#include <filesystem>

#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/platform/nlm.hpp"
#include "manager/src/wireguard/wg_tunnel.hpp"

namespace manager::wireguard {

std::shared_ptr<TunnelProbes> make_tunnel_probes(conn_probe::ProbeClient client);

// A tunnel's probe client: its waits (the public probe's 5 s, the DNS
// probe's 2 s) run on `clock`, the tunnel's own; its pings go through
// `open_echo_client`.
base::Result<conn_probe::ProbeClient, base::http::HttpError> make_tunnel_probe_client(
    const base::async::Executor& executor, const RuntimeConfig& config, base::async::Clock& clock,
    pinginator::EchoClientOpener open_echo_client);

// What every tunnel of the agent shares: the driver library's folder (the
// executable's own), the IP Helper, the Network List Manager, the routing
// table's change feed, the probes' ICMP sockets and the clock (which must
// outlive the tunnels).
struct TunnelPlatform {
  std::filesystem::path driver_directory;
  std::shared_ptr<platform::IpHelper> ip;
  platform::NlmFactory create_nlm;
  platform::RouteWatcherFactory open_route_watcher;
  pinginator::EchoClientOpener open_echo_client;
  base::async::Clock& clock;
  // How the tunnels' host exemptions find the agent's hosts by name
  // (`TunnelParts`).
  std::function<base::async::Awaitable<std::vector<IpAddress>>(std::string host)> resolve_host = {};
  std::function<std::vector<IpAddress>()> name_servers = {};
};

// Builds each tenancy's tunnel. Errors: "Unable to create http client",
// "Failed to load tunnel dll" (cause), "Unable to open route handle".
TunnelFactory make_tunnel_factory(TunnelPlatform platform);

}  // namespace manager::wireguard
