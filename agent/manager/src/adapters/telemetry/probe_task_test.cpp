/*
 * Drives the probe task on a manual clock with scripted random draws, tenancies and telemetry, and
 * checks when rounds run and what they report. A test queues its draws and answers first, then
 * calls `start`, which spawns the task and waits until it sleeps. The task runs on the runtime's
 * threads, so a test moves time with `advance` and reads results once the task sleeps again.
 * Rounds are counted by their log lines, because a round that finds nothing to ping leaves no
 * report.
 */
#include "manager/src/adapters/telemetry/probe_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/async/runtime.hpp"
#include "base/codec/fake_random.hpp"
#include "base/log/capture.hpp"
#include "manager/src/adapters/telemetry/testing/fake_telemetry.hpp"
#include "pinginator/testing/fake_echo.hpp"

namespace manager::adapters::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Address = boost::asio::ip::address;

// Three different addresses, so the address in a report shows which search it came from.
const Address kPrivateProbe = boost::asio::ip::make_address("10.64.0.1");
const Address kEndpoint = boost::asio::ip::make_address("198.51.100.7");
const Address kGateway = boost::asio::ip::make_address("192.168.1.1");

// Tenancies as the probe task sees them, with fixed answers.
struct FakeTenancies final : ProbeTenancies {
  // An unset field stands for tenancies that have no such value. The answers are read anew in each
  // round, so a test may change them while the task sleeps.
  std::optional<std::uint64_t> peer;
  std::optional<Address> private_probe;
  std::optional<Address> endpoint;
  std::optional<Address> gateway;

  base::async::Awaitable<std::optional<std::uint64_t>> first_peer_id() override { co_return peer; }
  base::async::Awaitable<std::optional<Address>> first_private_probe() override { co_return private_probe; }
  base::async::Awaitable<std::optional<Address>> first_endpoint() override { co_return endpoint; }
  base::async::Awaitable<std::optional<Address>> local_gateway() override { co_return gateway; }
};

class ProbeTaskTest : public ::testing::Test {
 protected:
  // The round kinds to draw, in order (ConnCheck rounds draw their target
  // index after the kind).
  void draw(std::initializer_list<std::uint64_t> values) {
    for (auto v : values) random_.push_u64(v);
  }

  void start() {
    PingSeriesRun ping = ping_;
    // Without a series set by the test, each echo counts as answered, so a ping to a known address
    // always ends in a report.
    if (!ping) {
      ping = [](Address target,
                std::uint16_t count) -> base::async::Awaitable<base::Result<pinginator::PingResult, pinginator::PingError>> {
        co_return pinginator::PingResult{.target = target, .avg_rtt = 3, .samples = count, .successful = count};
      };
    }
    ProbeTaskOptions options{
        .lan_gateway = lan_gateway_override_,
        .run_http_probe = [this](pinginator::ProbeUri target)
            -> base::async::Awaitable<std::pair<pinginator::HttpResult, pinginator::HttpOutcome>> {
          pinginator::HttpResult result;
          result.target = target.text();
          result.status_code = 204;
          {
            // The probe runs on the runtime, which has two worker threads, and not in the test's
            // own code.
            std::lock_guard lock(mutex_);
            http_targets_.push_back(target.text());
          }
          // The result goes along with the failure too, because the failure report carries it next
          // to the error text.
          if (http_fails_) co_return std::pair{result, pinginator::HttpOutcome(std::unexpected(pinginator::PingError::timeout()))};
          co_return std::pair{result, pinginator::HttpOutcome{}};
        },
        .ping_series = std::move(ping),
        .random = random_};
    // The wait for a sleeper that follows matters: if the clock moved before the task had begun
    // its wait, the wait would be counted from the later time.
    task_.emplace(spawn_probe_task(runtime_.executor(), clock_, telemetry_.handle(), tenancies_, std::move(options)));
    asleep();
  }

  // Returns once the task waits for its next tick.
  void asleep() { ASSERT_TRUE(clock_.wait_for_sleepers(1)); }
  void advance(base::async::Clock::Duration d) {
    clock_.advance(d);
    asleep();
  }

  std::size_t rounds() const {
    std::size_t n = 0;
    // Matches "Probe " right after the target, so neither "Error pinging" nor "Beginning probe
    // blast" is counted as a round.
    for (const auto& line : log_.without_time()) n += line.find("manager::adapters::telemetry: Probe ") != std::string::npos;
    return n;
  }
  // The telemetry log without the blast questions.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (auto& entry : telemetry_.log()) {
      if (entry != "GetBlast") out.push_back(entry);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the log, clock, random source, mutex and target
  // list, which the task and its callbacks refer to, outlive the runtime that runs them.
  base::log::LogCapture log_;
  base::async::ManualClock clock_;
  base::codec::FakeRandom random_;
  std::mutex mutex_;
  std::vector<std::string> http_targets_;
  bool http_fails_ = false;
  PingSeriesRun ping_;
  std::optional<Address> lan_gateway_override_;
  std::shared_ptr<FakeTenancies> tenancies_ = std::make_shared<FakeTenancies>();
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  testing::FakeTelemetry telemetry_{runtime_.executor(), clock_};
  std::optional<ProbeTask> task_;
};

TEST_F(ProbeTaskTest, OneRoundEveryThreeHundredSeconds) {
  draw({1, 0, 1});  // Multi, ConnCheck of target 1
  tenancies_->peer = 7;
  start();
  advance(299s);
  EXPECT_EQ(rounds(), 0u);
  EXPECT_TRUE(reports().empty());

  advance(1s);
  EXPECT_EQ(rounds(), 1u);
  EXPECT_TRUE(log_.contains("DEBUG manager::adapters::telemetry: Probe Multi"));
  // The peer id alone causes no report: a Multi round pings addresses, and none is set here.
  EXPECT_TRUE(reports().empty()) << "no tenancy holds an address";

  advance(300s);
  EXPECT_EQ(rounds(), 2u);
  EXPECT_TRUE(log_.contains("DEBUG manager::adapters::telemetry: Probe ConnCheck"));
  EXPECT_THAT(http_targets_, ElementsAre("https://connectivity.marrowgate.net/"));
  const auto events = telemetry_.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* success = events[0].get_if<clients::telemetry::HttpSuccess>();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->peer, 7u);
  EXPECT_EQ(success->target_type, clients::telemetry::ProbeTarget::PublicProbe);
  EXPECT_EQ(success->http.status_code, 204);
  // One question before each wait, none answered with a blast: no flush.
  EXPECT_EQ(telemetry_.count("GetBlast"), 3u);
  EXPECT_EQ(telemetry_.count("Flush"), 0u);
}

TEST_F(ProbeTaskTest, FailedHttpProbeIsReportedWithItsText) {
  // A ConnCheck round with the check target at index 2. No peer id is set, and the failure is
  // still reported, with an empty peer.
  draw({0, 2});
  http_fails_ = true;
  start();
  advance(300s);
  const auto events = telemetry_.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* failure = events[0].get_if<clients::telemetry::HttpFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, "Timeout");
  EXPECT_EQ(failure->http.peer, std::nullopt);
  EXPECT_EQ(failure->http.http.target, "https://connectivitycheck.gstatic.com/generate_204");
}

TEST_F(ProbeTaskTest, MultiRoundReportsThreeSeriesAndThePeerOnlyOnThePrivateProbe) {
  draw({1});
  tenancies_->peer = 42;
  tenancies_->private_probe = kPrivateProbe;
  tenancies_->endpoint = kEndpoint;
  tenancies_->gateway = kGateway;
  start();
  advance(300s);
  // The order is fixed although the series run concurrently: `multi` reports only after all three
  // have ended, private probe first, then endpoint, then gateway.
  EXPECT_THAT(reports(), ElementsAre(HasSubstr("peer: Some(42), target_type: PrivateProbe, ping: PingResult { target: 10.64.0.1"),
                                     HasSubstr("peer: None, target_type: WgGateway, ping: PingResult { target: 198.51.100.7"),
                                     HasSubstr("peer: None, target_type: LanGateway, ping: PingResult { target: 192.168.1.1")));
}

TEST_F(ProbeTaskTest, MultiRoundPingsWhatIsKnownAndLogsWhatFails) {
  draw({1, 1, 1});
  ping_ = [](Address target,
             std::uint16_t count) -> base::async::Awaitable<base::Result<pinginator::PingResult, pinginator::PingError>> {
    // Only the gateway's series fails, which gives a DEBUG line and no report; the same function
    // then serves the private probe in the second round.
    if (target == kGateway) co_return std::unexpected(pinginator::PingError::io(base::Error("Permission denied (os error 13)")));
    co_return pinginator::PingResult{.target = target, .samples = count};
  };
  tenancies_->gateway = kGateway;
  lan_gateway_override_ = std::nullopt;
  start();
  // No tenancy: only the gateway; its series fails and is only logged.
  advance(300s);
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(log_.contains("DEBUG manager::adapters::telemetry: Error pinging 192.168.1.1 Io(Permission denied (os error 13))"));
  // A connected tenancy without endpoint: the private probe alone.
  tenancies_->gateway = std::nullopt;
  tenancies_->private_probe = kPrivateProbe;
  advance(300s);
  EXPECT_THAT(reports(), ElementsAre(HasSubstr("target_type: PrivateProbe")));
}

TEST_F(ProbeTaskTest, ConfiguredGatewayReplacesTheTenanciesOne) {
  draw({1});
  tenancies_->gateway = kGateway;
  lan_gateway_override_ = boost::asio::ip::make_address("127.0.0.1");
  start();
  advance(300s);
  // Exactly one report: the override takes the place of the tenancies' gateway and is not pinged
  // in addition to it.
  EXPECT_THAT(reports(), ElementsAre(HasSubstr("target_type: LanGateway, ping: PingResult { target: 127.0.0.1")));
}

TEST_F(ProbeTaskTest, UnansweredSeriesStillReportsAndTheThreeRunTogether) {
  draw({1});
  auto echoes = std::make_shared<pinginator::testing::FakeEchoLog>();
  // Makes each echo wait out its whole timeout on the manual clock, so the time a series takes can
  // be measured in steps of the clock.
  echoes->wait_out_timeouts = true;
  ping_ = [this, echoes](Address target, std::uint16_t count) {
    return pinginator::icmp_ping_series(
        target, count,
        pinginator::PingOptions{.clock = clock_,
                                .open_client = pinginator::testing::fake_echo_opener(echoes),
                                .random = base::codec::system_random()});
  };
  tenancies_->private_probe = kPrivateProbe;
  tenancies_->endpoint = kEndpoint;
  tenancies_->gateway = kGateway;
  start();
  // Moves the clock directly, as `advance` would wait for just one sleeper, while here three
  // series are about to sleep.
  clock_.advance(300s);
  // Three series of five unanswered echoes side by side: 25 s, not 75.
  for (int echo = 0; echo < 5; ++echo) {
    // Three sleepers at once prove that the series run side by side; one after another, there
    // would be a single one. Each pass then ends one 5 s timeout in all three.
    ASSERT_TRUE(clock_.wait_for_sleepers(3));
    EXPECT_TRUE(reports().empty());
    clock_.advance(5s);
  }
  asleep();
  const auto events = telemetry_.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    const auto* ping = event.get_if<clients::telemetry::PingResult>();
    ASSERT_TRUE(ping);
    // Five samples with none successful: a series without any answer is still a result to report,
    // unlike one that could not run.
    EXPECT_EQ(ping->ping.samples, 5);
    EXPECT_EQ(ping->ping.successful, 0u);
  }
}

TEST_F(ProbeTaskTest, LateBlastRunsAllThirtyRoundsAtOnceWithFifteenFlushes) {
  // The test needs 32 draws: 1 normal round, 30 of the blast and 1 normal round after it. The rest
  // are spare.
  for (int i = 0; i < 40; ++i) draw({1});
  tenancies_->gateway = kGateway;
  // The answers are used in order: no blast at the question before the first wait, a blast at the
  // one after the first round.
  telemetry_.answer_blast(false);
  telemetry_.answer_blast(true);  // asked after the first round
  start();
  advance(300s);
  // The blast timer missed 30 ticks meanwhile: its rounds follow at once.
  EXPECT_EQ(rounds(), 31u);
  // Asked for while the task waited, the blast began after that wait and
  // its round.
  const auto lines = log_.without_time();
  const auto first_round = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.find(": Probe ") != std::string::npos; });
  const auto blast = std::find(lines.begin(), lines.end(), " INFO manager::adapters::telemetry: Beginning probe blast");
  ASSERT_NE(blast, lines.end());
  EXPECT_LT(first_round, blast);

  // A flush after the blast's rounds 1, 3, ..., 29, never after the 30th
  // nor after a round outside the blast.
  std::vector<std::string> expected = {"LanGateway"};
  for (int round = 1; round <= 30; ++round) {
    expected.push_back("LanGateway");
    if (round % 2 == 1) expected.push_back("Flush");
  }
  std::vector<std::string> got;
  // The gateway is the only address set, so any entry other than a flush is its ping report;
  // shortening it to one word lets the order be compared without the ping details.
  for (const auto& entry : reports()) got.push_back(entry == "Flush" ? entry : "LanGateway");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(telemetry_.count("Flush"), 15u);

  // Back on the normal timer, whose next tick is at 600 s.
  advance(299s);
  EXPECT_EQ(rounds(), 31u);
  advance(1s);
  EXPECT_EQ(rounds(), 32u);
}

TEST_F(ProbeTaskTest, EarlyBlastWaitsTenSecondsPerRoundAndTheNormalTickCatchesUp) {
  for (int i = 0; i < 40; ++i) draw({1});
  telemetry_.answer_blast(true);  // the first question, at the start
  start();
  // Rounds 1 to 29 fall at 10 s to 290 s, one for each step of the clock, since this blast starts
  // with no missed ticks.
  for (int round = 1; round <= 29; ++round) {
    advance(10s);
    EXPECT_EQ(rounds(), static_cast<std::size_t>(round));
  }
  // The 30th blast round falls on the normal timer's tick at 300 s, which
  // then has passed: the first normal round follows at once.
  advance(10s);
  EXPECT_EQ(rounds(), 31u);
  // The normal round that caught up used the tick of 300 s, so the next one comes at 600 s and not
  // 300 s after the blast.
  advance(300s);
  EXPECT_EQ(rounds(), 32u);
}

TEST_F(ProbeTaskTest, StopEndsTheTask) {
  // No draws are queued, because the task is stopped during its first wait, before any round draws
  // a kind.
  start();
  EXPECT_TRUE(task_->running());
  runtime_.block_on(task_->stop(clock_.now()));
  EXPECT_FALSE(task_->running());
  // No sleeper is left on the clock, so the abort really ended the pending wait and did not leave
  // it to run out later.
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace manager::adapters::telemetry
