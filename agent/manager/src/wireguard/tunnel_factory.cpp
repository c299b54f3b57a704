/*
 * Turns the platform's shared services into a factory that assembles one tunnel per call. Each
 * call first obtains what can fail, the probe client and the driver, and checks the IP Helper; the
 * first failure returns its error before any parts are put together. The rest is wiring: adapter,
 * probes and callbacks go into `TunnelParts`, which `tunnel_new` takes over.
 */
#include "manager/src/wireguard/tunnel_factory.hpp"

#include "manager/src/platform/nlm_log.hpp"
#include "manager/src/wireguard/driver.hpp"
#include "manager/src/wireguard/nlm_label.hpp"
#include "manager/src/wireguard/own_table.hpp"
#include "manager/src/wireguard/tunnel_probes.hpp"
#include "manager/src/wireguard/wg_tunnel.hpp"

namespace manager::wireguard {

TunnelFactory make_tunnel_factory(TunnelPlatform platform) {
  // The agent's own table is one for all its tunnels, and so is its rule:
  // the factory is the rule's one owner.
  auto own_tables = std::make_shared<OwnTableRules>();
  // The captured pointer makes copies of the returned function share one rules object.
  return [platform = std::move(platform),
          own_tables](TunnelContext context) -> base::Result<std::unique_ptr<TunnelOwner>> {
    auto client = make_tunnel_probe_client(context.executor, *context.config, platform.clock, platform.open_echo_client);
    if (!client) return base::fail("Unable to create http client", base::Error::from(client.error()));
    auto driver = load_driver_library(platform.driver_directory);
    if (!driver) return base::unexpected(std::move(driver.error()));
    // The callbacks below dereference `ip` unchecked, so a null one must end here.
    if (!platform.ip) return base::fail("Unable to open route handle");
    TunnelParts parts{.clock = platform.clock, .own_tables = *own_tables};
    // Copied rather than moved, as the adapter's construction below still reads `context.config`.
    parts.config = context.config;
    parts.index = context.index;
    parts.executor = context.executor;
    parts.adapter = std::make_unique<WgAdapter>(std::move(*driver), platform.ip, context.config->log_reload_handle,
                                                context.index);
    parts.probes = make_tunnel_probes(std::move(*client));
    // Captures its own copies, so it does not depend on the factory staying alive; the LUID is
    // asked of the adapter at each call.
    parts.label_network = [ip = platform.ip, nlm = platform.create_nlm](WgAdapter& adapter, const Config& config) {
      return label_adapter_network(*ip, nlm, adapter.luid(), config);
    };
    parts.log_networks = [ip = platform.ip, nlm = platform.create_nlm](WgAdapter& adapter) {
      return platform::log_nlm_networks(*ip, nlm, adapter.luid());
    };
    parts.open_route_watcher = platform.open_route_watcher;
    parts.watch_adapter_ends = &watch_adapter_ends;
    parts.resolve_host = platform.resolve_host;
    parts.name_servers = platform.name_servers;
    parts.path_changed = std::move(context.path_changed);
    return std::unique_ptr<TunnelOwner>(tunnel_new(std::move(parts)));
  };
}

}  // namespace manager::wireguard
