/*
 * Exercises the asynchronous mutex and reader-writer lock for exclusion, arrival order and aborted
 * waits. The coroutine tests hold a lock themselves, spawn tasks that queue behind it, call
 * `settle` so those tasks reach their wait, then release or abort and join. Order is judged from
 * what the tasks wrote into a shared vector or value. All but the stress test share a fixture
 * whose single worker keeps that order predictable.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/task.hpp"
#include "base/async/test_support.hpp"

namespace base::async {
namespace {

using testing::settle;

class AsyncLockTest : public ::testing::Test {
 protected:
  // With one worker, tasks interleave at suspension points and not in parallel, so the reader and
  // writer coroutines can push to a plain vector even while two readers share the lock.
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
};

TEST(AsyncMutexStress, KeepsACounterExactAcrossThreadsAndWaits) {
  Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
  Mutex<long> counter{0};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](Mutex<long>& counter) -> Awaitable<void> {
    TaskSet tasks(co_await current_executor());
    // The spawned lambda takes the counter as a parameter and captures nothing: its closure dies
    // with the spawn statement, while the coroutine frame keeps its parameters.
    for (int t = 0; t < 50; ++t) {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): joined while the counter is held
      tasks.spawn("adder", [](Mutex<long>& counter) -> Awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto guard = co_await counter.lock();
          // Read before the suspension and written back after it, so overlapping holders would
          // lose an increment: two that both read 7 would both store 8, and the total would miss
          // 50 * 100 = 5000.
          const long seen = *guard;
          co_await settle(1);  // hold the lock across a suspension
          *guard = seen + 1;
        }
      }(counter));
    }
    co_await tasks.join_all();
    EXPECT_EQ(*(co_await counter.lock()), 5000);
  }(counter));
}

TEST_F(AsyncLockTest, MutexServesWaitersInArrivalOrder) {
  rt.block_on([]() -> Awaitable<void> {
    Mutex<std::vector<std::string>> log;
    auto holder = co_await log.lock();
    EXPECT_FALSE(log.try_lock());

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): joined while the log is held
    auto locker = [](Mutex<std::vector<std::string>>& log, std::string name) -> Awaitable<void> {
      auto guard = co_await log.lock();
      guard->push_back(std::move(name));
    };
    auto executor = co_await current_executor();
    TaskSet tasks(executor);
    // Settling after each spawn lets that task queue before the next one exists, which fixes the
    // arrival order as a, b, c.
    for (const char* name : {"a", "b", "c"}) {
      tasks.spawn(name, locker(log, name));
      co_await settle();
    }
    EXPECT_FALSE(log.try_lock());  // waiters queued: a newcomer does not overtake them
    // Passes ownership straight to "a", the oldest waiter; the mutex never becomes free in
    // between.
    holder.unlock();
    co_await tasks.join_all();
    auto guard = log.try_lock();
    // The plain gtest ASSERT macros use `return`, which a coroutine does not allow.
    CO_ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, (std::vector<std::string>{"a", "b", "c"}));
  }());
}

TEST_F(AsyncLockTest, MutexAbortedWaiterDoesNotTakeTheLock) {
  rt.block_on([]() -> Awaitable<void> {
    Mutex<int> value{0};
    auto holder = co_await value.lock();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): joined while the value is held
    auto setter = [](Mutex<int>& value, int v) -> Awaitable<void> { *(co_await value.lock()) = v; };
    auto executor = co_await current_executor();
    Task<void> first = spawn(executor, "first", setter(value, 1));
    Task<void> second = spawn(executor, "second", setter(value, 2));
    co_await settle();
    first.abort();
    // Joined before the unlock, so the aborted waiter is gone when the lock is handed to the front
    // of the queue, now `second`.
    EXPECT_EQ((co_await first.join()).error().kind, TaskError::Kind::Aborted);
    holder.unlock();
    EXPECT_TRUE(co_await second.join());
    EXPECT_EQ(**value.try_lock(), 2);
  }());
}

TEST_F(AsyncLockTest, RwLockSharesReadersAndExcludesWriters) {
  // The try calls do not suspend, so this test needs no coroutine.
  RwLock<int> lock{1};
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1 + **r2, 2);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  r2.reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  **w = 5;
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w.reset();
  EXPECT_EQ(**lock.try_read(), 5);
}

using Log = std::vector<std::string>;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test holds both until its tasks end
Awaitable<void> reader(RwLock<int>& lock, Log& log, std::string name) {
  // The guard lives until the coroutine ends, so " out" is logged under the lock. The settle in
  // between gives others a chance to enter, which makes sharing visible as two "in" entries in a
  // row.
  auto guard = co_await lock.read();
  log.push_back(name + " in");
  co_await settle();
  log.push_back(name + " out");
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test holds both until its tasks end
Awaitable<void> writer(RwLock<int>& lock, Log& log, std::string name) {
  auto guard = co_await lock.write();
  log.push_back(name + " in");
  co_await settle();
  log.push_back(name + " out");
}

TEST_F(AsyncLockTest, RwLockWaitingWriterHoldsBackLaterReaders) {
  rt.block_on([]() -> Awaitable<void> {
    RwLock<int> lock;
    Log log;
    auto held = co_await lock.read();
    TaskSet tasks(co_await current_executor());
    tasks.spawn("w", writer(lock, log, "w"));
    co_await settle();
    EXPECT_FALSE(lock.try_read());  // a writer is waiting
    tasks.spawn("r", reader(lock, log, "r"));
    co_await settle();
    EXPECT_TRUE(log.empty());
    held.unlock();
    co_await tasks.join_all();
    // Had the later reader joined the one already holding the lock, "r in" would come first.
    EXPECT_EQ(log, (Log{"w in", "w out", "r in", "r out"}));
  }());
}

TEST_F(AsyncLockTest, RwLockLetsQueuedReadersInTogether) {
  rt.block_on([]() -> Awaitable<void> {
    RwLock<int> lock;
    Log log;
    auto held = co_await lock.write();
    TaskSet tasks(co_await current_executor());
    tasks.spawn("r1", reader(lock, log, "r1"));
    tasks.spawn("r2", reader(lock, log, "r2"));
    tasks.spawn("w", writer(lock, log, "w"));
    co_await settle();
    // Admits both readers at once; the writer queued behind them has to wait until both are out.
    held.unlock();
    co_await tasks.join_all();
    EXPECT_EQ(log, (Log{"r1 in", "r2 in", "r1 out", "r2 out", "w in", "w out"}));
  }());
}

TEST_F(AsyncLockTest, RwLockAbortedWriterReleasesTheReadersBehindIt) {
  rt.block_on([]() -> Awaitable<void> {
    RwLock<int> lock;
    Log log;
    auto held = co_await lock.read();
    auto executor = co_await current_executor();
    Task<void> w = spawn(executor, "w", writer(lock, log, "w"));
    co_await settle();
    Task<void> r = spawn(executor, "r", reader(lock, log, "r"));
    co_await settle();
    w.abort();
    EXPECT_FALSE(co_await w.join());
    // No unlock happens before this join, so the abort itself must let the queued reader in;
    // otherwise the join would never finish.
    EXPECT_TRUE(co_await r.join());  // while the first reader still holds the lock
    EXPECT_EQ(log, (Log{"r in", "r out"}));
  }());
}

}  // namespace
}  // namespace base::async
