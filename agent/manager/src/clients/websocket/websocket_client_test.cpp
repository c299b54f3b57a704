#include "manager/src/clients/websocket/websocket_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/codec/fake_random.hpp"
#include "base/log/capture.hpp"
#include "manager/src/clients/websocket/testing/fake_transport.hpp"

namespace manager::clients::websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace p = data_model::mg_payload;
using base::async::ManualClock;
using testing::FakeServer;
using testing::fake_connector;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

using base::async::testing::eventually;

class WebSocketClientTest : public ::testing::Test {
 protected:
  void start() {
    auto url = parse_server_url("wss://api.example/ws/agents/");
    ASSERT_TRUE(url);
    client_.emplace(websocket_client_new(runtime_.executor(), *url, std::string(kUuid),
                                         {.clock = clock_,
                                          .connect = fake_connector(server_, clock_),
                                          .random = base::codec::system_random()}));
  }
  // Lets the second attempt through once the refused first one sleeps.
  void accept_after_first_backoff() {
    ASSERT_TRUE(eventually([&] { return count_lines("beginning backoff for") == 1; }));
    {
      std::lock_guard lock(server_->mutex);
      server_->refuse = false;
    }
    // The back-off and the keepalive (the attempt's time limit ended with it).
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    clock_.advance(1s);  // past the first back-off (below 1 s)
  }
  void TearDown() override {
    if (client_) runtime_.block_on(client_->stop(clock_.now() + 1s));
  }

  std::vector<std::string> lines() const { return capture_.lines(); }
  std::size_t count_lines(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  base::Result<void> send(MgPayload payload) {
    return runtime_.block_on(websocket_send(client_->handle(), std::move(payload)));
  }
  // Reads `payloads` up to the next Hello; false when the channel fails
  // first. A Hello answers the keepalive once its payload is published,
  // after its "msg rx" log line.
  bool next_hello(PayloadReceiver& payloads) {
    for (;;) {
      auto got = runtime_.block_on(payloads.recv());
      if (!got) return false;
      if (std::holds_alternative<p::Hello>(*got)) return true;
    }
  }

  base::log::LogCapture capture_;
  ManualClock clock_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  base::async::Runtime runtime_{{.worker_threads = 2}};
  std::optional<WebSocketClient> client_;
};

TEST(BackoffTest, GrowsBySingleFactorUpToTheCap) {
  struct Case {
    std::chrono::nanoseconds from;
    float factor;
    std::chrono::nanoseconds low, high;
  };
  for (const auto& c : {Case{500ms, 1.1f, 549'999'000ns, 550'001'000ns}, Case{500ms, 1.9999f, 999ms, 1000ms},
                        Case{40s, 1.4f, 55'999ms, 56'001ms}, Case{40s, 1.5f, 60s, 60s}, Case{60s, 1.1f, 60s, 60s}}) {
    const auto grown = grow_backoff(c.from, c.factor);
    EXPECT_GE(grown, c.low) << c.from.count() << " x " << c.factor;
    EXPECT_LE(grown, c.high) << c.from.count() << " x " << c.factor;
  }
}

TEST(BackoffTest, FactorStaysBelowTwoEvenForTheLargestDraw) {
  base::codec::FakeRandom random;
  random.push_u32(0xFFFFFFFFu).push_u32(0);
  const float first = draw_backoff_factor(random);
  EXPECT_GE(first, 1.1f);
  EXPECT_LT(first, 2.0f);
  for (int i = 0; i < 10000; ++i) {
    const float f = draw_backoff_factor(random);
    ASSERT_GE(f, 1.1f);
    ASSERT_LT(f, 2.0f);
  }
}

TEST(BackoffTest, PrintsSecondsOrMilliseconds) {
  EXPECT_EQ(format_backoff(12500ms), "12.5s");
  EXPECT_EQ(format_backoff(721'500us), "721.5ms");
  EXPECT_EQ(format_backoff(60s), "60s");
  EXPECT_EQ(format_backoff(1s + 1ns), "1.000000001s");
  EXPECT_EQ(format_backoff(550ms), "550ms");
}

TEST(ServerUrlTest, TakesTheAddressApart) {
  auto url = parse_server_url("wss://127.0.0.1:8443/ws/agents/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->host_header, "127.0.0.1:8443");
  EXPECT_EQ(url->target, "/ws/agents/");
  auto plain = parse_server_url("wss://api.example/ws/agents/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, "443");
  EXPECT_FALSE(parse_server_url("wss://bad host/ws/agents/"));
  EXPECT_FALSE(parse_server_url("https://api.example/ws/agents/"));
}

TEST_F(WebSocketClientTest, ConnectAnnouncesAfterTheWriteHalfIsInTheSlot) {
  auto payloads = std::optional<PayloadReceiver>();
  server_->refuse = true;  // hold the first attempt back until subscribed
  start();
  payloads.emplace(client_->handle().subscribe());
  ASSERT_TRUE(eventually([&] { return server_->attempt_count() >= 1; }));
  EXPECT_EQ(send(p::Hello{}).error().message(), "Not connected!");
  ASSERT_NO_FATAL_FAILURE(accept_after_first_backoff());
  auto first = runtime_.block_on(payloads->recv());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<p::MetaConnect>(*first));
  // A send in reaction to the announcement goes to the new connection.
  ASSERT_TRUE(send(p::Promote{}));
  EXPECT_THAT(server_->sent_texts(), Contains(MatchesRegex(R"(\{"payload_id":"[A-Za-z0-9]{7}","type":"promote","data":\{"tokens":\[\]\}\})")));
  EXPECT_EQ(server_->uuids.back(), kUuid);
  EXPECT_EQ(count_lines("DEBUG manager::clients::websocket: WebSocket handshake has been successfully completed"), 1u);
  // MetaConnect cannot be written: refused before the slot is looked at.
  EXPECT_THAT(send(p::MetaConnect{}).error().message(), HasSubstr("MetaConnect"));
}

TEST_F(WebSocketClientTest, MalformedFrameIsLoggedAndTheConnectionStaysUp) {
  start();
  auto payloads = client_->handle().subscribe();
  ASSERT_TRUE(eventually([&] { return server_->attempt_count() >= 1; }));
  ASSERT_TRUE(eventually([&] { return count_lines("handshake has been successfully completed") == 1; }));
  server_->push_text(R"({"payload_id":"a","type":"Hello"})");
  server_->push_text("{}");
  server_->push(Frame{Frame::Kind::Binary, R"({"payload_id":"b","type":"promotion.status","data":{"user_ids":["u1"]}})"});
  auto got = runtime_.block_on(payloads.recv());
  ASSERT_TRUE(got);
  if (std::holds_alternative<p::MetaConnect>(*got)) got = runtime_.block_on(payloads.recv());
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<p::PromotionStatus>(*got));
  EXPECT_EQ(std::get<p::PromotionStatus>(*got).user_ids, std::vector<std::string>{"u1"});
  const auto all = capture_.without_time();
  EXPECT_THAT(all, Contains(AllOf(StartsWith(" WARN manager::clients::websocket: Error deseralizing from server unknown "
                                             "variant `Hello`, expected one of `threat`, "),
                                  HasSubstr(" at line 1 column "), EndsWith(R"(: {"payload_id":"a","type":"Hello"})"))));
  EXPECT_THAT(all, Contains(AllOf(StartsWith(" WARN manager::clients::websocket: Error deseralizing from server missing "
                                             "field `payload_id`"),
                                  EndsWith(": {}"))));
  EXPECT_EQ(server_->attempt_count(), 1u);
  EXPECT_EQ(count_lines("Websocket disconnected"), 0u);
}

TEST_F(WebSocketClientTest, KeepaliveClosesASilentConnectionAndSendsFailUntilTheNextHandshake) {
  start();
  auto payloads = client_->handle().subscribe();
  ASSERT_TRUE(eventually([&] { return count_lines("handshake has been successfully completed") == 1; }));
  // The first cycle runs at once (before or after the handshake).
  ASSERT_TRUE(eventually([&] { return count_lines("successfully sent ping") + count_lines("Error pinging") == 1; }));
  auto answer = [&] {
    server_->push_text(R"({"payload_id":"s","type":"hello"})");
    ASSERT_TRUE(next_hello(payloads));
  };
  auto next_cycle = [&] {
    const std::size_t cycles = count_lines("successfully sent ping") + count_lines("Error pinging");
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(15s);
    ASSERT_TRUE(eventually([&] { return count_lines("successfully sent ping") + count_lines("Error pinging") > cycles; }));
  };
  // Answered hellos keep the connection up.
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_NO_FATAL_FAILURE(next_cycle());
  EXPECT_THAT(server_->sent_texts().back(), MatchesRegex(R"(\{"payload_id":"[A-Za-z0-9]{7}","type":"hello"\})"));
  ASSERT_NO_FATAL_FAILURE(answer());
  ASSERT_NO_FATAL_FAILURE(next_cycle());
  EXPECT_EQ(count_lines("did not pong"), 0u);
  // No answer to that hello: the next cycle closes.
  ASSERT_NO_FATAL_FAILURE(next_cycle());
  ASSERT_TRUE(eventually([&] { return count_lines("Websocket disconnected Closed") == 1; }));
  EXPECT_EQ(count_lines(" WARN manager::clients::websocket: Closing websocket because server did not pong last ping"), 1u);
  EXPECT_GE(count_lines("DEBUG manager::clients::websocket: Error pinging websocket!"), 1u);
  {
    std::lock_guard lock(server_->mutex);
    EXPECT_EQ(server_->closes, 1);
    server_->refuse = true;
  }
  EXPECT_EQ(send(p::Hello{}).error().message(), "Not connected!");
}

// A reconnect asked for (the network's paths changed) wherever the
// connection stands, its way to the server gone: a new attempt starts at
// once, not after a back-off or a keepalive, the old connection is dropped
// without a Close frame, and the new one is announced and takes the sends.
// A connection whose way stands is kept.
TEST_F(WebSocketClientTest, AReconnectStartsANewConnectionAtOnceWhereverTheOldOneIsUnlessItsWayStands) {
  enum class Phase { Connected, BackingOff, Handshaking };
  for (const Phase phase : {Phase::Connected, Phase::BackingOff, Phase::Handshaking}) {
    SCOPED_TRACE(static_cast<int>(phase));
    server_ = std::make_shared<FakeServer>();
    server_->refuse = phase == Phase::BackingOff;
    server_->hang = phase == Phase::Handshaking;
    const std::size_t handshakes = count_lines("handshake has been successfully completed");
    start();
    auto payloads = client_->handle().subscribe();
    switch (phase) {
      case Phase::Connected:
        ASSERT_TRUE(eventually([&] { return count_lines("handshake has been successfully completed") > handshakes; }));
        break;
      case Phase::BackingOff:
        ASSERT_TRUE(eventually([&] { return count_lines("beginning backoff for") > 0; }));
        break;
      case Phase::Handshaking:
        ASSERT_TRUE(eventually([&] { return server_->attempt_count() == 1; }));
        break;
    }
    {
      std::lock_guard lock(server_->mutex);
      server_->refuse = false;
      server_->hang = false;
    }
    const auto asked_at = clock_.now();
    client_->handle().reconnect();
    ASSERT_TRUE(eventually([&] {
      return count_lines("handshake has been successfully completed") ==
             handshakes + (phase == Phase::Connected ? 2 : 1);
    }));
    auto announced = runtime_.block_on(payloads.recv());
    ASSERT_TRUE(announced);
    EXPECT_TRUE(std::holds_alternative<p::MetaConnect>(*announced));
    EXPECT_EQ(server_->attempt_count(), 2u);
    EXPECT_EQ(server_->attempts.back(), asked_at) << "the new attempt waited for the clock";
    EXPECT_TRUE(send(p::Promote{}));
    {
      std::lock_guard lock(server_->mutex);
      EXPECT_EQ(server_->closes, 0) << "a Close frame went to the old path";
    }
    runtime_.block_on(client_->stop(clock_.now() + 1s));
    client_.reset();
    capture_.clear();
  }
  // A connection whose way to the server stands is kept.
  server_ = std::make_shared<FakeServer>();
  server_->way_stands = true;
  start();
  // The attempt counts as connected once its write half is in the slot,
  // which a send going through shows; the handshake's line comes before.
  ASSERT_TRUE(eventually([&] { return send(p::Promote{}).has_value(); }));
  client_->handle().reconnect();
  ASSERT_TRUE(eventually([&] { return count_lines("the WebSocket's way to the server stands") == 1; }));
  EXPECT_EQ(server_->attempt_count(), 1u);
  EXPECT_EQ(count_lines("Websocket reconnecting"), 0u);
  EXPECT_TRUE(send(p::Promote{}));
}

// Parses the last "beginning backoff for" value.
std::chrono::nanoseconds last_backoff(const std::vector<std::string>& lines) {
  static const std::regex kLine(R"(beginning backoff for ([0-9.]+)(ms|s)\n)");
  std::chrono::nanoseconds out{};
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) {
      const double value = std::stod(m[1].str());
      out = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(value * (m[2] == "s" ? 1e9 : 1e6))));
    }
  }
  return out;
}

TEST_F(WebSocketClientTest, RefusedEndpointBacksOffUpToAMinuteAndLongConnectionsResetIt) {
  server_->refuse = true;
  start();
  // Growth by the smallest factor needs about 50 steps to reach the cap; go
  // two steps past it.
  std::vector<std::chrono::nanoseconds> gaps;
  for (std::size_t attempt = 1; gaps.size() < 2 || gaps[gaps.size() - 2] != 60s; ++attempt) {
    ASSERT_LE(attempt, 60u);
    ASSERT_TRUE(eventually([&] { return count_lines("beginning backoff for") == attempt; }));
    const auto gap = last_backoff(lines());
    gaps.push_back(gap);
    // The line comes before the sleep is armed; so does the keepalive's.
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    clock_.advance(gap);
    ASSERT_TRUE(eventually([&] { return server_->attempt_count() == attempt + 1; }));
  }
  EXPECT_GE(gaps[0], 550ms);
  EXPECT_LT(gaps[0], 1s);
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    if (gaps[i - 1] == 60s) {
      EXPECT_EQ(gaps[i], 60s);
      continue;
    }
    const double ratio = static_cast<double>(gaps[i].count()) / static_cast<double>(gaps[i - 1].count());
    // The cap may cut a step short of the smallest factor.
    EXPECT_TRUE(ratio >= 1.0999 || gaps[i] == 60s) << i << ": " << ratio;
    EXPECT_TRUE(ratio < 2.0001 || gaps[i] == 60s) << i;
    EXPECT_LE(gaps[i], 60s);
  }
  EXPECT_EQ(gaps.back(), 60s);
  EXPECT_THAT(lines(), Contains(HasSubstr(
                           " INFO manager::clients::websocket: Websocket disconnected Transport(Connection refused)")));

  // A connection of exactly 20 s does not reset the schedule; one of 25 s does.
  auto payloads = client_->handle().subscribe();
  for (const auto lasted : {20s, 25s}) {
    {
      std::lock_guard lock(server_->mutex);
      server_->refuse = false;
    }
    // Every ended attempt has logged its back-off before this one counts them.
    ASSERT_TRUE(eventually([&] { return count_lines("beginning backoff for") == server_->attempt_count(); }));
    const std::size_t before = count_lines("beginning backoff for");
    const std::size_t handshakes = count_lines("handshake has been successfully completed");
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    clock_.advance(last_backoff(lines()));
    ASSERT_TRUE(eventually([&] { return count_lines("handshake has been successfully completed") == handshakes + 1; }));
    {
      std::lock_guard lock(server_->mutex);
      server_->refuse = true;
    }
    // Answers every 5 s keep the keepalive from closing it meanwhile.
    for (auto passed = 0s; passed < lasted; passed += 5s) {
      server_->push_text(R"({"payload_id":"s","type":"hello"})");
      ASSERT_TRUE(next_hello(payloads));
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(5s);
    }
    server_->push(std::unexpected(WebSocketError::end_of_stream()));
    ASSERT_TRUE(eventually([&] { return count_lines("beginning backoff for") == before + 1; }));
    if (lasted == 20s) {
      EXPECT_EQ(last_backoff(lines()), 60s);
    } else {
      EXPECT_GE(last_backoff(lines()), 550ms);
      EXPECT_LT(last_backoff(lines()), 1s);
    }
  }
}

TEST_F(WebSocketClientTest, SlowSubscriberIsToldHowManyPayloadsItLost) {
  server_->refuse = true;  // subscribe before the announcement of the first connection
  start();
  auto payloads = client_->handle().subscribe();
  // Counts what is published: the "msg rx" line is written before it is.
  auto watch = client_->handle().subscribe();
  ASSERT_NO_FATAL_FAILURE(accept_after_first_backoff());
  ASSERT_TRUE(eventually([&] { return count_lines("handshake has been successfully completed") == 1; }));
  auto meta = runtime_.block_on(payloads.recv());
  ASSERT_TRUE(meta);
  ASSERT_TRUE(runtime_.block_on(watch.recv()));
  for (int i = 0; i < 20; ++i) {
    server_->push_text(R"({"payload_id":"x","type":"demote","data":{"user_id":")" + std::to_string(i) + R"("}})");
  }
  for (std::uint64_t published = 0; published < 20;) {
    auto seen = runtime_.block_on(watch.recv());
    ASSERT_TRUE(seen || seen.error().kind == base::async::broadcast::RecvError::Kind::Lagged);
    published += seen ? 1 : seen.error().skipped;
  }
  auto lagged = runtime_.block_on(payloads.recv());
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().skipped, 4u);
  for (int i = 4; i < 20; ++i) {
    auto next = runtime_.block_on(payloads.recv());
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<p::Demote>(*next).user_id, std::to_string(i));
  }
}

struct StopCase {
  const char* name;
  bool connected;             // else the endpoint refuses and the client backs off
  std::chrono::seconds left;  // from the stop to its deadline
};

class WebSocketClientStopTest : public WebSocketClientTest, public ::testing::WithParamInterface<StopCase> {};

// Wherever the tasks wait, the owner's stop ends both and releases the
// connection: no copy of the handle can send on it afterwards, and nothing
// connects again.
TEST_P(WebSocketClientStopTest, EndsBothTasksAndReleasesTheConnection) {
  const StopCase& c = GetParam();
  server_->refuse = !c.connected;
  start();
  const WebSocketHandle copy = client_->handle();
  if (c.connected) {
    // The write half is in the slot once a send goes through.
    ASSERT_TRUE(eventually([&] { return send(p::Hello{}).has_value(); }));
  } else {
    ASSERT_TRUE(eventually([&] { return count_lines("beginning backoff for") == 1; }));
  }
  ASSERT_EQ(client_->running(), 2u);

  runtime_.block_on(client_->stop(clock_.now() + c.left));
  EXPECT_EQ(client_->running(), 0u);
  EXPECT_EQ(runtime_.block_on(websocket_send(copy, p::Hello{})).error().message(), "Not connected!");
  if (c.connected && c.left > 0s) {
    std::lock_guard lock(server_->mutex);
    EXPECT_EQ(server_->closes, 1);
  }
  // Nothing is left to wake: a minute later no attempt has followed.
  const std::size_t attempts = server_->attempt_count();
  {
    std::lock_guard lock(server_->mutex);
    server_->refuse = false;
  }
  clock_.advance(2min);
  EXPECT_EQ(server_->attempt_count(), attempts);
  // A second stop has nothing left to do.
  runtime_.block_on(client_->stop(clock_.now()));
  EXPECT_EQ(client_->running(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSocketClientStopTest,
                         ::testing::Values(StopCase{"connected", true, 10s}, StopCase{"backing_off", false, 10s},
                                           StopCase{"connected_deadline_come", true, 0s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace manager::clients::websocket
