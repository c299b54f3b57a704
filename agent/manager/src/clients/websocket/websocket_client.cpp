#include "manager/src/clients/websocket/websocket_client.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/async/mpsc.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/utf.hpp"
#include "base/log/log.hpp"

namespace manager::clients::websocket {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::websocket";

using base::async::Clock;
using base::async::Mutex;

}  // namespace

namespace detail {

// What the connection task waits for: a reconnect asked for, or the end of
// one of its attempts (by number).
struct Reconnect {};
struct AttemptEnded {
  std::uint64_t attempt = 0;
  WebSocketError error;
};
using ConnectionSignal = std::variant<Reconnect, AttemptEnded>;
// Room for an attempt's end beside reconnects asked for meanwhile; a
// reconnect that finds no room finds one already waiting.
inline constexpr std::size_t kSignalCapacity = 4;

// What the tasks and every copy of the client share.
struct ClientState {
  ClientState(const base::async::Executor& executor, base::async::broadcast::Sender<MgPayload> tx, Clock& clock,
              base::codec::RandomSource& random, WebSocketOptions options)
      : payload_tx(std::move(tx)), clock(&clock), random(&random), options(std::move(options)), attempts(executor) {
    auto [sender, receiver] = base::async::mpsc::channel<ConnectionSignal>(kSignalCapacity);
    signal_tx = std::move(sender);
    signal_rx.emplace(std::move(receiver));
  }

  // The write half of the latest connection whose handshake succeeded, until
  // the next one replaces it or the keepalive empties it.
  Mutex<std::unique_ptr<WsWriter>> socket;
  base::async::broadcast::Sender<MgPayload> payload_tx;
  // True once a keepalive cycle ran since the last handshake and the last
  // parsed message. Taken before `socket`, never after it.
  Mutex<bool> awaiting_pong{false};
  Clock* clock;
  base::codec::RandomSource* random;
  std::mutex random_mutex;  // the source is not thread-safe
  WebSocketOptions options;
  std::optional<base::async::mpsc::Sender<ConnectionSignal>> signal_tx;
  // The connection task's own.
  std::optional<base::async::mpsc::Receiver<ConnectionSignal>> signal_rx;
  // The attempt under way, a task of its own so that a reconnect ends it at
  // whatever wait it is in (connecting, the handshake, a read). The
  // connection task's, and the stop's once that task has unwound.
  base::async::TaskSet attempts;
  // The number of the last attempt whose write half went into the slot.
  std::atomic<std::uint64_t> connected_attempt{0};

  std::string payload_id() {
    std::lock_guard lock(random_mutex);
    return data_model::new_payload_id(*random);
  }
  float backoff_factor() {
    std::lock_guard lock(random_mutex);
    return draw_backoff_factor(*random);
  }
};

}  // namespace detail

namespace {

// The steps below take the state by reference: it lives as long as a shared
// pointer to it, and whoever awaits a step holds one for the whole wait (the
// connection and keepalive tasks, and websocket_send through its handle).

using detail::AttemptEnded;
using detail::ClientState;
using detail::ConnectionSignal;
using detail::Reconnect;

// Sends `text` on the slot's writer within the write limit. The caller holds
// the slot's lock.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the state and the slot's lock while it awaits this
base::async::Awaitable<base::Result<void>> write_locked(ClientState& s, std::unique_ptr<WsWriter>& slot,
                                                       std::string text) {
  if (!slot) co_return base::fail("Not connected!");
  auto sent = co_await base::async::timeout(*s.clock, s.options.write_timeout, slot->send_text(std::move(text)));
  if (!sent) co_return base::fail("timed out writing to the server");
  co_return std::move(*sent);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by a holder of the state
base::async::Awaitable<base::Result<void>> send_payload(ClientState& s, MgPayload payload) {
  const data_model::MgMessage message{.payload_id = s.payload_id(), .payload = std::move(payload)};
  auto text = data_model::serialize_mg_message(message);
  if (!text) co_return std::unexpected(base::Error::from(text.error()));
  auto slot = co_await s.socket.lock();
  co_return co_await write_locked(s, *slot, std::move(*text));
}

// A header value may hold no control character other than TAB.
bool is_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The frame's data as one message; a parsed payload clears the keepalive
// flag and is broadcast while the flag is held, so that it waits for a
// keepalive cycle in progress.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_attempt holds both and awaits this at once
base::async::Awaitable<void> take_frame(ClientState& s, const Frame& frame) {
  MG_TRACE("msg rx: {}({})", frame.kind == Frame::Kind::Text ? "Text" : frame.kind == Frame::Kind::Binary ? "Binary" : "Pong",
           base::codec::utf8_lossy(frame.data));
  auto message = data_model::deserialize_mg_message(frame.data);
  if (!message) {
    MG_WARN("Error deseralizing from server {}: {}", message.error().message(), base::codec::utf8_lossy(frame.data));
    co_return;
  }
  auto pong = co_await s.awaiting_pong.lock();
  *pong = false;
  (void)s.payload_tx.send(std::move(message->payload));
}

// One attempt: connect, announce, read until the connection ends.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): attempt_task holds all three and awaits this at once
base::async::Awaitable<WebSocketError> run_attempt(ClientState& s, const ServerUrl& url, const std::string& uuid,
                                                   std::uint64_t attempt) {
  if (!is_header_value(uuid)) {
    co_return WebSocketError::other("err building header", base::Error("invalid HTTP header value"));
  }
  auto connected = co_await base::async::timeout(*s.clock, s.options.handshake_timeout, s.options.connect(url, uuid));
  if (!connected) co_return WebSocketError::transport(base::Error("timed out connecting to the server"));
  if (!*connected) co_return std::move(connected->error());
  WsConnection connection = std::move(**connected);
  MG_DEBUG("WebSocket handshake has been successfully completed");
  {
    // The flag is held across the swap (flag before slot, as everywhere):
    // a keepalive cycle in between would mark the new connection as owing
    // an answer to a hello it never got, and close it at the next cycle.
    auto pong = co_await s.awaiting_pong.lock();
    *pong = false;
    auto slot = co_await s.socket.lock();
    *slot = std::move(connection.writer);
    s.connected_attempt.store(attempt);
  }
  (void)s.payload_tx.send(data_model::mg_payload::MetaConnect{});
  for (;;) {
    auto frame = co_await connection.reader->read();
    if (!frame) co_return std::move(frame.error());
    co_await take_frame(s, *frame);
  }
}

// One attempt, whose end is told to the connection task; an aborted one
// tells nothing.
base::async::Awaitable<void> attempt_task(std::shared_ptr<ClientState> state, ServerUrl url, std::string uuid,
                                          std::uint64_t attempt) {
  WebSocketError ended = co_await run_attempt(*state, url, uuid, attempt);
  ConnectionSignal signal = AttemptEnded{.attempt = attempt, .error = std::move(ended)};
  (void)co_await state->signal_tx->send(std::move(signal));
}

// Whether `attempt` is connected and its connection still goes the way the
// system would send now: then a change of the network's paths leaves it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection task holds the state and awaits this at once
base::async::Awaitable<bool> way_stands(ClientState& s, std::uint64_t attempt) {
  if (s.connected_attempt.load() != attempt) co_return false;
  auto slot = co_await s.socket.lock();
  co_return *slot && (*slot)->way_stands();
}

// Ends the attempt under way, and the connection it made, without a Close
// frame: its path is gone, and a Close would only wait out its limit.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the connection task holds the state and awaits this at once
base::async::Awaitable<void> abandon_attempt(ClientState& s) {
  s.attempts.abort_all();
  co_await s.attempts.join_all();
  auto pong = co_await s.awaiting_pong.lock();
  *pong = false;
  auto slot = co_await s.socket.lock();
  slot->reset();
}

base::async::Awaitable<void> connection_task(std::shared_ptr<ClientState> state, ServerUrl url, std::string uuid) {
  ClientState& s = *state;
  auto& signals = *s.signal_rx;
  std::chrono::nanoseconds backoff = kInitialBackoff;
  std::uint64_t attempt = 0;
  for (;;) {
    MG_DEBUG("Starting connection attempt to {}", url.text);
    const Clock::Instant start = s.clock->now();
    s.attempts.spawn("websocket attempt", attempt_task(state, url, uuid, ++attempt));
    std::optional<WebSocketError> ended;
    bool reconnect = false;
    while (!ended && !reconnect) {
      auto signal = co_await signals.recv();
      if (!signal) co_return;
      if (std::holds_alternative<Reconnect>(*signal)) {
        reconnect = !co_await way_stands(s, attempt);
        if (!reconnect) MG_DEBUG("The network's paths changed; the WebSocket's way to the server stands");
      } else if (auto& end = std::get<AttemptEnded>(*signal); end.attempt == attempt) {
        ended = std::move(end.error);
      }
    }
    if (reconnect) {
      MG_INFO("Websocket reconnecting: the network's paths changed");
      co_await abandon_attempt(s);
      backoff = kInitialBackoff;
      continue;
    }
    if (s.clock->now() - start > kBackoffResetAfter) backoff = kInitialBackoff;
    MG_INFO("Websocket disconnected {}", ended->diagnostic());
    backoff = grow_backoff(backoff, s.backoff_factor());
    MG_DEBUG("beginning backoff for {}", format_backoff(backoff));
    // A reconnect asked for meanwhile ends the back-off: the new path may
    // be the one that works.
    const Clock::Instant until = s.clock->now() + backoff;
    for (Clock::Instant now = s.clock->now(); now < until; now = s.clock->now()) {
      auto signal = co_await base::async::timeout(*s.clock, until - now, signals.recv());
      if (!signal) break;
      if (!*signal) co_return;
      if (std::holds_alternative<Reconnect>(**signal)) {
        backoff = kInitialBackoff;
        break;
      }
    }
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ping_task holds the state and awaits this at once
base::async::Awaitable<void> ping_cycle(ClientState& s) {
  auto pong = co_await s.awaiting_pong.lock();
  if (*pong) {
    // Released before the hello below takes the slot again.
    auto slot = co_await s.socket.lock();
    if (*slot) {
      MG_WARN("Closing websocket because server did not pong last ping");
      // A peer that never takes the Close frame must not hold the slot.
      (void)co_await base::async::timeout(*s.clock, s.options.write_timeout, (*slot)->close());
      slot->reset();
    }
  }
  auto sent = co_await send_payload(s, data_model::mg_payload::Hello{});
  if (!sent) {
    MG_DEBUG("Error pinging websocket!");
  } else {
    MG_TRACE("successfully sent ping");
  }
  *pong = true;
}

base::async::Awaitable<void> ping_task(std::shared_ptr<ClientState> state) {
  for (;;) {
    co_await ping_cycle(*state);
    co_await base::async::sleep(*state->clock, kPingPeriod);
  }
}

}  // namespace

std::string WebSocketError::diagnostic() const {
  switch (kind_) {
    case Kind::Transport:
      return "Transport(" + cause_->diagnostic() + ")";
    case Kind::Closed:
      return "Closed";
    case Kind::EndOfStream:
      return "EndOfStream";
    case Kind::Other:
      break;
  }
  return "Other(" + cause_->diagnostic() + ")";
}

PayloadReceiver WebSocketHandle::subscribe() const { return state_->payload_tx.subscribe(); }

void WebSocketHandle::reconnect() const { (void)state_->signal_tx->try_send(ConnectionSignal{Reconnect{}}); }

std::size_t WebSocketHandle::subscriber_count() const { return state_->payload_tx.receiver_count(); }

base::async::Awaitable<void> WebSocketClient::stop(base::async::Deadline deadline) {
  if (stopped_) co_return;
  stopped_ = true;
  co_await tasks_.abort();
  ClientState& s = handle_.state();
  // The connection task left its attempt behind as it unwound.
  s.attempts.abort_all();
  co_await s.attempts.join_all();
  // A send through a handle may hold the slot for up to its write limit.
  std::optional<base::async::MutexGuard<std::unique_ptr<WsWriter>>> slot = s.socket.try_lock();
  if (!slot) {
    auto locked = co_await base::async::timeout(*s.clock, deadline - s.clock->now(), s.socket.lock());
    if (!locked) co_return;
    slot.emplace(std::move(*locked));
  }
  std::unique_ptr<WsWriter>& writer = **slot;
  if (!writer) co_return;
  const auto left = std::min<Clock::Duration>(s.options.write_timeout, deadline - s.clock->now());
  (void)co_await base::async::timeout(*s.clock, left, writer->close());
  writer.reset();
}

WebSocketClient websocket_client_new(const base::async::Executor& executor, ServerUrl url, std::string uuid,
                                     WebSocketOptions options) {
  // Receivers exist only through `subscribe`.
  auto [tx, unused] = base::async::broadcast::channel<MgPayload>(kPayloadCapacity);
  { auto dropped = std::move(unused); }
  Clock& clock = options.clock;
  base::codec::RandomSource& random = options.random;
  auto state = std::make_shared<ClientState>(executor, std::move(tx), clock, random, std::move(options));
  base::async::ComponentTasks tasks(executor, clock, "websocket");
  tasks.spawn("websocket connection", connection_task(state, std::move(url), std::move(uuid)));
  tasks.spawn("websocket keepalive", ping_task(state));
  return WebSocketClient(std::move(tasks), WebSocketHandle(std::move(state)));
}

base::async::Awaitable<base::Result<void>> websocket_send(WebSocketHandle client, MgPayload payload) {
  co_return co_await send_payload(client.state(), std::move(payload));
}

float draw_backoff_factor(base::codec::RandomSource& random) {
  for (;;) {
    // 24 random bits: every float in [0, 1) of that spacing equally likely.
    const float unit = static_cast<float>(random.next_u32() >> 8) * 0x1p-24f;
    const float factor = 1.1f + 0.9f * unit;
    if (factor < 2.0f) return factor;
  }
}

std::chrono::nanoseconds grow_backoff(std::chrono::nanoseconds backoff, float factor) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(backoff);
  const float seconds =
      static_cast<float>(whole.count()) + static_cast<float>((backoff - whole).count()) / 1000000000.0f;
  const float product = factor * seconds;
  const double nanos = std::round(static_cast<double>(product) * 1e9);
  if (!(nanos < static_cast<double>(std::chrono::nanoseconds(kMaxBackoff).count()))) return kMaxBackoff;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::string format_backoff(std::chrono::nanoseconds backoff) {
  const std::int64_t ns = backoff.count();
  std::int64_t whole = 0;
  std::int64_t fraction = 0;
  int digits = 0;
  const char* unit = "s";
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000;
    fraction = ns % 1'000'000'000;
    digits = 9;
  } else {
    whole = ns / 1'000'000;
    fraction = ns % 1'000'000;
    digits = 6;
    unit = "ms";
  }
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string part = fmt::format("{:0{}}", fraction, digits);
    while (!part.empty() && part.back() == '0') part.pop_back();
    text += "." + part;
  }
  return text + unit;
}

}  // namespace manager::clients::websocket
