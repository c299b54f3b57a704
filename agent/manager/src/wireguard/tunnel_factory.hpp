#pragma once
// The production tunnel factory: what the agent's composition root hands
// each tenancy to build its tunnel with.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/nlm.hpp"
#include "manager/src/platform/route_watcher.hpp"
#include "manager/src/wireguard/tunnel.hpp"
#include "pinginator/src/icmp.hpp"

namespace manager::wireguard {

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

// Builds each tenancy's tunnel (wg_tunnel.hpp) over `platform`, with the
// probes of tunnel_probes.hpp. The factory is the one owner of the rules
// for the agent's own table (own_table.hpp): every tunnel it builds takes
// its rule from it, so all of them share one. Errors: "Unable to create
// http client", "Failed to load tunnel dll" (cause), "Unable to open route
// handle".
TunnelFactory make_tunnel_factory(TunnelPlatform platform);

}  // namespace manager::wireguard
