/*
 * Runs an HTTPS server on loopback: one coroutine accepts connections and starts another for each,
 * and a pool of threads drives them all through one io_context. A session reads requests one after
 * the other, hands each to the shared State to be recorded and matched with a reply, then carries
 * out that reply's action, which may be to answer, stall or cut the connection. WebSocket upgrades
 * with a registered handler leave this path and take over the stream. The certificate is chosen
 * per connection when it is accepted.
 */
#include "support/fake_mg/server.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/codec/gzip.hpp"
#include "support/fake_mg/upgrade.hpp"

namespace fake_mg {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Server::Impl {
  explicit Impl(State& state) : state(state) {}

  State& state;
  // Declared before the io_context: streams still pending when it is
  // destroyed refer to it.
  ssl::context tls{ssl::context::tls_server};
  ssl::context wrong_host_tls{ssl::context::tls_server};
  // Set from the test's thread and read by the server's threads, hence atomic.
  std::atomic<bool> wrong_host{false};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  UpgradeRegistry upgrades;
  std::atomic<std::uint64_t> connections{0};
  // Written once in the constructor before the threads start and not changed after, so a plain
  // integer is enough.
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
};

namespace {

// Operations awaited with this return their error code in a tuple instead of throwing, so a client
// that disconnects ends a session quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 256 MiB, in place of Beast's default of 1 MiB for request bodies; a larger body makes the read
// fail and ends the session.
constexpr std::size_t kBodyLimit = std::size_t{256} << 20;

// Looks for a substring, not a whole list element, so "GZIP, br" contains "gzip". The size check
// comes first so that `i + j` stays inside `text`.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < word.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(word[j]));
    }
    if (same) return true;
  }
  return false;
}

RecordedRequest to_record(const UpgradeRequest& request, std::uint64_t connection) {
  RecordedRequest r;
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  // "/a?b=1" gives path "/a" and query "b=1". Without a '?' the position is npos, so the path is
  // the whole target and the query stays empty.
  const std::size_t question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.query = r.target.substr(question + 1);
  for (const auto& field : request) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = request.body();
  // A missing field reads as empty text and counts as not compressed. A body that claims gzip but
  // does not unpack leaves `decoded_body` empty, with the raw bytes still in `body`.
  if (contains_ignoring_case(request[http::field::content_encoding], "gzip")) {
    r.decoded_body = base::codec::gunzip(r.body).value_or("");
  } else {
    r.decoded_body = r.body;
  }
  r.connection = connection;
  return r;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the session, which owns the stream
asio::awaitable<void> hang(TlsStream& stream) {
  // Whatever arrives is read and thrown away, so the client gets no answer; the loop ends only
  // when a read fails, for instance because the client hung up.
  char bytes[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(bytes), kTuple);
    if (ec) co_return;
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the session, which owns both
asio::awaitable<void> drop_mid_body(TlsStream& stream, const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Partial\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // The length announced is that of the full body but only half is sent: for 10 bytes the client
  // is told 10 and gets 5. The head is written by hand because Beast would set a length that fits
  // the body. `reply.gzip` plays no part here.
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  head += reply.body.substr(0, reply.body.size() / 2);
  co_await asio::async_write(stream, asio::buffer(head), kTuple);
  beast::get_lowest_layer(stream).close();
}

// Writes the answer; false when the connection ends with it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the session, which owns all three
asio::awaitable<bool> answer(TlsStream& stream, const Reply& reply, const UpgradeRequest& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.result(static_cast<unsigned>(reply.status));
  // insert adds a field even when the name is already there, so a reply can repeat a header; the
  // set below replaces instead.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  // Beast's prepare_payload throws when a 1xx, 204 or 304 response has a body, so a body scripted
  // for such a status is left out.
  const bool bodyless = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (!bodyless) {
    if (reply.gzip) {
      response.set(http::field::content_encoding, "gzip");
      // Fails only above 4 GiB; the exception then ends the session and is reported.
      response.body() = base::codec::gzip(reply.body).value();
    } else {
      response.body() = reply.body;
    }
  }
  // Must come after the body is in place: Content-Length is taken from it, and for gzip that is
  // the compressed size.
  response.prepare_payload();
  const bool keep_alive = request.keep_alive() && !reply.close;
  response.keep_alive(keep_alive);
  auto [ec, n] = co_await http::async_write(stream, response, kTuple);
  co_return !ec && keep_alive;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the server joins its threads before it goes
asio::awaitable<void> session(Server::Impl& impl, TlsStream stream, std::uint64_t connection) {
  auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (handshake) co_return;
  // Outlives the single request: a read may take in bytes of the next one, which the next round
  // must find here. The parser, in contrast, serves one message and is made anew each round.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    UpgradeRequest request = parser.release();
    // Checked after the read, so the request that meets the switch is neither recorded nor
    // answered, and an idle connection stays open until its next request.
    if (impl.wrong_host.load()) {
      // A connection made before the switch: the client must make a new one.
      beast::get_lowest_layer(stream).close();
      co_return;
    }

    // An upgrade to a path without a handler falls through and is answered like an ordinary
    // request. With a handler, the request is recorded here because State::answer is not called,
    // and the session ends afterwards since the stream no longer carries plain HTTP.
    if (contains_ignoring_case(request[http::field::upgrade], "websocket")) {
      const std::string target(request.target());
      if (auto handler = impl.upgrades.find(target.substr(0, target.find('?')))) {
        impl.state.record(to_record(request, connection));
        co_await (*handler)(stream, std::move(request));
        co_return;
      }
    }

    // The request is on record before the delay starts, so a test can see it while the client
    // still waits. The delay applies to every action, and the timer holds up this session without
    // blocking a thread.
    Reply reply = impl.state.answer(to_record(request, connection));
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(kTuple);
    }
    switch (reply.action) {
      case Action::Drop:
        beast::get_lowest_layer(stream).close();
        co_return;
      case Action::Hang:
        co_await hang(stream);
        co_return;
      case Action::DropMidBody:
        co_await drop_mid_body(stream, reply);
        co_return;
      case Action::Answer:
        break;
    }
    if (!co_await answer(stream, reply, request)) {
      // The answer said "close": no TLS close_notify exchange, which would
      // wait on the client.
      beast::get_lowest_layer(stream).close();
      co_return;
    }
  }
}

// Completion handler of the spawned coroutines; the pointer is null after a normal end. Failures
// are printed and go no further, so one failed session does not stop the threads that serve the
// others.
void report(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_mg: connection failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fake_mg: connection failed\n");
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the server joins its threads before it goes
asio::awaitable<void> accept_loop(Server::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(kTuple);
    // Ends only when the acceptor is closed or the wait cancelled; after another error, such as a
    // connection reset before it was accepted, the loop goes on.
    if (ec) {
      if (!impl.acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Ids start at 1 and are stored in each recorded request, which shows whether two requests
    // came over the same connection.
    const std::uint64_t id = ++impl.connections;
    boost::system::error_code ignored;
    (void)socket.set_option(tcp::no_delay(true), ignored);
    ssl::context& tls = impl.wrong_host.load() ? impl.wrong_host_tls : impl.tls;
    // The strand keeps one session's steps from running on two threads at once. The coroutine
    // takes the stream by value and so owns it, and co_spawn does not wait for it, leaving the
    // loop free to accept the next client.
    asio::co_spawn(asio::make_strand(impl.io), session(impl, TlsStream(std::move(socket), tls), id), report);
  }
}

}  // namespace

Server::Server(State& state, const TestCa& ca, std::size_t threads) : impl_(std::make_unique<Impl>(state)) {
  Impl& impl = *impl_;
  impl.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  impl.tls.use_certificate_chain(asio::buffer(ca.cert_chain_pem()));
  impl.tls.use_private_key(asio::buffer(ca.key_pem()), ssl::context::pem);
  impl.wrong_host_tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3);
  impl.wrong_host_tls.use_certificate_chain(asio::buffer(ca.wrong_host_chain_pem()));
  impl.wrong_host_tls.use_private_key(asio::buffer(ca.wrong_host_key_pem()), ssl::context::pem);

  // Port 0 lets the system pick a free port, which is read back below; servers running side by
  // side do not collide.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  // Spawned before the threads start: run() returns at once when the io_context has no work, and
  // the pending accept is what keeps it busy.
  asio::co_spawn(impl.io, accept_loop(impl), report);

  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    impl.threads.emplace_back([&impl] { impl.io.run(); });
  }
}

Server::~Server() {
  // stop makes run() return without waiting for open sessions. The threads must be joined before
  // `impl_` goes, as they use it; the suspended sessions and their sockets are then destroyed with
  // the io_context.
  impl_->io.stop();
  for (std::thread& thread : impl_->threads) thread.join();
}

std::uint16_t Server::port() const { return impl_->port; }

std::uint64_t Server::connections() const { return impl_->connections.load(); }

// Adds up the processor time of the server's threads since they started, including handlers that
// run on them. A thread whose clock cannot be read counts as zero.
std::chrono::nanoseconds Server::cpu_time() const {
  std::chrono::nanoseconds total{0};
  for (std::thread& thread : impl_->threads) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0) {
      total += std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return total;
}

UpgradeRegistry& Server::upgrades() { return impl_->upgrades; }

// Connections accepted from now on get the other certificate; those already open are dropped at
// their next request.
void Server::present_wrong_host(bool on) { impl_->wrong_host.store(on); }

}  // namespace fake_mg
