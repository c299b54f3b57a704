// The real transport against the fake service's WebSocket endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.hpp"
#include "base/net/socket_mark.hpp"
#include "manager/src/clients/websocket/transport.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/websocket.hpp"
#include "support/netns.hpp"

namespace manager::clients::websocket {
namespace {

using ::testing::HasSubstr;

class WssTransportTest : public ::testing::Test {
 protected:
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server_.port()) + "/ws/agents/"; }

  base::Result<WsConnection, WebSocketError> connect(WssOptions options) {
    auto parsed = parse_server_url(url());
    EXPECT_TRUE(parsed);
    return runtime_.block_on(wss_connector(std::move(options))(*parsed, "uuid-1"));
  }

  fake_mg::FakeMg server_;
  fake_mg::FakeWebSocket ws_{server_};
  base::async::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(WssTransportTest, HandshakeCarriesTheUuidAndFramesFlowBothWays) {
  ws_.on_connect({R"({"payload_id":"s1","type":"telemetry.blast","data":null})"});
  auto connection = connect({.ca_file = server_.ca_file()});
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  auto upgrades = server_.requests_to(fake_mg::FakeWebSocket::kPath);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("X-Agent-UUID"), "uuid-1");
  EXPECT_EQ(upgrades[0].header("Authorization"), std::nullopt);
  // Nothing changed the loopback's routes since the connection was made.
  EXPECT_TRUE(connection->writer->way_stands());

  auto first = runtime_.block_on(connection->reader->read());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Frame::Kind::Text);
  EXPECT_EQ(first->data, R"({"payload_id":"s1","type":"telemetry.blast","data":null})");

  ASSERT_TRUE(runtime_.block_on(connection->writer->send_text(R"({"payload_id":"abcdefg","type":"hello"})")));
  ASSERT_TRUE(ws_.wait_for_type("hello", 1));
  auto answer = runtime_.block_on(connection->reader->read());
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->data, HasSubstr(R"("type":"hello")"));

  // Our Close is answered by the server's: the read ends with Closed.
  runtime_.block_on(connection->writer->close());
  auto ended = runtime_.block_on(connection->reader->read());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), WebSocketError::Kind::Closed);
}

TEST_F(WssTransportTest, ServerCloseEndsTheReadWithClosed) {
  auto connection = connect({.ca_file = server_.ca_file()});
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ws_.close_all();
  auto ended = runtime_.block_on(connection->reader->read());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().diagnostic(), "Closed");
}

TEST_F(WssTransportTest, PongsWaitingToBeReadAreOne) {
  auto connection = connect({.ca_file = server_.ca_file()});
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ws_.send_pongs(10000, R"({"payload_id":"s1","type":"hello"})");
  auto first = runtime_.block_on(connection->reader->read());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Frame::Kind::Text);
  // The pongs seen while reading it: only the last is kept.
  auto pong = runtime_.block_on(connection->reader->read());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, Frame::Kind::Pong);
  EXPECT_EQ(pong->data, "9999");
  ws_.send(R"({"payload_id":"s2","type":"hello"})");
  auto next = runtime_.block_on(connection->reader->read());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Frame::Kind::Text);
  EXPECT_THAT(next->data, HasSubstr("s2"));
}

TEST_F(WssTransportTest, AMessageLargerThanTheCapEndsTheConnection) {
  auto connection = connect({.ca_file = server_.ca_file()});
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::string head = R"({"payload_id":"s1","type":"hello","pad":")";
  const auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
  ws_.send(padded(kMaxMessageSize));
  auto fits = runtime_.block_on(connection->reader->read());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->data.size(), kMaxMessageSize);

  ws_.send(padded(kMaxMessageSize + 1));
  auto refused = runtime_.block_on(connection->reader->read());
  ASSERT_FALSE(refused);
  // Beast fails the connection; what the read sees depends on how far the
  // close got.
  EXPECT_EQ(refused.error().kind(), WebSocketError::Kind::Transport) << refused.error().diagnostic();
}

TEST_F(WssTransportTest, UntrustedServerIsATransportError) {
  // The system's store does not hold the test CA.
  auto connection = connect({});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), WebSocketError::Kind::Transport);
  EXPECT_THAT(connection.error().diagnostic(), HasSubstr("certificate verify failed"));
  EXPECT_EQ(ws_.connections(), 0u);
}

// The connection's own packets carry the agent's mark and take a way that
// another program's do not (a rule refuses the service's port to unmarked
// sockets, as a tunnel's holds refuse the networks they hold while the
// agent's exemptions let its own sockets past): the way the connection
// takes still stands.
TEST(WssTransportInNamespace, TheWayCheckAsksTheWayTheConnectionsOwnPacketsTake) {
  MG_ENTER_PRIVATE_NETWORK(network);
  constexpr std::uint32_t kMark = 0x4d470077;
  fake_mg::FakeMg server;
  fake_mg::FakeWebSocket ws{server};
  base::async::Runtime runtime{{.worker_threads = 2}};
  base::net::set_own_socket_mark(kMark);
  const struct Unmark {
    ~Unmark() { base::net::set_own_socket_mark(0); }
  } unmark;
  // The local table's rule moves behind the refusal, which would never be
  // met before it for a loopback address.
  using tests::support::sh;
  sh({"ip", "rule", "add", "pref", "5", "fwmark", std::to_string(kMark), "lookup", "local"});
  sh({"ip", "rule", "add", "pref", "10", "to", "127.0.0.1", "dport", std::to_string(server.port()), "unreachable"});
  sh({"ip", "rule", "add", "pref", "100", "lookup", "local"});
  sh({"ip", "rule", "del", "pref", "0"});

  auto parsed = parse_server_url("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/agents/");
  ASSERT_TRUE(parsed);
  auto connection = runtime.block_on(wss_connector({.ca_file = server.ca_file()})(*parsed, "uuid-1"));
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  EXPECT_TRUE(connection->writer->way_stands());
}

}  // namespace
}  // namespace manager::clients::websocket
