#pragma once
// The connectivity probes with which a tunnel checks its health, and the
// agent's fixed check targets:
//
//   - the public probe: a GET of a check URI outside the tunnel; any answer,
//     whatever its status, is success; 5 s at most;
//   - the multi probe: the configured URI, and only when it fails, three
//     outside parties' check pages at once (the first answer wins);
//   - the DNS probe: an A look-up of a name at one given name server;
//   - the private ICMP probe: up to five echo requests, success at the first
//     reply.
//
// Probes return their failures as values and log only at DEBUG; what a
// failure means is the tunnel's verdict (`wireguard::ConnProbeError`).
//
// Every check address is a run-time setting of the client, so that tests
// point them at servers of their own.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "base/http/client.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "pinginator/src/http_probe.hpp"
#include "pinginator/src/icmp.hpp"
#include "pinginator/src/resolver.hpp"
#include "pinginator/src/uri.hpp"

namespace manager::conn_probe {

using clients::telemetry::ProbeTarget;

inline constexpr std::chrono::seconds kPublicProbeTimeout{5};
inline constexpr std::chrono::seconds kDnsProbeTimeout{5};
inline constexpr std::chrono::seconds kIcmpProbeWait{2};
inline constexpr std::uint16_t kIcmpProbeIdentifier = 321;
inline constexpr std::uint16_t kIcmpProbeRequests = 5;

struct CheckTargets {
  // Tried together when the configured URI fails, started in this order:
  // Microsoft's connectivity test page, Google's connectivity check,
  // Apple's captive-portal page, all plain HTTP.
  std::array<pinginator::ProbeUri, 3> fallback_pages;
  // The probe task's HTTPS checks, one picked at random per round: Apple's
  // captive-portal page, our own connectivity-check host, Google's check.
  std::array<pinginator::ProbeUri, 3> public_targets;
};

// The agent's own check URIs, parsed once.
const CheckTargets& default_check_targets();

// Where the agent's own checks go: a run-time member of the configuration
// (`RuntimeConfig::probe_settings`), never read from "agent.toml".
struct ProbeSettings {
  CheckTargets checks = default_check_targets();
  // The one name server of the HTTP probe.
  boost::asio::ip::udp::endpoint http_probe_resolver = pinginator::default_probe_resolver();
  // Trust only this CA file for the probes' HTTPS requests.
  std::optional<std::filesystem::path> ca_file;
  // Pinged as the LAN gateway in place of the one the tunnels report.
  std::optional<boost::asio::ip::address> lan_gateway;
  // False: the agent's periodic probe task does not run.
  bool probe_task = true;
};

// The configuration's settings, or the defaults when it has none.
const ProbeSettings& probe_settings(const RuntimeConfig& config);

struct ProbeClientOptions {
  CheckTargets checks = default_check_targets();
  // Trust only this CA file for the public probe's HTTPS requests.
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  // `pinginator::open_icmp_echo_client` for the operating system's ICMP
  // sockets.
  base::Required<pinginator::EchoClientOpener> open_echo_client;
};

// The outcome of one probe.
class ProbeError {
 public:
  struct Io {
    base::Error error;
  };
  struct Timeout {
    base::async::Elapsed elapsed;
  };
  struct Transport {
    base::http::HttpError error;
  };
  struct Resolver {
    pinginator::ResolveError error;
  };
  struct MultiProbe {};
  using Kind = std::variant<Io, Timeout, Transport, Resolver, MultiProbe>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  ProbeError(K kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // The variant's name, with what it carries in parentheses:
  // `Timeout(Elapsed)`, `Transport(HttpError { .. })`, `MultiProbe`.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const ProbeError& e);

 private:
  Kind kind_;
};

using ProbeOutcome = base::Result<void, ProbeError>;

// The tunnel's probe client: an HTTPS client with a 5-s limit per request
// and the probes' settings, shared by every copy. Every probe runs on a
// connection of its own, never reused nor kept.
class ProbeClient {
 public:
  const base::http::HttpClient& http() const;
  const ProbeClientOptions& options() const;
  base::async::Clock& clock() const;

 private:
  friend base::Result<ProbeClient, base::http::HttpError> new_probe_http_client(const base::async::Executor&,
                                                                                base::async::Clock&,
                                                                                ProbeClientOptions);
  struct Shared;
  explicit ProbeClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// The check targets and trust of the configuration's settings, with the
// ICMP probe's echo client.
ProbeClientOptions probe_client_options(const RuntimeConfig& config, pinginator::EchoClientOpener open_echo_client);

// Fails only when the HTTP client cannot be built ("Unable to create http
// client"), which the tunnel cannot recover from. `clock` must outlive the
// client.
base::Result<ProbeClient, base::http::HttpError> new_probe_http_client(const base::async::Executor& executor,
                                                                       base::async::Clock& clock,
                                                                       ProbeClientOptions options);

// One GET of `target`'s text form; any answer is success.
base::async::Awaitable<ProbeOutcome> public_probe(ProbeClient client, std::optional<std::uint64_t> peer_id,
                                                  pinginator::ProbeUri target, ProbeTarget target_type);

// `target` first; when it fails, the three fall-back pages at once. Fails
// with `MultiProbe` when all four failed.
base::async::Awaitable<ProbeOutcome> multi_probe(ProbeClient client, pinginator::ProbeUri target,
                                                 std::optional<std::uint64_t> peer_id, ProbeTarget target_type);

// An A look-up of `name` at the name server, 2 tries of 5 s; any failure is
// `Resolver`.
base::async::Awaitable<ProbeOutcome> dns_probe(ProbeClient client, std::string name,
                                               boost::asio::ip::address name_server, std::uint16_t port);

// Up to five echo requests (identifier 321, 2 s each); `MultiProbe` when
// none was answered, `Io` when no echo client can be opened.
base::async::Awaitable<ProbeOutcome> icmp_probe(ProbeClient client, boost::asio::ip::address target);

// One of the three public check targets, each with probability 1/3.
const pinginator::ProbeUri& pick_public_probe_target(const CheckTargets& checks,
                                                     base::codec::RandomSource& random = base::codec::system_random());

}  // namespace manager::conn_probe
