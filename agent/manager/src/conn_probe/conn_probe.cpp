/*
 * Runs a tunnel's health checks as coroutines that hand back a ProbeOutcome, with any expected
 * failure as a value. A ProbeClient is a light handle on one immutable block with the HTTP client,
 * the settings and a reference to the clock; new_probe_http_client builds that block, and each
 * probe takes the handle by value, so the block lives as long as a probe still runs. multi_probe
 * is built from public_probe: one call for the configured URI, then one per fall-back page in
 * tasks that report through a channel. dns_probe and icmp_probe use the handle for its clock and
 * echo client opener, not for HTTP.
 */
#include "manager/src/conn_probe/conn_probe.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "base/async/mpsc.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "pinginator/src/ping.hpp"

namespace manager::conn_probe {
namespace {

constexpr std::string_view kLogTarget = "manager::conn_probe";

pinginator::ProbeUri literal(std::string_view text) {
  auto uri = pinginator::ProbeUri::parse(text);
  // Only the fixed literals below come here.
  if (!uri) throw std::logic_error("valid uri");
  return *std::move(uri);
}

}  // namespace

const CheckTargets& default_check_targets() {
  // Built on the first call and shared from then on. ProbeSettings and ProbeClientOptions copy it
  // as their default, so changing the targets in one of those leaves this set as it is.
  static const CheckTargets targets{
      .fallback_pages = {literal("http://www.msftconnecttest.com/connecttest.txt"),
                         literal("http://connectivitycheck.gstatic.com/generate_204"),
                         literal("http://captive.apple.com/hotspot-detect.html")},
      .public_targets = {literal("https://captive.apple.com/hotspot-detect.html"),
                         literal("https://connectivity.marrowgate.net"),
                         literal("https://connectivitycheck.gstatic.com/generate_204")},
  };
  return targets;
}

const ProbeSettings& probe_settings(const RuntimeConfig& config) {
  static const ProbeSettings defaults;
  // The reference may point at what `config` holds, so it must not be used after `config` is gone
  // or its settings are replaced.
  return config.probe_settings ? *config.probe_settings : defaults;
}

ProbeClientOptions probe_client_options(const RuntimeConfig& config, pinginator::EchoClientOpener open_echo_client) {
  const ProbeSettings& settings = probe_settings(config);
  return {.checks = settings.checks, .ca_file = settings.ca_file, .open_echo_client = std::move(open_echo_client)};
}

void diagnostic_form(base::codec::DiagnosticWriter& w, const ProbeError& e) {
  // The last branch catches whatever the earlier ones do not name. A new kind of failure needs its
  // own branch before it, or it would be printed as "MultiProbe".
  std::visit(
      [&w](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ProbeError::Io>) {
          w.raw("Io(").value(kind.error).raw(")");
        } else if constexpr (std::is_same_v<K, ProbeError::Timeout>) {
          w.raw("Timeout(Elapsed)");
        } else if constexpr (std::is_same_v<K, ProbeError::Transport>) {
          w.raw("Transport(").value(kind.error).raw(")");
        } else if constexpr (std::is_same_v<K, ProbeError::Resolver>) {
          w.raw("Resolver(").value(kind.error).raw(")");
        } else {
          w.raw("MultiProbe");
        }
      },
      e.kind());
}

// Held through a pointer to const, so copies of the client can use it from several tasks at once.
// The clock is a reference, not owned, and constness does not reach through it: that is how
// clock() can return a mutable Clock.
struct ProbeClient::Shared {
  base::http::HttpClient http;
  ProbeClientOptions options;
  base::async::Clock& clock;
};

const base::http::HttpClient& ProbeClient::http() const { return shared_->http; }
const ProbeClientOptions& ProbeClient::options() const { return shared_->options; }
base::async::Clock& ProbeClient::clock() const { return shared_->clock; }

base::Result<ProbeClient, base::http::HttpError> new_probe_http_client(const base::async::Executor& executor,
                                                                       base::async::Clock& clock,
                                                                       ProbeClientOptions options) {
  base::http::ClientOptions http;
  http.timeout = kPublicProbeTimeout;
  // Copied, not moved: `options` is still needed whole when it goes into the shared block below.
  http.ca_file = options.ca_file;
  // A kept connection stays on the path it was made on (its source address
  // too): a probe on it would test that path, not the one it names now.
  http.reuse_connections = false;
  auto client = base::http::HttpClient::create(executor, std::move(http));
  if (!client) return std::unexpected(client.error());
  return ProbeClient(std::make_shared<const ProbeClient::Shared>(
      ProbeClient::Shared{.http = std::move(*client), .options = std::move(options), .clock = clock}));
}

base::async::Awaitable<ProbeOutcome> public_probe(ProbeClient client, std::optional<std::uint64_t> peer_id,
                                                  pinginator::ProbeUri target, ProbeTarget target_type) {
  base::http::Request request = base::http::Request::get(target.text());
  // Two results nested: the outer one fails when the time ran out, the inner one when the request
  // itself failed. The limit runs on the client's clock, so a clock moved by hand can trigger it.
  auto answer = co_await base::async::timeout(client.clock(), kPublicProbeTimeout, client.http().send(std::move(request)));
  // Starts as success, and only the two failures below overwrite it. The answer's status is not
  // looked at, so a 404 or a 500 stays a success.
  ProbeOutcome outcome;
  if (!answer) {
    outcome = std::unexpected(ProbeError(ProbeError::Timeout{answer.error()}));
  } else if (!*answer) {
    outcome = std::unexpected(ProbeError(ProbeError::Transport{answer->error()}));
  }
  MG_DEBUG("public probe", field("url", target.text()), field("target_type", base::codec::diagnostic(target_type)),
           field("peer_id", base::codec::diagnostic(peer_id)), field("result", base::codec::diagnostic(outcome)));
  co_return outcome;
}

base::async::Awaitable<ProbeOutcome> multi_probe(ProbeClient client, pinginator::ProbeUri target,
                                                 std::optional<std::uint64_t> peer_id, ProbeTarget target_type) {
  if (co_await public_probe(client, peer_id, std::move(target), target_type)) co_return ProbeOutcome{};

  // The three pages race; the set aborts whichever are still running when
  // this returns, so their requests are cancelled and log nothing.
  const auto& pages = client.options().checks.fallback_pages;
  // One slot per page, so each task's single try_send finds room and no task has to wait for the
  // receiver.
  auto [results, outcomes] = base::async::mpsc::channel<ProbeOutcome>(pages.size());
  base::async::TaskSet racing(co_await base::async::current_executor());
  for (const auto& page : pages) {
    // The lambda takes all it needs as parameters, which are copied into the coroutine's frame.
    // Captures would live in the temporary lambda, which is gone at the end of this statement
    // while the task still runs.
    racing.spawn("fallback probe",
                 [](ProbeClient client, std::optional<std::uint64_t> peer_id, pinginator::ProbeUri page,
                    ProbeTarget target_type,
                    base::async::mpsc::Sender<ProbeOutcome> sink) -> base::async::Awaitable<void> {
                   ProbeOutcome outcome = co_await public_probe(client, peer_id, std::move(page), target_type);
                   (void)sink.try_send(std::move(outcome));
                 }(client, peer_id, page, target_type, results));
  }
  // Only the racing tasks send: once every one has ended, sent or not, the
  // receive below sees the channel closed instead of waiting for ever.
  { auto dropped = std::move(results); }
  // Outcomes come in the order the pages finish, not the order they were started. Failure,
  // failure, success gives success on the third receive; failure and then a closed channel leaves
  // the loop early and ends as MultiProbe.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto outcome = co_await outcomes.recv();
    if (!outcome) break;
    if (*outcome) co_return ProbeOutcome{};
  }
  co_return std::unexpected(ProbeError(ProbeError::MultiProbe{}));
}

base::async::Awaitable<ProbeOutcome> dns_probe(ProbeClient client, std::string name,
                                               boost::asio::ip::address name_server, std::uint16_t port) {
  // The limit is per try: a server that stays silent costs 2 x 5 s = 10 s before the probe fails.
  const pinginator::ResolverOptions options{.server = {name_server, port}, .per_try = kDnsProbeTimeout, .tries = 2};
  auto answer = co_await pinginator::resolve_ipv4(client.clock(), options, std::move(name));
  if (!answer) co_return std::unexpected(ProbeError(ProbeError::Resolver{answer.error()}));
  co_return ProbeOutcome{};
}

base::async::Awaitable<ProbeOutcome> icmp_probe(ProbeClient client, boost::asio::ip::address target) {
  auto echo = client.options().open_echo_client(co_await base::async::current_executor(), client.clock(), target);
  if (!echo) co_return std::unexpected(ProbeError(ProbeError::Io{echo.error()}));

  // Zero-filled, and declared outside the loop so that it outlives each echo call that is given
  // it.
  const std::array<std::uint8_t, pinginator::kEchoPayloadSize> payload{};
  // Sequence numbers run from 0 to 4. Whatever error an echo call returns counts as one miss and
  // the next request follows, so five unanswered requests take 5 x 2 s = 10 s.
  for (std::uint16_t sequence = 0; sequence < kIcmpProbeRequests; ++sequence) {
    auto reply = co_await (*echo)->echo(kIcmpProbeIdentifier, sequence, payload, kIcmpProbeWait);
    if (reply) {
      // Floating-point milliseconds keep the fraction: 12345 us becomes 12.345, where a
      // whole-number duration would give 12.
      const double millis = std::chrono::duration<double, std::milli>(reply->rtt).count();
      MG_DEBUG("{} {} {:.2f}ms", target.to_string(), base::codec::diagnostic(*reply), millis);
      co_return ProbeOutcome{};
    }
    MG_DEBUG("icmp fail: {}", reply.error().message());
  }
  co_return std::unexpected(ProbeError(ProbeError::MultiProbe{}));
}

// Returns a reference into `checks`, which must therefore outlive its use; a temporary must not be
// passed.
const pinginator::ProbeUri& pick_public_probe_target(const CheckTargets& checks, base::codec::RandomSource& random) {
  return checks.public_targets[random.uniform(checks.public_targets.size())];
}

}  // namespace manager::conn_probe
