#pragma once
// The agent's one WebSocket connection to the management service.
//
//   WebSocketClient client = websocket_client_new(executor, url, uuid, options);
//   WebSocketHandle handle = client.handle();
//   auto payloads = handle.subscribe();          // MetaConnect on each connect
//   auto sent = co_await websocket_send(handle, payload);  // "Not connected!"
//   co_await client.stop(deadline);
//
// Two tasks run for the life of the client. The connection task connects
// (header X-Agent-UUID; each attempt a task of its own, which a reconnect
// ends wherever it is), puts the write half in the socket slot, announces
// MetaConnect, reads frames and broadcasts each parsed payload (capacity 16);
// when a connection ends it waits a randomised back-off (0.5 s, times
// U[1.1, 2.0) per failure, at most 60 s, back to 0.5 s after an attempt of
// more than 20 s) and connects again; `reconnect` connects again at once
// when the connection's way is gone.
// The keepalive task sends a hello every 15 s and closes the connection
// when nothing was parsed from the server since the previous hello.
//
// Lock order: the keepalive flag before the socket slot; nothing takes them
// the other way round. Handshakes, writes and closes have time limits, so a
// silent peer cannot hold the slot; the keepalive decides liveness.
//
// The client is a component (base/async/component.hpp): `WebSocketClient`
// owns both tasks; `WebSocketHandle` copies share the connection and own no
// task.

#include <chrono>
#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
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
  base::async::ClockRef clock;
  // wss_connector() for the real transport.
  base::Required<WsConnector> connect;
  // Back-off factors and payload ids; must outlive the client.
  base::Ref<base::codec::RandomSource> random;
  // Limits that keep a silent peer from freezing the channel.
  std::chrono::seconds handshake_timeout{30};
  std::chrono::seconds write_timeout{30};
};

namespace detail {
struct ClientState;
}

// The handle: copyable, shares the connection, owns no task.
class WebSocketHandle {
 public:
  explicit WebSocketHandle(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

  // A receiver of every payload broadcast from now on.
  PayloadReceiver subscribe() const;
  // How many receivers exist: lets a test hold the first connection back
  // until its subscriber can hear the announcement.
  std::size_t subscriber_count() const;

  // The network's paths changed: the connection (or the attempt under way)
  // may be bound to one that is gone. A connection whose way to the server
  // stands (`WsWriter::way_stands`) is kept; otherwise it, or the attempt,
  // is ended without a Close frame and a new one started at once; a
  // back-off under way ends too. Never waits.
  void reconnect() const;

  detail::ClientState& state() const { return *state_; }

 private:
  std::shared_ptr<detail::ClientState> state_;
};

// The owner of the connection and keepalive tasks. Move-only.
class WebSocketClient {
 public:
  WebSocketClient(base::async::ComponentTasks tasks, WebSocketHandle handle)
      : tasks_(std::move(tasks)), handle_(std::move(handle)) {}
  WebSocketClient(WebSocketClient&&) noexcept = default;
  WebSocketClient& operator=(WebSocketClient&&) noexcept = default;

  const WebSocketHandle& handle() const { return handle_; }

  // The tasks take no command (a read may wait for ever): aborts both at
  // their current wait and waits until they have unwound, then closes the
  // connection left in the socket slot (a Close frame within the write
  // limit, not past `deadline`), so that every handle's send fails with
  // "Not connected!" from then on. A second call returns at once.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

  // Number of the client's tasks that have not ended.
  std::size_t running() const { return tasks_.running(); }

 private:
  base::async::ComponentTasks tasks_;
  WebSocketHandle handle_;
  bool stopped_ = false;
};

// Starts both tasks at once on `executor`.
WebSocketClient websocket_client_new(const base::async::Executor& executor, ServerUrl url, std::string uuid,
                                     WebSocketOptions options);

// Wraps `payload` in a message with a fresh id and sends it as one text
// frame. Fails with the JSON writer's text (MetaConnect), "Not connected!"
// while the slot is empty, or the transport's text. Never queued or retried.
base::async::Awaitable<base::Result<void>> websocket_send(WebSocketHandle client, MgPayload payload);

// Back-off arithmetic, in single precision as the schedule is defined.
// A factor in [1.1, 2.0).
float draw_backoff_factor(base::codec::RandomSource& random);
// `backoff` times `factor`, at most 60 s.
std::chrono::nanoseconds grow_backoff(std::chrono::nanoseconds backoff, float factor);
// "12.5s" from one second up, else "721.5ms".
std::string format_backoff(std::chrono::nanoseconds backoff);

}  // namespace manager::clients::websocket
