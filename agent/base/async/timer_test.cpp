#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/blocking_for.hpp"
#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/test_support.hpp"
#include "base/async/timer.hpp"
#include "base/log/capture.hpp"

namespace base::async {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::Track;

class AsyncTimerTest : public ::testing::Test {
 protected:
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  ManualClock clock;
  const Clock::Instant t0 = clock.now();
};

// Work for the blocking pool that runs until the test opens its gate.
struct HeldWork {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::once_flag open_once;

  void open() {
    std::call_once(open_once, [this] { gate.set_value(); });
  }

  // The work: a Track made at its end stands for its result.
  static std::shared_ptr<Track> run(const std::shared_ptr<HeldWork>& held) {
    held->started = true;
    held->opened.wait();
    held->finished = true;
    return std::make_shared<Track>();
  }
  // Awaits the work with a Track in its frame; `resumed` tells whether the
  // frame ran on after the work.
  static Awaitable<std::shared_ptr<Track>> await(std::shared_ptr<HeldWork> held,
                                                 std::shared_ptr<std::atomic<bool>> resumed) {
    const Track frame_local;
    std::shared_ptr<Track> result = co_await spawn_blocking([held] { return run(held); });
    *resumed = true;
    co_return result;
  }
};

// Lines of `log` at WARN.
std::vector<std::string> warnings(const log::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.without_time()) {
    if (line.starts_with(" WARN ")) out.push_back(line);
  }
  return out;
}

TEST(AsyncManualClockTest, AdvanceWakesASleeperArmedOnAnotherThread) {
  Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  ManualClock clock;
  Task<void> task = spawn(rt.executor(), "sleeper", sleep(clock, 10s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(AsyncTimerTest, SleepersWakeEarliestDeadlineFirst) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock) -> Awaitable<void> {
    std::vector<int> order;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the clock outlives the runtime; the order, the joined tasks
    auto sleeper = [](ManualClock& clock, std::vector<int>& order, int seconds) -> Awaitable<void> {
      co_await sleep(clock, std::chrono::seconds(seconds));
      order.push_back(seconds);
    };
    TaskSet tasks(co_await current_executor());
    for (int seconds : {30, 10, 20}) tasks.spawn("sleeper", sleeper(clock, order, seconds));
    co_await sleep(clock, 0s);  // already due: returns at once
    co_await settle();
    EXPECT_EQ(clock.sleepers(), 3u);
    clock.advance(60s);
    co_await tasks.join_all();
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
  }(clock));
}

TEST_F(AsyncTimerTest, ManualClockMovesWallTimeWithMonotonicTime) {
  const auto start = Clock::WallTime{} + 1000h;
  clock.set_wall(start);
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now(), start + 90s);
  EXPECT_EQ(clock.now(), t0 + 90s);
  clock.advance(-5s);  // time never goes back
  EXPECT_EQ(clock.now(), t0 + 90s);
}

TEST_F(AsyncTimerTest, TimeoutGivesTheResultInTime) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock) -> Awaitable<void> {
    auto quick = []() -> Awaitable<int> { co_return 42; };
    EXPECT_EQ(co_await timeout(clock, 5s, quick()), 42);
    auto nothing = []() -> Awaitable<void> { co_return; };
    EXPECT_TRUE(co_await timeout(clock, 5s, nothing()));
  }(clock));
}

TEST_F(AsyncTimerTest, TimeoutCancelsTheInnerOperationAndLosesNothing) {
  Track::live = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock) -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(4);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the receiver outlives the joined task
    auto guarded_recv = [](mpsc::Receiver<int>& in) -> Awaitable<Result<int, mpsc::RecvError>> {
      Track frame_local;
      co_return co_await in.recv();
    };
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the fixture's clock outlives the runtime
    auto waiter = [](ManualClock& clock, Awaitable<Result<int, mpsc::RecvError>> op) -> Awaitable<bool> {
      auto result = co_await timeout(clock, 5s, std::move(op));
      co_return !result && result.error().message() == "timed out";
    };
    Task<bool> task = spawn(co_await current_executor(), "waiter", waiter(clock, guarded_recv(rx)));
    co_await settle();
    EXPECT_EQ(Track::live, 1);
    clock.advance(5s);
    EXPECT_TRUE(co_await task.join());
    EXPECT_EQ(Track::live, 0);  // the inner frame is gone

    EXPECT_TRUE(tx.try_send(7));  // the cancelled receive took nothing
    EXPECT_EQ(co_await rx.recv(), 7);
  }(clock));
}

TEST_F(AsyncTimerTest, TimeoutPassesAnInnerFailureOn) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock) -> Awaitable<void> {
    auto failing = []() -> Awaitable<int> {
      throw std::runtime_error("broken");
      co_return 0;
    };
    EXPECT_THROW((void)co_await timeout(clock, 5s, failing()), std::runtime_error);
  }(clock));
}

// The aborted caller waits until the operation has unwound: nothing of it
// outlives the task.
TEST_F(AsyncTimerTest, AbortReachesAnOperationInsideATimeout) {
  Track::live = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock) -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    auto guarded_recv = [](mpsc::Receiver<int> in) -> Awaitable<Result<int, mpsc::RecvError>> {
      const Track frame_local;
      co_return co_await in.recv();
    };
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the fixture's clock outlives the runtime
    auto waiter = [](ManualClock& clock, Awaitable<Result<int, mpsc::RecvError>> op) -> Awaitable<void> {
      (void)co_await timeout(clock, 1h, std::move(op));
    };
    Task<void> task = spawn(co_await current_executor(), "waiter", waiter(clock, guarded_recv(std::move(rx))));
    co_await settle();
    EXPECT_EQ(Track::live, 1);
    task.abort();
    auto joined = co_await task.join();
    CO_ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, TaskError::Kind::Aborted);
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(Track::live, 0);
    EXPECT_TRUE(tx.is_closed());
  }(clock));
}

// Whether the caller was aborted or its time ran out, it stays abortable
// afterwards: an abort holds for every later wait, even after a wait that
// let it pass.
TEST_F(AsyncTimerTest, TheCallerOfATimeoutStaysAbortable) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the fixture's clock outlives the runtime
  auto waiter = [](ManualClock& clock, bool abort_first, std::shared_ptr<std::atomic<int>> stage) -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    try {
      (void)co_await timeout(clock, abort_first ? 1h : 1s, rx.recv());
    } catch (const boost::system::system_error&) {  // NOLINT(bugprone-empty-catch): the abort, let pass on purpose
    }
    *stage = 1;
    co_await sleep(clock, 1h);
    *stage = 2;
  };
  for (const bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "aborted in the timeout" : "timed out, then aborted");
    auto stage = std::make_shared<std::atomic<int>>(0);
    Task<void> task = spawn(rt.executor(), "waiter", waiter(clock, abort_first, stage));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (abort_first) {
      task.abort();
    } else {
      clock.advance(1s);
      ASSERT_TRUE(testing::eventually([&] { return stage->load() == 1 && clock.sleepers() == 1; }));
      task.abort();
    }
    ASSERT_TRUE(testing::eventually([&] { return task.is_finished(); }));
    auto joined = rt.block_on(task.join());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, TaskError::Kind::Aborted);
    EXPECT_EQ(stage->load(), 1);
  }
}

// An operation that still has cleaning up to do once cancelled (here on the
// blocking pool, reached after the cancellation, so not given up): an abort
// repeated meanwhile does not cut the wait for it short, and the task ends
// only after the operation.
TEST_F(AsyncTimerTest, ARepeatedAbortStillWaitsForTheOperationToUnwind) {
  auto held = std::make_shared<HeldWork>();
  auto op = [](mpsc::Receiver<int> in, std::shared_ptr<HeldWork> held) -> Awaitable<void> {
    try {
      (void)co_await in.recv();
    } catch (const boost::system::system_error&) {  // NOLINT(bugprone-empty-catch): cleaning up follows
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    (void)co_await spawn_blocking([held] { return HeldWork::run(held); });
  };
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the fixture's clock outlives the runtime
  auto waiter = [](ManualClock& clock, Awaitable<void> op) -> Awaitable<void> {
    (void)co_await timeout(clock, 1h, std::move(op));
  };
  auto [tx, rx] = mpsc::channel<int>(1);
  Task<void> task = spawn(rt.executor(), "waiter", waiter(clock, op(std::move(rx), held)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  task.abort();
  if (!testing::eventually([&] { return held->started.load(); })) {
    held->open();
    FAIL() << "the operation did not start cleaning up";
  }
  task.abort();
  rt.block_on(settle());  // one worker thread: the second abort has landed
  EXPECT_FALSE(task.is_finished());
  held->open();
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, TaskError::Kind::Aborted);
  EXPECT_TRUE(held->finished);
}

// Work on the blocking pool cannot be interrupted, yet the limit holds: at
// the deadline the wait ends "timed out" with a WARN naming where the time
// ran out and what overran, and the work is left to finish on its own.
TEST_F(AsyncTimerTest, TimeoutReturnsAtTheDeadlineFromWorkOnTheBlockingPool) {
  const log::LogCapture log;
  auto held = std::make_shared<HeldWork>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  Task<Result<std::shared_ptr<Track>, Elapsed>> waiter =
      spawn(rt.executor(), "waiter", timeout(clock, 1s, HeldWork::await(held, resumed)));
  ASSERT_TRUE(testing::eventually([&] { return held->started.load(); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  const bool returned = testing::eventually([&] { return waiter.is_finished(); });
  held->open();
  ASSERT_TRUE(returned) << "the wait outlasted its limit";
  auto joined = rt.block_on(waiter.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), Elapsed{});
  const auto lines = warnings(log);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.without_time());
  // Both places are in this file (the path as the build spelt it).
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(" WARN base::async::timer: Time limit reached while waiting for "
                                                "blocking work; the work is left to finish on its own limit_ms=1000 "
                                                "timeout=(.*/)?agent/base/async/timer_test\\.cpp:[0-9]+ "
                                                "work=(.*/)?agent/base/async/timer_test\\.cpp:[0-9]+"));
  EXPECT_TRUE(testing::eventually([&] { return held->finished.load(); }));
}

// The work given up on ends after the task that waited for it is gone: then
// its result and the frames that waited for it are freed, and none of them
// runs on.
TEST_F(AsyncTimerTest, BlockingWorkGivenUpOnEndsHarmlesslyAfterItsWaiterIsGone) {
  Track::live = 0;
  auto held = std::make_shared<HeldWork>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  {
    Task<Result<std::shared_ptr<Track>, Elapsed>> waiter =
        spawn(rt.executor(), "waiter", timeout(clock, 1s, HeldWork::await(held, resumed)));
    ASSERT_TRUE(testing::eventually([&] { return held->started.load(); }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    if (!testing::eventually([&] { return waiter.is_finished(); })) {
      held->open();
      FAIL() << "the wait outlasted its limit";
    }
  }
  // The frame that waits is kept while the work may still use it.
  EXPECT_EQ(Track::live, 1);
  held->open();
  EXPECT_TRUE(testing::eventually([&] { return Track::live == 0; })) << Track::live;
  EXPECT_TRUE(held->finished);
  EXPECT_FALSE(*resumed);
}

// A timeout inside another: when the outer limit comes first, the inner
// wait for blocking work is given up too, so the outer limit holds.
TEST_F(AsyncTimerTest, TheOuterLimitHoldsOverAnInnerTimeoutOnBlockingWork) {
  const log::LogCapture log;
  auto held = std::make_shared<HeldWork>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the fixture's clock outlives the runtime
  auto inner = [](ManualClock& clock, std::shared_ptr<HeldWork> held,
                  std::shared_ptr<std::atomic<bool>> resumed) -> Awaitable<bool> {
    co_return (co_await timeout(clock, 1h, HeldWork::await(std::move(held), std::move(resumed)))).has_value();
  };
  Task<Result<bool, Elapsed>> waiter = spawn(rt.executor(), "waiter", timeout(clock, 1s, inner(clock, held, resumed)));
  ASSERT_TRUE(testing::eventually([&] { return held->started.load(); }));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1s);
  const bool returned = testing::eventually([&] { return waiter.is_finished(); });
  held->open();
  ASSERT_TRUE(returned) << "the wait outlasted its limit";
  auto joined = rt.block_on(waiter.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (Result<bool, Elapsed>(std::unexpected(Elapsed{}))));
  const auto lines = warnings(log);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.without_time());
  EXPECT_TRUE(lines[0].starts_with(" WARN base::async::timer: Cancelled while waiting for blocking work; "
                                   "the work is left to finish on its own"))
      << lines[0];
}

// The runtime's shutdown waits for blocking work given up on, so that it
// ends before the runtime does, and frees the frames that waited for it.
TEST(AsyncTimeoutShutdownTest, ShutdownWaitsForBlockingWorkGivenUpOn) {
  Track::live = 0;
  ManualClock clock;
  auto held = std::make_shared<HeldWork>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  std::optional<Runtime> rt(std::in_place, RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  Task<Result<std::shared_ptr<Track>, Elapsed>> waiter =
      spawn(rt->executor(), "waiter", timeout(clock, 1s, HeldWork::await(held, resumed)));
  ASSERT_TRUE(testing::eventually([&] { return held->started.load(); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  if (!testing::eventually([&] { return waiter.is_finished(); })) {
    held->open();
    FAIL() << "the wait outlasted its limit";
  }
  // The gate opens while the runtime shuts down: a task that the shutdown
  // aborts opens it as it unwinds.
  struct OpenOnUnwind {
    std::shared_ptr<HeldWork> held;
    ~OpenOnUnwind() {
      if (held) held->open();
    }
  };
  auto opener = [](OpenOnUnwind open, mpsc::Receiver<int> never) -> Awaitable<void> { (void)co_await never.recv(); };
  auto [keep, never] = mpsc::channel<int>(1);
  spawn(rt->executor(), "opener", opener(OpenOnUnwind{held}, std::move(never)));
  rt.reset();
  EXPECT_TRUE(held->finished);
  EXPECT_EQ(Track::live, 0);
  EXPECT_FALSE(*resumed);
}

// The sleep's deadline comes after the abort was asked for but before it
// reached the task: the sleep must not end as if nothing had happened (a
// cancelled pause would reconnect).
TEST_F(AsyncTimerTest, ASleepThatEndsAfterAnAbortUnwinds) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock) -> Awaitable<void> {
    bool woke = false;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the clock outlives the runtime; the flag, the joined task
    auto sleeper = [](ManualClock& clock, bool& woke) -> Awaitable<void> {
      co_await sleep(clock, 10s);
      woke = true;
    };
    Task<void> task = spawn(co_await current_executor(), "sleeper", sleeper(clock, woke));
    co_await settle();
    CO_ASSERT_TRUE(clock.sleepers() == 1u);
    // One worker thread: both land in the task's queue before either runs.
    task.abort();
    clock.advance(10s);
    auto joined = co_await task.join();
    EXPECT_FALSE(woke);
    CO_ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, TaskError::Kind::Aborted);
  }(clock));
}

// Work on the blocking pool cannot be cancelled: past its time the caller
// goes on and the work runs to its end on its own.
TEST_F(AsyncTimerTest, BlockingWorkPastItsTimeIsLeftRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto held = [released, finished] {
    released.wait();
    *finished = true;
    return 7;
  };
  Task<Result<int, Elapsed>> waiting = spawn(rt.executor(), "waiting", spawn_blocking_for(clock, 2s, "held", held));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  auto outcome = rt.block_on(waiting.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (Result<int, Elapsed>(std::unexpected(Elapsed{}))));
  EXPECT_FALSE(*finished);
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return finished->load(); }));

  EXPECT_EQ(rt.block_on(spawn_blocking_for(clock, 2s, "quick", [] { return 7; })), 7);
  EXPECT_THROW((void)rt.block_on(spawn_blocking_for(clock, 2s, "throws", []() -> int { throw std::logic_error("broken"); })),
               std::runtime_error);
}

TEST_F(AsyncTimerTest, IntervalBurstCatchesUpMissedTicksBackToBack) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock, Clock::Instant t0) -> Awaitable<void> {
    Interval interval(clock, 10s, MissedTick::Burst);
    EXPECT_EQ(co_await interval.tick(), t0);  // the first tick is immediate
    clock.advance(35s);
    EXPECT_EQ(co_await interval.tick(), t0 + 10s);
    EXPECT_EQ(co_await interval.tick(), t0 + 20s);
    EXPECT_EQ(co_await interval.tick(), t0 + 30s);

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the interval outlives the joined task
    auto next = [](Interval& interval) -> Awaitable<Clock::Instant> { co_return co_await interval.tick(); };
    Task<Clock::Instant> task = spawn(co_await current_executor(), "tick", next(interval));
    co_await settle();
    EXPECT_FALSE(task.is_finished());
    clock.advance(5s);
    EXPECT_EQ(co_await task.join(), t0 + 40s);
  }(clock, t0));
}

TEST_F(AsyncTimerTest, IntervalDelayRestartsThePeriodFromTheLateTick) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](ManualClock& clock, Clock::Instant t0) -> Awaitable<void> {
    Interval interval(clock, 10s, MissedTick::Delay);
    EXPECT_EQ(co_await interval.tick(), t0);
    EXPECT_EQ(clock.now(), t0);
    clock.advance(10s);
    EXPECT_EQ(co_await interval.tick(), t0 + 10s);  // on time: no drift
    clock.advance(25s);
    EXPECT_EQ(co_await interval.tick(), t0 + 20s);  // late, at t0 + 35s

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the interval outlives the joined task
    auto next = [](Interval& interval) -> Awaitable<Clock::Instant> { co_return co_await interval.tick(); };
    Task<Clock::Instant> task = spawn(co_await current_executor(), "tick", next(interval));
    co_await settle();
    clock.advance(9s);
    co_await settle();
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    EXPECT_EQ(co_await task.join(), t0 + 45s);
  }(clock, t0));
}

TEST(AsyncSystemClockTest, PastDeadlineReturnsAndAbortStopsALongSleep) {
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  SystemClock clock;
  rt.block_on(clock.sleep_until(clock.now() - 1s));
  rt.block_on(sleep(clock, -1s));
  EXPECT_LE(clock.wall_now() - std::chrono::system_clock::now(), 1s);

  Task<void> task = spawn(rt.executor(), "sleeper", sleep(clock, 24h));
  task.abort();
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "task aborted");
}

}  // namespace
}  // namespace base::async
