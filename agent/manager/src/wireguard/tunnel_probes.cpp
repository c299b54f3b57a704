#include "manager/src/wireguard/tunnel_probes.hpp"

#include "base/async/clock.hpp"
#include "base/codec/diagnostic.hpp"
#include "manager/src/platform/nlm_log.hpp"
#include "manager/src/wireguard/nlm_label.hpp"

namespace manager::wireguard {

namespace {

constexpr std::uint16_t kDnsPort = 53;

ProbeAnswer answer(const conn_probe::ProbeOutcome& outcome) {
  if (outcome) return {};
  return base::fail(base::codec::diagnostic(outcome.error()));
}

class ClientProbes final : public TunnelProbes {
 public:
  explicit ClientProbes(conn_probe::ProbeClient client) : client_(std::move(client)) {}

  base::async::Awaitable<ProbeAnswer> private_probe(IpAddress target) override {
    co_return answer(co_await conn_probe::icmp_probe(client_, target));
  }
  base::async::Awaitable<ProbeAnswer> dns_probe(std::string host, IpAddress server) override {
    co_return answer(co_await conn_probe::dns_probe(client_, std::move(host), server, kDnsPort));
  }
  base::async::Awaitable<ProbeAnswer> public_probe(Uri target, std::optional<std::uint64_t> peer_id) override {
    auto uri = pinginator::ProbeUri::parse(target.to_string());
    if (!uri) co_return base::fail("unusable public probe address: " + uri.error().message());
    co_return answer(co_await conn_probe::multi_probe(client_, std::move(*uri), peer_id,
                                                      conn_probe::ProbeTarget::PublicProbe));
  }

 private:
  conn_probe::ProbeClient client_;
};

}  // namespace

std::shared_ptr<TunnelProbes> make_tunnel_probes(conn_probe::ProbeClient client) {
  return std::make_shared<ClientProbes>(std::move(client));
}

base::Result<conn_probe::ProbeClient, base::http::HttpError> make_tunnel_probe_client(
    const base::async::Executor& executor, const RuntimeConfig& config, base::async::Clock& clock,
    pinginator::EchoClientOpener open_echo_client) {
  return conn_probe::new_probe_http_client(executor, clock,
                                           conn_probe::probe_client_options(config, std::move(open_echo_client)));
}

TunnelFactory make_tunnel_factory(TunnelPlatform platform) {
  // The agent's own table is one for all its tunnels, and so is its rule.
  auto own_tables = std::make_shared<OwnTableRules>();
  return [platform = std::move(platform),
          own_tables](TunnelContext context) -> base::Result<std::unique_ptr<TunnelOwner>> {
    auto client = make_tunnel_probe_client(context.executor, *context.config, platform.clock, platform.open_echo_client);
    if (!client) return base::fail("Unable to create http client", base::Error::from(client.error()));
    auto driver = load_driver_library(platform.driver_directory);
    if (!driver) return base::unexpected(std::move(driver.error()));
    if (!platform.ip) return base::fail("Unable to open route handle");
    TunnelParts parts{.clock = platform.clock};
    parts.config = context.config;
    parts.index = context.index;
    parts.executor = context.executor;
    parts.adapter = std::make_unique<WgAdapter>(std::move(*driver), platform.ip, context.config->log_reload_handle,
                                                context.index);
    parts.probes = make_tunnel_probes(std::move(*client));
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
    if (context.config->socket_mark != 0) {
      parts.own_table = own_tables->of(context.config->socket_mark, context.config->exemption_table);
    }
    return std::unique_ptr<TunnelOwner>(tunnel_new(std::move(parts)));
  };
}

}  // namespace manager::wireguard
