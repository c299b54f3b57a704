// The WebSocket endpoint of the fake service (Beast: keep it in this file).

#include "support/fake_mg/websocket.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_mg/upgrade.hpp"

namespace fake_mg {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the test wants sent on one connection, woken through its timer.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::deque<std::string> texts;  // server thread only
  std::size_t pongs = 0;           // unsolicited pongs to send first
  bool close = false;
};

std::string promotion_status(std::string_view promote, const std::optional<std::vector<std::string>>& users) {
  static const std::regex kTokens(R"re("tokens":\[([^\]]*)\])re");
  std::vector<std::string> named;
  if (users) {
    named = *users;
  } else {
    std::match_results<std::string_view::const_iterator> match;
    std::size_t tokens = 0;
    if (std::regex_search(promote.begin(), promote.end(), match, kTokens) && match[1].length() > 0) {
      const std::string list = match[1].str();
      tokens = 1;
      for (std::size_t at = list.find("\",\""); at != std::string::npos; at = list.find("\",\"", at + 1)) ++tokens;
    }
    for (std::size_t i = 0; i < tokens; ++i) named.push_back("user-" + std::to_string(i + 1));
  }
  std::string ids;
  for (const auto& id : named) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
  return R"({"payload_id":"Srv0001","type":"promotion.status","data":{"user_ids":[)" + ids + "]}}";
}

}  // namespace

struct FakeWebSocket::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> on_connect;
  bool answer_hello = true;
  bool answer_promote = true;
  std::optional<std::vector<std::string>> promotion_users;
  std::vector<std::string> received;
  std::size_t connections = 0;
  std::vector<std::weak_ptr<Outbox>> open;

  // Runs `act` on the server thread for every open connection.
  template <class Act>
  void each_open(Act act) {
    std::lock_guard lock(mutex);
    for (auto& weak : open) {
      if (auto box = weak.lock()) {
        asio::post(box->wake.get_executor(), [box, act] {
          act(*box);
          box->wake.cancel();
        });
      }
    }
  }
};

namespace {

using Shared = FakeWebSocket::Shared;
using Socket = ws::stream<TlsStream&>;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the serving coroutine owns the socket and awaits both loops
asio::awaitable<void> write_loop(Socket& socket, std::shared_ptr<Outbox> box) {
  for (;;) {
    for (std::size_t i = 0; box->pongs > 0; ++i) {
      --box->pongs;
      auto [ec] = co_await socket.async_pong(ws::ping_data(std::to_string(i)), kTuple);
      if (ec) co_return;
    }
    while (!box->texts.empty()) {
      std::string text = std::move(box->texts.front());
      box->texts.pop_front();
      socket.text(true);
      auto [ec, n] = co_await socket.async_write(asio::buffer(text), kTuple);
      if (ec) co_return;
    }
    if (box->close) {
      box->close = false;
      auto [ec] = co_await socket.async_close(ws::close_code::normal, kTuple);
      if (ec) co_return;
    }
    box->wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await box->wake.async_wait(kTuple);
    (void)ec;  // cancelled: something to do
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the serving coroutine owns the socket and awaits both loops
asio::awaitable<void> read_loop(Socket& socket, std::shared_ptr<Shared> shared, std::shared_ptr<Outbox> box) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await socket.async_read(buffer, kTuple);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    const std::string type = frame_type(text);
    {
      std::lock_guard lock(shared->mutex);
      shared->received.push_back(text);
      if (type == "hello" && shared->answer_hello) {
        box->texts.push_back(R"({"payload_id":"Srv0000","type":"hello"})");
      }
      if (type == "promote" && shared->answer_promote) box->texts.push_back(promotion_status(text, shared->promotion_users));
    }
    shared->changed.notify_all();
    box->wake.cancel();
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the upgrade's caller, which owns the stream
asio::awaitable<void> serve(std::shared_ptr<Shared> shared, TlsStream& stream, UpgradeRequest request) {
  Socket socket(stream);
  auto [ec] = co_await socket.async_accept(request, kTuple);
  if (ec) co_return;
  auto box = std::make_shared<Outbox>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(shared->mutex);
    ++shared->connections;
    shared->open.push_back(box);
    for (const auto& text : shared->on_connect) box->texts.push_back(text);
  }
  shared->changed.notify_all();
  co_await (read_loop(socket, shared, box) || write_loop(socket, box));
}

}  // namespace

std::string frame_type(std::string_view text) {
  static const std::regex kType(R"re("type"\s*:\s*"([^"]*)")re");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, kType)) return {};
  return match[1].str();
}

FakeWebSocket::FakeWebSocket(FakeMg& server) : shared_(std::make_shared<Shared>()) {
  server.upgrades().add(std::string(kPath), [shared = shared_](TlsStream& stream, UpgradeRequest request) {
    return serve(shared, stream, std::move(request));
  });
}

FakeWebSocket::~FakeWebSocket() = default;

void FakeWebSocket::on_connect(std::vector<std::string> frames) {
  std::lock_guard lock(shared_->mutex);
  shared_->on_connect = std::move(frames);
}

void FakeWebSocket::answer_hello(bool answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->answer_hello = answer;
}

void FakeWebSocket::answer_promote(bool answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->answer_promote = answer;
}

void FakeWebSocket::promotion_users(std::optional<std::vector<std::string>> user_ids) {
  std::lock_guard lock(shared_->mutex);
  shared_->promotion_users = std::move(user_ids);
}

void FakeWebSocket::send(std::string text) {
  shared_->each_open([text](Outbox& box) { box.texts.push_back(text); });
}

void FakeWebSocket::send_pongs(std::size_t count, std::string then) {
  shared_->each_open([count, then](Outbox& box) {
    box.pongs += count;
    box.texts.push_back(then);
  });
}

void FakeWebSocket::close_all() {
  shared_->each_open([](Outbox& box) { box.close = true; });
}

std::vector<std::string> FakeWebSocket::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

std::vector<std::string> FakeWebSocket::received_of_type(std::string_view type) const {
  std::vector<std::string> out;
  for (auto& text : received()) {
    if (frame_type(text) == type) out.push_back(std::move(text));
  }
  return out;
}

bool FakeWebSocket::wait_for_type(std::string_view type, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] {
    std::size_t count = 0;
    for (const auto& text : shared_->received) count += frame_type(text) == type ? 1 : 0;
    return count >= n;
  });
}

std::size_t FakeWebSocket::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

bool FakeWebSocket::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->connections >= n; });
}

}  // namespace fake_mg
