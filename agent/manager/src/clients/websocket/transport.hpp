#pragma once
// What the server channel needs of a WebSocket connection, kept apart from
// the library that speaks the protocol (wss_transport.cpp is the only file
// that includes it): connect with one extra header, then a read half and a
// write half that different tasks use at the same time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"

namespace manager::clients::websocket {

// Why one connection attempt ended.
class WebSocketError {
 public:
  enum class Kind {
    Transport,    // name resolution, TCP, TLS, opening handshake or a read failed
    Closed,       // the server sent a Close frame
    EndOfStream,  // the stream of frames ended
    Other,        // the request could not be built
  };

  static WebSocketError transport(base::Error cause) { return {Kind::Transport, std::move(cause)}; }
  static WebSocketError closed() { return {Kind::Closed, std::nullopt}; }
  static WebSocketError end_of_stream() { return {Kind::EndOfStream, std::nullopt}; }
  static WebSocketError other(std::string message, base::Error cause) {
    return {Kind::Other, base::Error(std::move(message), std::move(cause))};
  }

  Kind kind() const { return kind_; }
  const std::optional<base::Error>& cause() const { return cause_; }

  // "Closed", "EndOfStream", or "Transport(...)" / "Other(...)" with the
  // carried error's diagnostic form.
  std::string diagnostic() const;

 private:
  WebSocketError(Kind kind, std::optional<base::Error> cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::optional<base::Error> cause_;
};

// One data frame as read (control frames are answered by the transport).
struct Frame {
  enum class Kind { Text, Binary, Pong };
  Kind kind = Kind::Text;
  std::string data;
};

using ReadResult = base::Result<Frame, WebSocketError>;

class WsReader {
 public:
  virtual ~WsReader() = default;
  // The next data frame, or why the connection ended.
  virtual base::async::Awaitable<ReadResult> read() = 0;
};

class WsWriter {
 public:
  virtual ~WsWriter() = default;
  // Sends one text frame; fails with the transport's text.
  virtual base::async::Awaitable<base::Result<void>> send_text(std::string text) = 0;
  // Sends a Close frame; the outcome does not matter to anyone.
  virtual base::async::Awaitable<void> close() = 0;
  // Whether the system would still send to the server the way this
  // connection was made: a route to it at all, from the same local address.
  // A connection whose way is gone stays open but carries nothing. Never
  // sends anything; any thread.
  virtual bool way_stands() const = 0;
};

struct WsConnection {
  std::unique_ptr<WsReader> reader;
  std::unique_ptr<WsWriter> writer;
};

// The server's address, taken apart once.
struct ServerUrl {
  std::string text;  // as written
  bool tls = true;   // wss
  std::string host;  // without brackets
  std::string port;  // the given one, else 443 (80 for ws)
  std::string host_header;
  std::string target;  // path and query, "/" at least
};

// Fails with the URL parser's text.
base::Result<ServerUrl> parse_server_url(std::string_view text);

// Opens a connection and performs the opening handshake with
// `X-Agent-UUID: <uuid>`. Errors are `Transport`.
using WsConnector =
    std::function<base::async::Awaitable<base::Result<WsConnection, WebSocketError>>(ServerUrl url, std::string uuid)>;

// The largest message the agent reads from the server. Its largest real
// payload, a zone's peer configuration, stays well below; a larger message
// ends the connection (Transport), and the channel connects again.
inline constexpr std::size_t kMaxMessageSize = 1 << 20;

struct WssOptions {
  // Trusted in place of the system's store; the system's store honours
  // SSL_CERT_FILE and SSL_CERT_DIR.
  std::optional<std::filesystem::path> ca_file;
  // A close handshake that the server never completes ends the read after
  // this long.
  std::chrono::seconds close_timeout{30};
};

// The connector over TLS, with the system's trust and host name checks. A
// plain ws:// address is refused: the channel carries access tokens.
WsConnector wss_connector(WssOptions options = {});

}  // namespace manager::clients::websocket
