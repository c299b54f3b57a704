#pragma once
// The agent's one WebSocket connection to the management service.
//
//   WebSocketClient client = websocket_client_new(executor, url, uuid, options);
//   auto payloads = client.subscribe();          // MetaConnect on each connect
//   auto sent = co_await websocket_send(client, payload);  // "Not connected!"
//
// Two tasks run for the life of the client. The connection task connects
// (header X-Agent-UUID), puts the write half in the socket slot, announces
// MetaConnect, reads frames and broadcasts each parsed payload (capacity 16);
// when a connection ends it waits a randomised back-off (0.5 s, times
// U[1.1, 2.0) per failure, at most 60 s, back to 0.5 s after an attempt of
// more than 20 s) and connects again. The keepalive task sends a hello every
// 15 s and closes the connection when nothing was parsed from the server
// since the previous hello.
//
// Lock order: the keepalive flag before the socket slot; nothing takes them
// the other way round. Handshakes, writes and closes have time limits, so a
// silent peer cannot hold the slot; the keepalive decides liveness.
//
// Copies share the connection. `stop` aborts both tasks (only at the very
// end of the process, or in tests).

#include <chrono>
#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/clock.hpp"
#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/websocket/transport.hpp"
#include "manager/src/data_model/mg_message.hpp"

namespace manager::clients::websocket {

using data_model::MgPayload;
using PayloadReceiver = base::async::broadcast::Receiver<MgPayload>;

inline constexpr std::size_t kPayloadCapacity = 16;
inline constexpr std::chrono::seconds kPingPeriod{15};
inline constexpr std::chrono::milliseconds kInitialBackoff{500};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kBackoffResetAfter{20};

struct WebSocketOptions {
  // Every timer of the client; must outlive it.
  base::async::Clock& clock;
  // Required: wss_connector() for the real transport.
  WsConnector connect;
  // Back-off factors and payload ids; must outlive the client.
  base::codec::RandomSource& random;
  // Limits that keep a silent peer from freezing the channel.
  std::chrono::seconds handshake_timeout{30};
  std::chrono::seconds write_timeout{30};
};

namespace detail {
struct ClientState;
}

class WebSocketClient {
 public:
  explicit WebSocketClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

  // A receiver of every payload broadcast from now on.
  PayloadReceiver subscribe() const;
  // How many receivers exist: lets a test hold the first connection back
  // until its subscriber can hear the announcement.
  std::size_t subscriber_count() const;
  // Aborts the connection and keepalive tasks.
  void stop() const;

  detail::ClientState& state() const { return *state_; }

 private:
  std::shared_ptr<detail::ClientState> state_;
};

// Starts both tasks at once on `executor`.
WebSocketClient websocket_client_new(const base::async::Executor& executor, ServerUrl url, std::string uuid,
                                     WebSocketOptions options);

// Wraps `payload` in a message with a fresh id and sends it as one text
// frame. Fails with the JSON writer's text (MetaConnect), "Not connected!"
// while the slot is empty, or the transport's text. Never queued or retried.
base::async::Awaitable<base::Result<void>> websocket_send(WebSocketClient client, MgPayload payload);

// Back-off arithmetic, in single precision as the schedule is defined.
// A factor in [1.1, 2.0).
float draw_backoff_factor(base::codec::RandomSource& random);
// `backoff` times `factor`, at most 60 s.
std::chrono::nanoseconds grow_backoff(std::chrono::nanoseconds backoff, float factor);
// "12.5s" from one second up, else "721.5ms".
std::string format_backoff(std::chrono::nanoseconds backoff);

}  // namespace manager::clients::websocket
