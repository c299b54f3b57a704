// Telemetry of the running agent under mg-scm, uploading over TLS to the fake
// service's telemetry sink (trusted through SSL_CERT_FILE). The agent reads
// "agent.toml" beside its executable, so each test runs a copy of the program
// in a folder of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/fake_mg/telemetry_sink.hpp"

namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kService = tests::support::kAgentService;

class TelemetryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        harness_.start_manager(tests::support::clean_environment().set("SSL_CERT_FILE", server_.ca_file().string())));
  }

  // A copy of `program` in a folder of its own with `toml` beside it.
  void install(const std::string& program, const std::string& toml) const { harness_.install_agent(program, toml); }

  std::string toml(const std::string& endpoint) const {
    return "log_filter = \"Debug\"\ntelemetry_endpoint = \"" + endpoint + "\"\n";
  }

  // Starts the agent, then stops it and waits for its end.
  void run_once() const {
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
    ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  }

  const tests::support::ScmServe& manager() const { return harness_.manager(); }
  std::vector<std::string> log_lines() const { return harness_.log_lines(); }

  // The device uuid of the start line.
  std::string device_uuid() const {
    const auto lines = harness_.start_lines();
    const auto start = lines.empty() ? std::nullopt : tests::support::parse_start_line(lines.front());
    return start ? start->uuid : std::string();
  }

  fake_mg::FakeMg server_;
  fake_mg::TelemetrySink sink_{server_};
  // Last, so that the agent and its manager end before the service they talk to.
  tests::support::AgentHarness harness_{"mg-telemetry", MG_SCM};
};

TEST_F(TelemetryProcessTest, EventsQueuedAtStopArePostedAsExactlyOneBatch) {
  ASSERT_NO_FATAL_FAILURE(install(TELEMETRY_TEST_AGENT, toml(sink_.url())));
  ASSERT_NO_FATAL_FAILURE(run_once());
  EXPECT_THAT(manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));

  ASSERT_TRUE(sink_.wait_for_batches(1));
  const auto batches = sink_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(server_.requests_to(fake_mg::TelemetrySink::kPath).size(), 1u);
  const auto& batch = batches[0];
  EXPECT_THAT(batch.json, MatchesRegex(R"(\[\{"event_type":"Loss","ts":[0-9]+\},)"
                                       R"(\{"event_type":"Client","pid":4242,"uid":"S-1-5-21-1-2-3-1000",)"
                                       R"("action":"Connect","ts":[0-9]+\}\])"));
  EXPECT_EQ(batch.request.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(batch.request.header("Content-Encoding"), "gzip");
  const std::string uuid = device_uuid();
  EXPECT_THAT(uuid, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(batch.request.header("X-Agent-Uuid"), uuid);

  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains(EndsWith("manager::clients::telemetry::telemetry_handle: Uploaded 2 messages")));
  EXPECT_THAT(lines, Contains(EndsWith("manager::clients::telemetry::telemetry_handle: Shutting down")));
  EXPECT_THAT(lines, Contains(EndsWith("manager: Shutting down...")));
}

TEST_F(TelemetryProcessTest, AgentWithNothingQueuedPostsNothing) {
  ASSERT_NO_FATAL_FAILURE(install(MARROWGATE_SERVICE, toml(sink_.url())));
  ASSERT_NO_FATAL_FAILURE(run_once());
  EXPECT_THAT(manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_THAT(log_lines(), Contains(EndsWith("manager::clients::telemetry::telemetry_handle: Shutting down")));
}

TEST_F(TelemetryProcessTest, EndpointThatIsNoUrlStopsTheStart) {
  ASSERT_NO_FATAL_FAILURE(install(MARROWGATE_SERVICE, toml("not a url")));
  ASSERT_EQ(manager().scm({"start", kService}).exit_code, 0);
  ASSERT_TRUE(manager().wait_for_state(kService, "state=STOPPED"));
  EXPECT_THAT(manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=1\n"));
  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains(HasSubstr("ERROR manager: Error initializing telemetry: Invalid telemetry URL")));
  EXPECT_THAT(lines, Contains(HasSubstr("Mg service started")));
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
