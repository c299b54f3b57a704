/*
 * Performs one HTTP GET and times its steps. run_http_probe owns the target, options and result
 * and puts http_probe under the overall limit; http_probe checks the target, finds an address and
 * connects, then passes the socket to exchange, directly or through over_tls. Figures go into the
 * shared HttpResult as steps finish, so a failure or time-out leaves the earlier ones in place.
 * Failures of a step come back as PingError values, while cancellation travels as an exception.
 */
#include "pinginator/src/http_probe.hpp"

#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/timer.hpp"
#include "base/net/socket_mark.hpp"
#include "pinginator/src/http_response.hpp"
#include "pinginator/src/os_error.hpp"
#include "pinginator/src/resolver.hpp"

namespace pinginator {
namespace {

using base::async::Clock;
using base::async::ClockRef;
using Tcp = boost::asio::ip::tcp;
// Makes an operation hand back its error code instead of throwing, so each step can choose the
// PingError kind for its own failure.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Truncates to whole milliseconds: 1.9 ms gives 1, and a step shorter than 1 ms gives 0.
std::uint64_t millis_since(const Clock& clock, Clock::Instant from) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from).count());
}

// A cancelled step (the caller's time-out, an abort) unwinds the probe
// instead of passing for a failure of the connection.
void unwind_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The connection's own failure: the one line the probe writes itself.
HttpOutcome connection_failed(base::Error error) {
  // The text must be printed before the error is moved into the outcome.
  std::fprintf(stderr, "Error in connection: %s\n", error.message().c_str());
  return std::unexpected(PingError::http(std::move(error)));
}

// A peer that closes early shows as eof on plain TCP and as stream_truncated on TLS when no
// closing alert was sent; both get the same text.
base::Error read_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return base::Error("connection closed before message completed");
  }
  return io_error(ec);
}

// Refuses control bytes, so a host holding CR or LF cannot break the Host line in two. The cast
// matters where char is signed: bytes from 0x80 up would otherwise be negative and fail the first
// test. An empty string passes, which is why http_probe tests for that separately.
bool is_header_value(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "[::1]" becomes "::1", the form that address parsing and certificate matching expect. The size
// test leaves a lone "[" as it is.
std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Steps after the transport is ready: the request, the response head and
// the body, timed from `t3`.
template <class Stream>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): its caller holds all three and awaits this at once
base::async::Awaitable<HttpOutcome> exchange(Stream& stream, const std::string& request, HttpResult& result,
                                             ClockRef clock, Clock::Instant start, Clock::Instant t3) {
  auto [write_ec, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(request), kTuple);
  unwind_if_cancelled(write_ec);
  if (write_ec) co_return connection_failed(io_error(write_ec));

  std::string buffer;
  std::array<char, 16 * 1024> chunk{};
  ResponseHead head;
  for (;;) {
    // Parsing comes before reading because one read may bring an interim 1xx head together with
    // the final one. Once the interim head is erased, the rest is parsed at once; reading first
    // could wait for bytes that have already arrived. An empty result means the head is still
    // incomplete.
    auto parsed = parse_response_head(buffer);
    if (!parsed) co_return connection_failed(parsed.error());
    if (*parsed && (*parsed)->is_informational()) {
      buffer.erase(0, (*parsed)->size);
      continue;
    }
    if (*parsed) {
      head = **parsed;
      break;
    }
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(chunk), kTuple);
    unwind_if_cancelled(ec);
    if (ec) co_return connection_failed(read_error(ec));
    buffer.append(chunk.data(), n);
  }
  result.response = millis_since(clock, t3);
  result.status_code = head.status;
  const Clock::Instant t4 = clock->now();

  BodyDecoder body(head);
  // What arrived with the head is the body's first item.
  std::string_view pending = std::string_view(buffer).substr(head.size);
  // The decoder gets the bytes left over from the head first, then one chunk per read. `pending`
  // only borrows from `buffer` or `chunk`, so it must be fed before the next read overwrites the
  // chunk.
  while (!body.done()) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (pending.empty()) {
      std::tie(ec, n) = co_await stream.async_read_some(boost::asio::buffer(chunk), kTuple);
      unwind_if_cancelled(ec);
      pending = std::string_view(chunk.data(), n);
    }
    // Past the counting limit, the body ends here, whatever came.
    if (result.size > kMaxCountedBody) break;
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
      // Only the decoder can tell whether the end of the stream completes the body, as with one
      // delimited by the connection's close, or cuts it short.
      if (auto ended = body.finish_at_end_of_stream(); !ended) co_return connection_failed(ended.error());
      break;
    }
    if (ec) co_return connection_failed(io_error(ec));
    auto step = body.feed(pending);
    if (!step) co_return connection_failed(step.error());
    // Adds content without framing: the chunked body "4\r\nabcd\r\n0\r\n\r\n" adds 4 in total.
    // Counting as it goes keeps the partial size if a later read fails.
    result.size += step->content;
    pending = {};
  }
  // Set only when the body ended well, so a failed probe leaves both at their initial values.
  result.body = millis_since(clock, t4);
  result.total = millis_since(clock, start);
  co_return HttpOutcome{};
}

// The TLS handshake over the connected `socket` (trusting `ca_file` alone
// when given), then the exchange.
base::async::Awaitable<HttpOutcome> over_tls(
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http_probe's frame holds all four and awaits this at once
    Tcp::socket& socket, const std::string& host, const std::string& request, HttpResult& result,
    std::optional<std::filesystem::path> ca_file, ClockRef clock, Clock::Instant start, Clock::Instant t2) {
  // Both are built inside the try block because their setup can throw, yet must live on after it.
  // The context is declared first so that it is destroyed after the stream.
  std::optional<boost::asio::ssl::context> context;
  std::optional<boost::asio::ssl::stream<Tcp::socket&>> tls;
  const std::string name = without_brackets(host);
  try {
    context.emplace(boost::asio::ssl::context::tls_client);
    if (ca_file) {
      context->load_verify_file(ca_file->string());
    } else {
      context->set_default_verify_paths();
    }
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    tls.emplace(socket, *context);
    // Checks the certificate against the name or address from the target, on top of the chain
    // check that verify_peer asks for.
    tls->set_verify_callback(boost::asio::ssl::host_name_verification(name));
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(PingError::tls(base::Error(e.code().message())));
  }
  // Server name indication is for names only, never for address literals.
  boost::system::error_code literal_error;
  (void)boost::asio::ip::make_address(name, literal_error);
  if (literal_error && SSL_set_tlsext_host_name(tls->native_handle(), name.c_str()) != 1) {
    co_return std::unexpected(PingError::tls(base::Error("invalid server name")));
  }
  auto [ec] = co_await tls->async_handshake(boost::asio::ssl::stream_base::client, kTuple);
  unwind_if_cancelled(ec);
  if (ec) co_return std::unexpected(PingError::tls(base::Error(ec.message())));
  result.tls_handshake = millis_since(clock, t2);
  const Clock::Instant t3 = clock->now();
  // Awaited here rather than handed to the caller, since `tls` lives in this frame and exchange
  // uses it by reference.
  co_return co_await exchange(*tls, request, result, clock, start, t3);
}

}  // namespace

boost::asio::ip::udp::endpoint default_probe_resolver() {
  return {boost::asio::ip::make_address_v4("1.1.1.1"), 53};
}

base::async::Awaitable<HttpOutcome> http_probe(
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's, which outlive the call (see the header)
    const ProbeUri& target, HttpResult& result, const HttpProbeOptions& options, ClockRef clock) {
  const std::string& host = target.host();
  // This check precedes the scheme's, so a target with no usable host is InvalidDomain whatever
  // its scheme.
  if (!target.has_authority() || host.empty() || !is_header_value(host)) {
    co_return std::unexpected(PingError::invalid_domain());
  }
  const std::string request = "GET " + target.text() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  bool use_tls = false;
  std::uint16_t port = 80;
  // A missing scheme equals neither string, so it passes both branches and stays plain HTTP on
  // port 80. An explicit port replaces the default further down.
  if (target.scheme() == "https") {
    use_tls = true;
    port = 443;
  } else if (target.scheme() && *target.scheme() != "http") {
    co_return std::unexpected(PingError::invalid_scheme(*target.scheme()));
  }
  port = target.port().value_or(port);

  const Clock::Instant start = clock->now();
  boost::asio::ip::address_v4 address;
  if (target.ipv4_host()) {
    address = *target.ipv4_host();
  } else {
    const ResolverOptions resolver{.server = options.resolver, .per_try = kLookupTimeout, .tries = 2};
    auto looked = co_await base::async::timeout(clock, kLookupTimeout, resolve_ipv4(clock, resolver, host));
    // `looked` has three layers, taken off in order: no value means time ran out, then comes the
    // resolver's own error, then a list that may be empty.
    if (!looked) co_return std::unexpected(PingError::timeout());
    if (!*looked) co_return std::unexpected(PingError::resolve_error(base::Error::from(looked->error())));
    if ((*looked)->empty()) co_return std::unexpected(PingError::no_ip());
    address = (*looked)->front();
  }
  result.target_ip = address;
  result.ns_lookup = millis_since(clock, start);
  const Clock::Instant t1 = clock->now();

  // Opened by hand rather than by async_connect, so that the mark is requested before any packet
  // leaves.
  Tcp::socket socket(co_await boost::asio::this_coro::executor);
  boost::system::error_code open_ec;
  (void)socket.open(Tcp::v4(), open_ec);
  if (open_ec) co_return std::unexpected(PingError::io(io_error(open_ec)));
  // The agent's own: it passes a tunnel's holds where the agent's may.
  (void)base::net::mark_own_socket(socket.native_handle());
  auto [connect_ec] = co_await socket.async_connect(Tcp::endpoint(address, port), kTuple);
  unwind_if_cancelled(connect_ec);
  if (connect_ec) co_return std::unexpected(PingError::io(io_error(connect_ec)));
  result.tcp_connect = millis_since(clock, t1);
  const Clock::Instant t2 = clock->now();

  if (use_tls) co_return co_await over_tls(socket, host, request, result, options.ca_file, clock, start, t2);
  // Recorded for plain HTTP too, as the brief gap after the connect.
  result.tls_handshake = millis_since(clock, t2);
  const Clock::Instant t3 = clock->now();
  co_return co_await exchange(socket, request, result, clock, start, t3);
}

// Target and options are taken by value, so this frame owns what http_probe borrows and a spawned
// probe does not depend on its starter's locals.
base::async::Awaitable<std::pair<HttpResult, HttpOutcome>> run_http_probe(ProbeUri target, HttpProbeOptions options,
                                                                          ClockRef clock) {
  HttpResult result;
  result.target = target.text();
  // `result` lives outside the bounded call, so its figures survive when the limit cancels
  // http_probe.
  auto bounded = co_await base::async::timeout(clock, options.overall_timeout, http_probe(target, result, options, clock));
  HttpOutcome outcome = bounded ? std::move(*bounded) : HttpOutcome(std::unexpected(PingError::timeout()));
  co_return std::pair{std::move(result), std::move(outcome)};
}

}  // namespace pinginator
