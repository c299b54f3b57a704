#pragma once
// Test support: a transport whose server side is the test. It records what
// the client sent and lets the test feed frames or end the connection.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "manager/src/clients/websocket/transport.hpp"

namespace manager::clients::websocket::testing {

using base::async::ManualClock;

// A server on the other side of a fake transport: it records what the
// client sent and lets the test feed frames or end the connection.
struct FakeServer {
  std::mutex mutex;
  bool refuse = false;
  // Attempts never complete their handshake (until the client gives up).
  bool hang = false;
  // What every connection's `way_stands` answers.
  bool way_stands = false;
  std::vector<base::async::mpsc::Sender<int>> hanging;
  std::vector<std::string> uuids;
  std::vector<ManualClock::Instant> attempts;
  std::vector<std::string> sent;
  int closes = 0;
  // Counts handshakes; a write half knows which connection it belongs to.
  int connection = 0;
  std::optional<base::async::mpsc::Sender<ReadResult>> frames;

  void push(ReadResult result) {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(frames);
    ASSERT_TRUE(frames->try_send(std::move(result)));
  }
  void push_text(std::string text) { push(Frame{Frame::Kind::Text, std::move(text)}); }
  std::size_t attempt_count() {
    std::lock_guard lock(mutex);
    return attempts.size();
  }
  std::vector<std::string> sent_texts() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

class FakeReader final : public WsReader {
 public:
  explicit FakeReader(base::async::mpsc::Receiver<ReadResult> rx) : rx_(std::move(rx)) {}
  base::async::Awaitable<ReadResult> read() override {
    auto next = co_await rx_.recv();
    if (!next) co_return std::unexpected(WebSocketError::end_of_stream());
    co_return std::move(*next);
  }

 private:
  base::async::mpsc::Receiver<ReadResult> rx_;
};

class FakeWriter final : public WsWriter {
 public:
  FakeWriter(std::shared_ptr<FakeServer> server, int connection)
      : server_(std::move(server)), connection_(connection) {}
  base::async::Awaitable<base::Result<void>> send_text(std::string text) override {
    std::lock_guard lock(server_->mutex);
    server_->sent.push_back(std::move(text));
    co_return base::Result<void>{};
  }
  base::async::Awaitable<void> close() override {
    std::lock_guard lock(server_->mutex);
    ++server_->closes;
    // The server answers the Close frame, on this connection only: the
    // client may close a stale write half while a newer connection is up.
    if (server_->frames && server_->connection == connection_) {
      (void)server_->frames->try_send(std::unexpected(WebSocketError::closed()));
    }
    co_return;
  }
  bool way_stands() const override {
    std::lock_guard lock(server_->mutex);
    return server_->way_stands;
  }

 private:
  std::shared_ptr<FakeServer> server_;
  int connection_;
};

inline WsConnector fake_connector(std::shared_ptr<FakeServer> server, ManualClock& clock) {
  return [server, &clock](ServerUrl, std::string uuid) -> base::async::Awaitable<base::Result<WsConnection, WebSocketError>> {
    std::optional<base::async::mpsc::Receiver<int>> never;
    {
      std::lock_guard lock(server->mutex);
      server->uuids.push_back(uuid);
      server->attempts.push_back(clock.now());
      if (server->refuse) co_return std::unexpected(WebSocketError::transport(base::Error("Connection refused")));
      if (server->hang) {
        auto [tx, rx] = base::async::mpsc::channel<int>(1);
        server->hanging.push_back(std::move(tx));
        never.emplace(std::move(rx));
      }
    }
    if (never) (void)co_await never->recv();
    std::lock_guard lock(server->mutex);
    auto [tx, rx] = base::async::mpsc::channel<ReadResult>(64);
    server->frames.emplace(std::move(tx));
    ++server->connection;
    co_return WsConnection{std::make_unique<FakeReader>(std::move(rx)),
                           std::make_unique<FakeWriter>(server, server->connection)};
  };
}

}  // namespace manager::clients::websocket::testing
