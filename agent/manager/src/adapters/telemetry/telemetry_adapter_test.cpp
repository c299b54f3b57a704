/*
 * Drives the adapter from start to stop on a manual clock that no test moves forward, so a started
 * task shows up as a sleeper on the clock. The tenancies find nothing and the feed stays silent,
 * which leaves the adapter's own calls as the source of what the fake telemetry task logs. Each
 * test builds the adapter, lets the tasks settle into their waits before checking, and ends with
 * `stop`.
 */
#include "manager/src/adapters/telemetry/telemetry_adapter.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/codec/fake_random.hpp"
#include "base/log/capture.hpp"
#include "manager/src/adapters/telemetry/testing/fake_telemetry.hpp"

namespace manager::adapters::telemetry {
namespace {

using Address = boost::asio::ip::address;

struct NoTenancies final : ProbeTenancies {
  base::async::Awaitable<std::optional<std::uint64_t>> first_peer_id() override { co_return std::nullopt; }
  base::async::Awaitable<std::optional<Address>> first_private_probe() override { co_return std::nullopt; }
  base::async::Awaitable<std::optional<Address>> first_endpoint() override { co_return std::nullopt; }
  base::async::Awaitable<std::optional<Address>> local_gateway() override { co_return std::nullopt; }
};

// A feed that never hears anything.
struct QuietFeed final : TrafficFeed {
  base::async::Awaitable<base::Result<std::optional<PeerTraffic>, base::async::broadcast::RecvError>> recv() override {
    // The sender has to live as long as the wait. Were it dropped, the receive would end, `recv`
    // would return an empty result, and the collector would call it again without pause.
    auto [sender, never] = base::async::oneshot::channel<int>();
    auto kept = std::move(sender);
    (void)co_await never.recv();
    co_return std::nullopt;
  }
};

// The clock never reaches a round here: a probe that runs is a fault.
ProbeTaskOptions probes_never_run(base::codec::RandomSource& random) {
  return ProbeTaskOptions{
      .run_http_probe = [](pinginator::ProbeUri target)
          -> base::async::Awaitable<std::pair<pinginator::HttpResult, pinginator::HttpOutcome>> {
        // ADD_FAILURE records the failure and goes on; FAIL contains a plain return, which a
        // coroutine cannot have.
        ADD_FAILURE() << "HTTP probe of " << target.text();
        co_return std::pair{pinginator::HttpResult{}, pinginator::HttpOutcome{}};
      },
      .ping_series = [](Address target, std::uint16_t /*count*/)
          -> base::async::Awaitable<base::Result<pinginator::PingResult, pinginator::PingError>> {
        ADD_FAILURE() << "ping of " << target.to_string();
        co_return pinginator::PingResult{};
      },
      .random = random};
}

class TelemetryAdapterTest : public ::testing::Test {
 protected:
  // Uses the overload that takes ready parts, so the probe switch is set here without a
  // configuration.
  std::unique_ptr<TelemetryAdapter> build(bool probe_task = true) {
    TelemetryAdapterParts parts{.telemetry = telemetry_.handle(),
                                .tenancies = std::make_shared<NoTenancies>(),
                                .traffic = std::make_unique<QuietFeed>(),
                                .probes = probes_never_run(random_),
                                .probe_task = probe_task};
    return spawn_telemetry_tasks(runtime_.executor(), clock_, std::move(parts));
  }

  // Order matters: members go in reverse, so the fake telemetry aborts its task while the runtime
  // still exists, and the runtime goes before the clock and the log.
  base::codec::FakeRandom random_;
  base::log::LogCapture log_;
  base::async::ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  testing::FakeTelemetry telemetry_{runtime_.executor(), clock_};
};

TEST_F(TelemetryAdapterTest, TasksStartWithoutAnyTenancyAndStopEndsThem) {
  auto adapter = build();
  // The probe task and the reporter wait on the clock; the collector on its feed.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  EXPECT_TRUE(runtime_.block_on(adapter->init()));
  EXPECT_EQ(clock_.sleepers(), 2u);
  // The deadline is already reached, so the tasks get no time to finish by themselves.
  runtime_.block_on(adapter->stop(clock_.now()));
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_FALSE(log_.contains("WARN")) << "tasks that only end by being stopped end quietly";
}

TEST_F(TelemetryAdapterTest, SwitchedOffProbeTaskIsNotStarted) {
  auto adapter = build(false);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One sleeper alone proves little, as a second task might just be slower; settling gives it time
  // to show up before the count.
  runtime_.block_on(base::async::testing::settle());
  EXPECT_EQ(clock_.sleepers(), 1u) << "only the traffic reporter";
  EXPECT_EQ(telemetry_.count("GetBlast"), 0u);
  runtime_.block_on(adapter->stop(clock_.now()));
}

TEST_F(TelemetryAdapterTest, ShutdownAsksForAnUploadAndNeverFails) {
  auto adapter = build(false);
  EXPECT_TRUE(runtime_.block_on(adapter->shutdown()));
  // `shutdown` only queues the request; the fake task must run before the flush is in its log.
  runtime_.block_on(base::async::testing::settle());
  EXPECT_EQ(telemetry_.count("Flush"), 1u);

  // With the telemetry task gone the request is dropped with telemetry's
  // own warning; the shutdown still succeeds.
  telemetry_.end();
  // Lets the abort take effect, so the queue is closed when the adapter uses its own copy of the
  // handle.
  runtime_.block_on(base::async::testing::settle());
  EXPECT_TRUE(runtime_.block_on(adapter->shutdown()));
  EXPECT_TRUE(log_.contains("WARN manager::clients::telemetry::telemetry_handle: Unable to process telemetry Closed(..)"));
  runtime_.block_on(adapter->stop(clock_.now()));
}

}  // namespace
}  // namespace manager::adapters::telemetry
