/*
 * Puts conn_probe's free functions behind the TunnelProbes interface. Each method is a coroutine
 * that awaits one conn_probe call on the shared client and folds the outcome into a ProbeAnswer. A
 * client is built first with make_tunnel_probe_client, which ties its waits to the given clock,
 * and then handed to make_tunnel_probes.
 */
#include "manager/src/wireguard/tunnel_probes.hpp"

#include "base/async/clock.hpp"
#include "base/codec/diagnostic.hpp"

namespace manager::wireguard {

namespace {

constexpr std::uint16_t kDnsPort = 53;

// An empty answer means the probe passed; a failure keeps only the diagnostic text of its error.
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
    // multi_probe takes a ProbeUri, so the address goes through text and is parsed again; one that
    // does not parse is answered here, before any request is made.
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

}  // namespace manager::wireguard
