// Traffic accounting in the running agent: one connected tenancy whose
// tunnel counters grow every second (traffic-test-agent) reports its peer's
// traffic as one Traffic record at the next UTC minute divisible by 3, which
// reaches the fake service's telemetry sink with the upload at the stop.
//
// The report falls on the wall clock: the agent's calendar time starts a few
// seconds before a report instant, so that the test need not wait minutes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/fake_mg/telemetry_sink.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr const char* kService = tests::support::kAgentService;

TEST(TrafficProcessTest, OneTrafficRecordPerPeerAtTheNextMinuteDivisibleByThree) {
  fake_mg::FakeMg server;
  fake_mg::TelemetrySink sink(server);
  tests::support::AgentHarness harness("mg-traffic", MG_SCM);
  // A report instant, and the agent's calendar time at its start a little
  // before it, leaving the counters a few seconds to grow.
  const auto period = std::chrono::duration_cast<std::chrono::system_clock::duration>(180s);
  const auto lead = 8s;
  const auto soon = std::chrono::system_clock::now() + 10s;
  const auto report = soon - soon.time_since_epoch() % period + period;
  const auto agent_start = std::chrono::duration_cast<std::chrono::milliseconds>((report - lead).time_since_epoch());
  ASSERT_NO_FATAL_FAILURE(harness.start_manager(tests::support::clean_environment()
                                                    .set("SSL_CERT_FILE", server.ca_file().string())
                                                    .set("MG_TEST_WALL_START_MS", std::to_string(agent_start.count()))));
  const std::string toml = "log_filter = \"Debug\"\n"
                           "api = \"127.0.0.1:" + std::to_string(server.port()) + "\"\n"
                           "telemetry_endpoint = \"" + sink.url() + "\"\n";
  ASSERT_NO_FATAL_FAILURE(harness.install_agent(TRAFFIC_TEST_AGENT, toml));
  ASSERT_NO_FATAL_FAILURE(harness.start_agent());
  // The agent started before this, so its clock reaches the report instant
  // within `lead` of now.
  const auto started = std::chrono::system_clock::now();
  ASSERT_TRUE(tests::support::wait_until([&] { return std::chrono::system_clock::now() >= started + lead + 3s; },
                                         std::chrono::duration_cast<std::chrono::milliseconds>(lead + 30s)));
  ASSERT_NO_FATAL_FAILURE(harness.stop_agent());
  EXPECT_THAT(harness.manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));

  // Every batch the agent posted; exactly one Traffic record among them.
  ASSERT_TRUE(sink.wait_for_batches(1));
  const std::regex traffic(R"(\{"event_type":"Traffic","tx":([0-9]+),"rx":([0-9]+),"peer":([0-9]+),"ts":([0-9]+)\})");
  std::vector<std::smatch> found;
  std::vector<std::string> jsons;
  for (const auto& batch : sink.batches()) jsons.push_back(batch.json);
  for (const auto& json : jsons) {
    for (auto it = std::sregex_iterator(json.begin(), json.end(), traffic); it != std::sregex_iterator(); ++it) {
      found.push_back(*it);
    }
  }
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(jsons);
  const auto& record = found[0];
  const std::uint64_t tx = std::stoull(record[1]);
  const std::uint64_t rx = std::stoull(record[2]);
  EXPECT_EQ(record[3], "4711");
  // The growth of counters that grow 1 000 and 3 000 bytes a second.
  EXPECT_GE(tx, 1000u);
  EXPECT_EQ(rx, 3 * tx);
  // Stamped when the reporter woke at the report instant.
  const auto ts = std::chrono::milliseconds(std::stoll(record[4]));
  const auto planned = std::chrono::duration_cast<std::chrono::milliseconds>(report.time_since_epoch());
  EXPECT_GE(ts, planned);
  EXPECT_LT(ts, planned + 2s);
}

}  // namespace
