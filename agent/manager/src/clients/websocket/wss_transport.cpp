// The only file of the agent that speaks WebSocket (Beast is heavy to
// compile: keep it here).

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/net/resolver.hpp"
#include "base/net/socket_mark.hpp"
#include "manager/src/clients/websocket/transport.hpp"

namespace manager::clients::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using Tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Error io_error(const boost::system::error_code& ec) { return base::Error(ec.message()); }

void unwind_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The stream reports operation_aborted both for a cancelled operation and
// for one started after the close handshake ended; only the first unwinds.
base::async::Awaitable<bool> cancelled_or_closed(boost::system::error_code ec) {
  if (ec != asio::error::operation_aborted) co_return false;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
  co_return true;
}

// One connection: the stream lives on its own strand, and every operation
// of either half is started there, so that a read and a write from two
// tasks never touch the stream at the same time.
struct Connection {
  Connection(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> context)
      : tls(std::move(context)), strand(asio::make_strand(executor)), stream(strand, *tls) {}

  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream
  asio::strand<asio::any_io_executor> strand;
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
  // Where the connection goes, and the local address it was made from.
  Tcp::endpoint server;
  asio::ip::address local;
  // The last pong seen while reading and not yet read: a server sending
  // pongs without end keeps one.
  std::optional<Frame> pong;
  beast::flat_buffer buffer;
};

class Reader final : public WsReader {
 public:
  explicit Reader(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  base::async::Awaitable<ReadResult> read() override {
    co_return co_await asio::co_spawn(c_->strand, read_on_strand(c_), asio::use_awaitable);
  }

 private:
  static base::async::Awaitable<ReadResult> read_on_strand(std::shared_ptr<Connection> c) {
    if (c->pong) {
      Frame frame = std::move(*c->pong);
      c->pong.reset();
      co_return frame;
    }
    c->buffer.clear();
    auto [ec, n] = co_await c->stream.async_read(c->buffer, kTuple);
    if (ec == ws::error::closed || co_await cancelled_or_closed(ec)) co_return std::unexpected(WebSocketError::closed());
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return std::unexpected(WebSocketError::end_of_stream());
    }
    if (ec) co_return std::unexpected(WebSocketError::transport(io_error(ec)));
    Frame frame;
    frame.kind = c->stream.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
    frame.data = beast::buffers_to_string(c->buffer.data());
    co_return frame;
  }

  std::shared_ptr<Connection> c_;
};

class Writer final : public WsWriter {
 public:
  explicit Writer(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  base::async::Awaitable<base::Result<void>> send_text(std::string text) override {
    co_return co_await asio::co_spawn(c_->strand, write_on_strand(c_, std::move(text)), asio::use_awaitable);
  }

  base::async::Awaitable<void> close() override {
    co_await asio::co_spawn(c_->strand, close_on_strand(c_), asio::use_awaitable);
  }

  // A datagram socket connected to the server takes the source address of
  // the route the system would choose now (connecting it sends nothing);
  // marked as the connection's own socket is, it meets the routes those
  // packets meet, a tunnel's holds and their exemptions included.
  bool way_stands() const override {
    boost::system::error_code ec;
    asio::ip::udp::socket probe(c_->strand);
    (void)probe.open(c_->server.protocol() == Tcp::v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) (void)base::net::mark_own_socket(probe.native_handle());
    if (!ec) (void)probe.connect(asio::ip::udp::endpoint(c_->server.address(), c_->server.port()), ec);
    if (ec) return false;
    const auto local = probe.local_endpoint(ec);
    return !ec && local.address() == c_->local;
  }

 private:
  static base::async::Awaitable<base::Result<void>> write_on_strand(std::shared_ptr<Connection> c, std::string text) {
    c->stream.text(true);
    auto [ec, n] = co_await c->stream.async_write(asio::buffer(text), kTuple);
    if (co_await cancelled_or_closed(ec)) co_return base::fail("the connection is closed");
    if (ec) co_return std::unexpected(io_error(ec));
    co_return base::Result<void>{};
  }

  static base::async::Awaitable<void> close_on_strand(std::shared_ptr<Connection> c) {
    auto [ec] = co_await c->stream.async_close(ws::close_code::normal, kTuple);
    (void)co_await cancelled_or_closed(ec);
  }

  std::shared_ptr<Connection> c_;
};

base::async::Awaitable<base::Result<WsConnection, WebSocketError>> connect_on_strand(
    std::shared_ptr<Connection> c, ServerUrl url, std::string uuid, WssOptions options) {
  auto fail = [](const boost::system::error_code& ec) {
    return std::unexpected(WebSocketError::transport(io_error(ec)));
  };
  std::uint16_t port = 0;
  if (const auto [end, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
      ec != std::errc() || end != url.port.data() + url.port.size()) {
    co_return fail(asio::error::service_not_found);
  }
  // Found by the agent itself, as its sockets are marked below.
  auto found = co_await base::net::resolve_host(url.host);
  if (!found) co_return std::unexpected(WebSocketError::transport(base::Error(found.error().message())));
  // Each address in turn, on a socket marked as the agent's own before it
  // connects: it passes a tunnel's holds where the agent's may.
  auto& tcp = beast::get_lowest_layer(c->stream);
  boost::system::error_code connect_ec = asio::error::host_not_found;
  Tcp::endpoint endpoint;
  for (const auto& address : *found) {
    endpoint = Tcp::endpoint(address, port);
    boost::system::error_code ignored;
    (void)tcp.socket().close(ignored);
    (void)tcp.socket().open(endpoint.protocol(), connect_ec);
    if (connect_ec) continue;
    (void)base::net::mark_own_socket(tcp.socket().native_handle());
    std::tie(connect_ec) = co_await tcp.async_connect(endpoint, kTuple);
    unwind_if_cancelled(connect_ec);
    if (!connect_ec) break;
  }
  if (connect_ec) co_return fail(connect_ec);
  c->server = endpoint;
  boost::system::error_code local_ec;
  c->local = beast::get_lowest_layer(c->stream).socket().local_endpoint(local_ec).address();

  auto& tls_stream = c->stream.next_layer();
  tls_stream.set_verify_mode(asio::ssl::verify_peer);
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  // Server name indication is for names only, never for address literals.
  boost::system::error_code literal_error;
  (void)asio::ip::make_address(url.host, literal_error);
  if (literal_error && SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()) != 1) {
    co_return std::unexpected(WebSocketError::transport(base::Error("invalid server name")));
  }
  auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  unwind_if_cancelled(tls_ec);
  if (tls_ec) co_return fail(tls_ec);

  // The caller bounds the handshake; afterwards the keepalive decides
  // liveness, and only a close handshake has a limit of its own.
  beast::get_lowest_layer(c->stream).expires_never();
  ws::stream_base::timeout limits{};
  limits.handshake_timeout = options.close_timeout;
  limits.idle_timeout = ws::stream_base::none();
  limits.keep_alive_pings = false;
  c->stream.set_option(limits);
  c->stream.read_message_max(kMaxMessageSize);
  c->stream.set_option(ws::stream_base::decorator([uuid](ws::request_type& request) {
    request.set("X-Agent-UUID", uuid);
  }));
  std::weak_ptr<Connection> weak = c;
  c->stream.control_callback([weak](ws::frame_type kind, beast::string_view payload) {
    if (kind != ws::frame_type::pong) return;
    if (auto strong = weak.lock()) strong->pong = Frame{Frame::Kind::Pong, std::string(payload)};
  });
  auto [handshake_ec] = co_await c->stream.async_handshake(url.host_header, url.target, kTuple);
  unwind_if_cancelled(handshake_ec);
  if (handshake_ec) co_return fail(handshake_ec);
  co_return WsConnection{std::make_unique<Reader>(c), std::make_unique<Writer>(c)};
}

}  // namespace

base::Result<ServerUrl> parse_server_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return base::fail(parsed.error().message());
  ServerUrl url;
  url.text = std::string(text);
  const std::string scheme = parsed->scheme();
  if (scheme != "wss" && scheme != "ws") return base::fail("scheme must be ws or wss");
  url.tls = scheme == "wss";
  if (!parsed->has_authority() || parsed->host().empty()) return base::fail("missing host");
  url.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                   : std::string(parsed->host());
  url.port = parsed->has_port() ? std::string(parsed->port()) : std::string(url.tls ? "443" : "80");
  url.host_header = std::string(parsed->encoded_host_and_port());
  url.target = std::string(parsed->encoded_path());
  if (url.target.empty()) url.target = "/";
  if (parsed->has_query()) url.target += "?" + std::string(parsed->encoded_query());
  return url;
}

WsConnector wss_connector(WssOptions options) {
  // The trust store is read once: every reconnection shares it.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::optional<base::Error> trust_error;
  try {
    if (options.ca_file) {
      tls->load_verify_file(options.ca_file->string());
    } else {
      tls->set_default_verify_paths();
    }
  } catch (const boost::system::system_error& e) {
    trust_error = base::Error(e.code().message());
  }
  return [options, tls, trust_error](ServerUrl url,
                                     std::string uuid) -> base::async::Awaitable<base::Result<WsConnection, WebSocketError>> {
    if (!url.tls) {
      co_return std::unexpected(
          WebSocketError::other("err building request", base::Error("plain ws:// addresses are not used")));
    }
    if (trust_error) co_return std::unexpected(WebSocketError::transport(*trust_error));
    auto executor = co_await asio::this_coro::executor;
    auto c = std::make_shared<Connection>(base::async::plain_executor(executor), tls);
    co_return co_await asio::co_spawn(c->strand, connect_on_strand(c, std::move(url), std::move(uuid), options),
                                      asio::use_awaitable);
  };
}

}  // namespace manager::clients::websocket
