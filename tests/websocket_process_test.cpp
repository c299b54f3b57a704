// The server channel of the running agent against the fake service's
// WebSocket endpoint (wss on the test CA, trusted through SSL_CERT_FILE):
// the connection with the device uuid, the promotion, a server-requested
// ICMP probe reported to the telemetry sink, and a malformed frame that
// leaves the connection up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/fake_mg/telemetry_sink.hpp"
#include "support/fake_mg/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kService = tests::support::kAgentService;

// The members are built in declaration order, so the service, its WebSocket endpoint and the sink
// exist before SetUp runs. SetUp then starts the manager, installs the agent with a configuration
// naming the service's port and the sink's URL, and starts it; each test begins by waiting for the
// agent's first promotion.
class WebSocketProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the agent starts, so it is in place for the first promotion; the single id
    // matches the "1 users" that the first test looks for.
    ws_.promotion_users(std::vector<std::string>{server_.account().user_id});
    // A fatal failure inside a helper only returns from that helper; the wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(
        harness_.start_manager(tests::support::clean_environment().set("SSL_CERT_FILE", server_.ca_file().string())));
    const std::string toml = "log_filter = \"Debug\"\n"
                             "api = \"127.0.0.1:" + std::to_string(server_.port()) + "\"\n"
                             "telemetry_endpoint = \"" + sink_.url() + "\"\n";
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(MARROWGATE_SERVICE, toml));
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  }

  // Waits until a log line holds `text` `n` times.
  bool wait_for_log(const std::string& text, std::size_t n = 1) const {
    // Rereads the log on each poll and counts matching lines, not occurrences: a line holding the
    // text twice counts once. False when the 20 s run out.
    return tests::support::wait_until(
        [&] {
          const auto lines = harness_.log_lines();
          return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                   return line.find(text) != std::string::npos;
                 })) >= n;
        },
        20s);
  }

  // Empty when there is no start line or it does not parse, so the caller's comparison fails
  // instead of reading an absent value.
  std::string device_uuid() const {
    const auto lines = harness_.start_lines();
    const auto start = lines.empty() ? std::nullopt : tests::support::parse_start_line(lines.front());
    return start ? start->uuid : std::string();
  }

  fake_mg::FakeMg server_;
  fake_mg::FakeWebSocket ws_{server_};
  fake_mg::TelemetrySink sink_{server_};
  // Last, so that the agent ends before the service it talks to.
  tests::support::AgentHarness harness_{"mg-websocket", MG_SCM};
};

TEST_F(WebSocketProcessTest, ConnectsWithTheDeviceUuidAndPromotes) {
  // A promotion can only arrive over an open connection, so the upgrade request is already
  // recorded when it is read below.
  ASSERT_TRUE(ws_.wait_for_type("promote", 1));
  const auto upgrades = server_.requests_to(fake_mg::FakeWebSocket::kPath);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("X-Agent-UUID"), device_uuid());
  EXPECT_EQ(upgrades[0].header("Authorization"), std::nullopt);
  const auto received = ws_.received();
  ASSERT_FALSE(received.empty());
  // No tenancy is logged in: the promotion carries no token.
  EXPECT_THAT(received[0], MatchesRegex(R"(\{"payload_id":"[A-Za-z0-9]{7}","type":"promote","data":\{"tokens":\[\]\}\})"));
  ASSERT_TRUE(wait_for_log(" INFO manager::adapters::websocket: Server confirmed promotion for 1 users"));

  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  EXPECT_THAT(harness_.manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));
}

TEST_F(WebSocketProcessTest, MalformedFrameIsLoggedAndTheConnectionStaysUp) {
  ASSERT_TRUE(ws_.wait_for_type("promote", 1));
  ws_.send(R"({"payload_id":"x","type":"Hello"})");
  ASSERT_TRUE(wait_for_log("Error deseralizing from server unknown variant `Hello`"));
  // All three matchers must hold for the same line; the column number is left open.
  EXPECT_THAT(harness_.log_lines(),
              Contains(AllOf(HasSubstr(" WARN manager::clients::websocket: Error deseralizing from server unknown "
                                       "variant `Hello`, expected one of `threat`, "),
                             HasSubstr(" at line 1 column "), EndsWith(R"(: {"payload_id":"x","type":"Hello"})"))));
  // Two ids give "2 users", which cannot be mistaken for the confirmation of the agent's own
  // promotion, logged with another count.
  ws_.send(R"({"payload_id":"y","type":"promotion.status","data":{"user_ids":["a","b"]}})");
  ASSERT_TRUE(wait_for_log("Server confirmed promotion for 2 users"));
  EXPECT_EQ(ws_.connections(), 1u);
}

TEST_F(WebSocketProcessTest, IcmpProbeResultReachesTheSinkAtOnce) {
  ASSERT_TRUE(ws_.wait_for_type("promote", 1));
  ws_.send(R"({"payload_id":"p","type":"telemetry.probe.icmp","data":{"target":"127.0.0.1"}})");
  ASSERT_TRUE(wait_for_log("Server requested icmp probe to 127.0.0.1"));
  // Kept rather than asserted at once, so that a timeout caused by a host without ICMP can be told
  // from a lost report and skipped.
  const bool reported = sink_.wait_for_batches(1, 60s);
  if (!reported) {
    for (const auto& line : harness_.log_lines()) {
      if (line.find("unable to ping custom icmp") != std::string::npos) GTEST_SKIP() << "no ICMP here: " << line;
    }
  }
  ASSERT_TRUE(reported);
  const auto batches = sink_.batches();
  // MatchesRegex must match the whole text, hence the outer wildcards; `[^}]*` stops at the first
  // closing brace, which ties the target type to this event.
  EXPECT_THAT(batches[0].json, MatchesRegex(R"(.*\{"event_type":"PingResult",[^}]*"target_type":"Custom".*)"));
  EXPECT_THAT(batches[0].json, HasSubstr(R"("samples":10)"));
}

}  // namespace
