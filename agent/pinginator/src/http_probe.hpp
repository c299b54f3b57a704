#pragma once
// The HTTP probe: one GET over a connection of its own, measured step by
// step (name look-up at one fixed resolver, TCP connect, TLS handshake,
// response head, body), with the body counted and never kept.
//
// The request line carries the whole target (absolute form) and the only
// header is "Host" with the host alone, never a port. Every status is a
// success; redirects are not followed. HTTP/1.1 only, without ALPN.
//
// The whole probe is bounded by `overall_timeout` as well as the look-up's
// own 5 s, so a server that accepts and never answers cannot hold a caller;
// running out of time is `Timeout`, with the steps measured so far kept.

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "pinginator/src/error.hpp"
#include "pinginator/src/http_result.hpp"
#include "pinginator/src/uri.hpp"

namespace pinginator {

inline constexpr std::chrono::seconds kLookupTimeout{5};
inline constexpr std::chrono::seconds kHttpProbeTimeout{30};
// Past this many body bytes the rest of the body is not read.
inline constexpr std::uint64_t kMaxCountedBody = 2'147'483'647;

// The public recursive resolver the probe asks.
boost::asio::ip::udp::endpoint default_probe_resolver();

struct HttpProbeOptions {
  boost::asio::ip::udp::endpoint resolver = default_probe_resolver();
  // Trust only the certificates in this file instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds overall_timeout = kHttpProbeTimeout;
};

using HttpOutcome = base::Result<void, PingError>;

// Runs the probe and gives what it measured together with the outcome.
// Every step's time is read from `clock`, which must outlive the call.
base::async::Awaitable<std::pair<HttpResult, HttpOutcome>> run_http_probe(ProbeUri target, HttpProbeOptions options,
                                                                          base::async::ClockRef clock);

// The probe itself, filling `result` (its `target` untouched) step by step.
// Bounded only by the look-up's limit: callers wrap it in a timeout. Every
// argument must outlive the call.
base::async::Awaitable<HttpOutcome> http_probe(const ProbeUri& target, HttpResult& result,
                                               const HttpProbeOptions& options, base::async::ClockRef clock);

}  // namespace pinginator
