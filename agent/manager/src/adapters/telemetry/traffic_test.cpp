/*
 * Checks how the counters of each peer become sums and how those sums become periodic telemetry.
 * The first tests call the counting, reporting and scheduling functions directly on a plain table.
 * The fixture runs the whole accounting on a one-worker runtime with a manual clock: events enter
 * through a broadcast channel and leave as telemetry records once the clock has moved. A fixture
 * test calls start first, because that hands over the receiver and waits for the reporter to
 * sleep. The last test drives the collector alone with a scripted feed.
 */
#include "manager/src/adapters/telemetry/traffic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/log/capture.hpp"
#include "manager/src/adapters/telemetry/testing/fake_telemetry.hpp"

namespace manager::adapters::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using WallTime = base::async::Clock::WallTime;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A counter that falls adds nothing but still becomes the new baseline, each direction on its own.
// In the row where received falls, sent adds 10 and 10 while received adds 0 and then 15 - 5,
// which gives {20, 10}.
TEST(TrafficCountTest, EachDirectionThatGrewAddsItsGrowth) {
  struct Case {
    std::string_view name;
    std::vector<TrafficData> events;  // of one peer, in order
    TrafficData sum;
  } cases[] = {
      {"first event sets the baseline only", {{100, 200}}, {0, 0}},
      {"both grew", {{100, 200}, {150, 260}}, {50, 60}},
      {"only received grew", {{100, 200}, {100, 230}}, {0, 30}},
      {"only sent grew", {{100, 200}, {140, 200}}, {40, 0}},
      {"received fell: a new baseline", {{100, 200}, {110, 5}, {120, 15}}, {20, 10}},
      {"both fell", {{100, 200}, {1, 2}}, {0, 0}},
      {"stood still", {{100, 200}, {100, 200}, {100, 200}}, {0, 0}},
      {"sums add up over events", {{0, 0}, {10, 20}, {15, 20}, {40, 21}}, {40, 21}},
      {"sums wrap at 2^64", {{0, 0}, {kMax, kMax}, {kMax, kMax}}, {kMax, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficTable table;
    for (const auto& counters : c.events) count_traffic(table, 9, counters);
    // The entry exists from the first event on, even while its sum is still zero.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[9].sum, c.sum);
    EXPECT_EQ(table[9].last, c.events.back());
  }
  // Begins with a full sum so that the addition itself passes the top: kMax + 2 wraps to 1, while
  // received stands still and keeps its 1.
  TrafficTable wrapping;
  wrapping[1] = {.last = TrafficData{0, 0}, .sum = {kMax, 1}};
  count_traffic(wrapping, 1, {2, 0});
  EXPECT_EQ(wrapping[1].sum, (TrafficData{1, 1}));
}

// Peer 2 has only a baseline, so its sum is zero and the report drops it instead of sending it.
TEST(TrafficCountTest, ReportSendsPeersWithTrafficAndForgetsTheOthers) {
  TrafficTable table;
  count_traffic(table, 1, {0, 0});
  count_traffic(table, 1, {10, 20});
  count_traffic(table, 2, {5, 5});
  std::vector<std::pair<std::uint64_t, TrafficData>> sent;
  const auto report = [&sent](std::uint64_t peer, const TrafficData& sum) { sent.emplace_back(peer, sum); };

  report_traffic(table, report);
  EXPECT_THAT(sent, ElementsAre(std::pair{std::uint64_t{1}, TrafficData{10, 20}}));
  EXPECT_EQ(table.count(2), 0u) << "a zero sum removes the peer";
  // Only the sum is cleared. The last counters stay, or the next event would set a baseline again
  // and its growth would be lost.
  EXPECT_EQ(table[1], (TrafficEntry{.last = TrafficData{10, 20}, .sum = {}}));

  // The next report counts only what came after; a removed peer starts over.
  count_traffic(table, 1, {11, 20});
  // Peer 2 was removed, so this is a first event again and not a growth of 45 over the old {5, 5}.
  count_traffic(table, 2, {50, 50});
  sent.clear();
  report_traffic(table, report);
  EXPECT_THAT(sent, ElementsAre(std::pair{std::uint64_t{1}, TrafficData{1, 0}}));
  // Nothing was counted since the report before, so peer 1 now has a zero sum and goes too.
  report_traffic(table, report);
  EXPECT_TRUE(table.empty());
}

// The date is fixed. Seconds are a double so that a case can name half a second, cast down to the
// clock's own tick.
WallTime utc(int hour, int minute, double second) {
  using namespace std::chrono;
  return sys_days{2026y / December / 14} + hours(hour) + minutes(minute) +
         duration_cast<WallTime::duration>(duration<double>(second));
}

// A time exactly on a multiple of three minutes waits the full 180 s, not zero, so a report cannot
// follow itself at once. Otherwise the wait is the rest of the period: 10:57:01 to 11:00:00 is 179
// s.
TEST(TrafficCountTest, ReportsFallOnEveryThirdMinute) {
  struct Case {
    WallTime now;
    base::async::Clock::Duration delay;
  } cases[] = {
      {utc(10, 4, 30), 90s},
      {utc(10, 6, 0), 180s},
      {utc(10, 5, 59.5), 500ms},
      {utc(10, 57, 1), 179s},
      {utc(23, 58, 0), 120s},  // midnight is a multiple of three minutes
  };
  for (const auto& c : cases) EXPECT_EQ(delay_to_next_report(c.now), c.delay);
}

// A feed the test writes to.
struct FeedEvent {
  std::optional<PeerTraffic> traffic;
};

class TrafficTaskTest : public ::testing::Test {
 protected:
  TrafficTaskTest() {
    auto [sender, receiver] = base::async::broadcast::channel<FeedEvent>(4);
    events_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // Works once per test, since it moves the receiver away. The wall time is set before the spawn
  // because the reporter plans its first sleep from it.
  void start(WallTime wall) {
    clock_.set_wall(wall);
    auto feed = std::make_unique<BroadcastTrafficFeed<FeedEvent>>(std::move(*receiver_),
                                                                 [](const FeedEvent& e) { return e.traffic; });
    accounting_.emplace(spawn_traffic_accounting(runtime_.executor(), clock_, telemetry_.handle(), std::move(feed)));
    // Without this wait a test could move the clock before the reporter has begun the sleep that
    // the move is meant to end.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  // Publishes, then lets the collector (on the runtime's one worker) take it.
  void publish(std::uint64_t peer, TrafficData counters) {
    (void)events_->send(FeedEvent{PeerTraffic{counters, peer}});
    settle();
  }
  void publish_other() {
    (void)events_->send(FeedEvent{});
    settle();
  }
  void settle() { runtime_.block_on(base::async::testing::settle()); }

  // Traffic records sent, as "peer tx rx".
  std::vector<std::string> sent() const {
    // Collects from the start of the test, so later expectations repeat the earlier records.
    std::vector<std::string> out;
    for (const auto& event : telemetry_.events()) {
      if (const auto* t = event.get_if<clients::telemetry::Traffic>()) {
        out.push_back(std::to_string(t->peer) + " " + std::to_string(t->data.tx) + " " + std::to_string(t->data.rx));
      }
    }
    return out;
  }
  // Moves the clock and returns once the reporter sleeps again and what it
  // reported has reached telemetry.
  void advance(base::async::Clock::Duration d) {
    clock_.advance(d);
    // A move too short to wake the reporter passes here at once, as it is still asleep.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    settle();
  }

  // Members are destroyed in reverse order, so the clock and the runtime outlast the telemetry and
  // the accounting that use them.
  base::async::ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  testing::FakeTelemetry telemetry_{runtime_.executor(), clock_};
  std::optional<base::async::broadcast::Sender<FeedEvent>> events_;
  std::optional<base::async::broadcast::Receiver<FeedEvent>> receiver_;
  std::optional<TrafficAccounting> accounting_;
};

// The first report is due 90 s after the start, so 89 s must send nothing. Peer 8 has only a
// baseline and does not appear.
TEST_F(TrafficTaskTest, StartedAt100430ReportsAt100600) {
  start(utc(10, 4, 30));
  publish(7, {1000, 2000});
  publish_other();
  publish(7, {1500, 2600});
  publish(8, {10, 10});
  advance(89s);
  EXPECT_TRUE(sent().empty());
  advance(1s);
  EXPECT_THAT(sent(), ElementsAre("7 500 600"));

  // The next period counts only what came after.
  publish(7, {1600, 2600});
  advance(180s);
  EXPECT_THAT(sent(), ElementsAre("7 500 600", "7 100 0"));
}

// The sleep planned for 10:06:00 ends at 11:06:00. That is a multiple of three minutes too, yet
// not the planned one, so nothing is sent and the sums wait.
TEST_F(TrafficTaskTest, ClockJumpSkipsTheReportAndKeepsTheSums) {
  start(utc(10, 4, 30));
  publish(7, {0, 0});
  publish(7, {5, 6});
  // The calendar moves an hour while the reporter sleeps.
  clock_.set_wall(utc(11, 4, 30));
  advance(90s);
  EXPECT_TRUE(sent().empty());
  // Planned again on waking at 11:06:00, for 11:09:00: the sums come then.
  advance(179s);
  EXPECT_TRUE(sent().empty());
  advance(1s);
  EXPECT_THAT(sent(), ElementsAre("7 5 6"));
}

// A feed that hands out what the test scripted, then closes.
class ScriptedFeed final : public TrafficFeed {
 public:
  using Item = base::Result<std::optional<PeerTraffic>, base::async::broadcast::RecvError>;
  explicit ScriptedFeed(std::vector<Item> items) : items_(std::move(items)) {}
  base::async::Awaitable<Item> recv() override {
    // The position stays at the end, so further calls get the same error.
    if (next_ == items_.size()) co_return std::unexpected(base::async::broadcast::RecvError{});
    co_return items_[next_++];
  }

 private:
  std::vector<Item> items_;
  std::size_t next_ = 0;
};

// Counters are running totals, so the step from 0 to 60 is counted in full although events between
// were lost. The sum ends at 60 + 30 sent and 60 + 10 received.
TEST(TrafficCollectorTest, LostEventsCountForNothingAndTheEndOfTheFeedEndsIt) {
  using base::async::broadcast::RecvError;
  std::vector<ScriptedFeed::Item> items = {
      PeerTraffic{{0, 0}, 3},
      std::unexpected(RecvError{RecvError::Kind::Lagged, 5}),
      PeerTraffic{{60, 60}, 3},
      std::optional<PeerTraffic>{},  // another kind of event
      PeerTraffic{{90, 70}, 3},
  };
  auto map = new_traffic_map();
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  // Returns only when the collector does, so getting past this line shows that the end of the feed
  // ended it.
  runtime.block_on(traffic_collector(std::make_unique<ScriptedFeed>(std::move(items)), map));
  auto table = runtime.block_on(map->lock());
  EXPECT_EQ((*table)[3].sum, (TrafficData{90, 70}));
}

}  // namespace
}  // namespace manager::adapters::telemetry
