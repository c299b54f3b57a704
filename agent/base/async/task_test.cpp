#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/eventually.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/test_support.hpp"

namespace base::async {
namespace {

using testing::eventually;
using testing::settle;
using testing::Track;

class AsyncTaskTest : public ::testing::Test {
 protected:
  void TearDown() override { set_task_failure_reporter(nullptr); }
  Runtime rt{{.worker_threads = 1, .blocking_threads = 2}};
};

Awaitable<int> answer() { co_return 42; }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the flag outlives the joined task
Awaitable<void> mark_ran(bool& ran) {
  ran = true;
  co_return;
}

Awaitable<void> wait_forever(mpsc::Receiver<int> rx, std::shared_ptr<bool> started) {
  Track in_frame;
  *started = true;
  (void)co_await rx.recv();
  ADD_FAILURE() << "resumed after abort";
}

TEST_F(AsyncTaskTest, JoinGivesTheValue) {
  Task<int> task = spawn(rt.executor(), "answer", answer());
  EXPECT_EQ(task.name(), "answer");
  EXPECT_EQ(rt.block_on(task.join()), 42);
  EXPECT_FALSE(task.valid());
}

TEST_F(AsyncTaskTest, SpawnNeverRunsTheBodyInsideTheCall) {
  rt.block_on([]() -> Awaitable<void> {
    bool ran = false;
    Task<void> task = spawn(co_await current_executor(), "body", mark_ran(ran));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(co_await task.join());
    EXPECT_TRUE(ran);
  }());
}

TEST_F(AsyncTaskTest, AbortCancelsAWaitingTaskAndUnwindsIt) {
  Track::live = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  auto started = std::make_shared<bool>(false);
  Task<void> task = spawn(rt.executor(), "waiter", wait_forever(std::move(rx), started));
  rt.block_on(settle());
  EXPECT_TRUE(*started);
  EXPECT_FALSE(task.is_finished());
  AbortHandle handle = task.abort_handle();
  handle.abort();
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, TaskError::Kind::Aborted);
  EXPECT_EQ(joined.error().message(), "task aborted");
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(Track::live, 0);
  EXPECT_TRUE(tx.is_closed());  // the receiver went with the frame
  handle.abort();               // aborting a finished task does nothing
}

// A pause timer aborted before it first ran saw its deadline already past,
// did not suspend, and reconnected: the abort reached it only afterwards.
TEST_F(AsyncTaskTest, ATaskAbortedBeforeItStartedNeverRuns) {
  rt.block_on([]() -> Awaitable<void> {
    bool ran = false;
    // One worker thread, and this coroutine does not yield between the two
    // calls: the task cannot have started when it is aborted.
    Task<void> task = spawn(co_await current_executor(), "body", mark_ran(ran));
    task.abort();
    auto joined = co_await task.join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(!joined && joined.error().kind == TaskError::Kind::Aborted);
  }());
}

TEST_F(AsyncTaskTest, AbortAfterTheValueKeepsTheValue) {
  Task<int> task = spawn(rt.executor(), "answer", answer());
  rt.block_on(settle());
  ASSERT_TRUE(task.is_finished());
  task.abort();
  EXPECT_EQ(rt.block_on(task.join()), 42);
}

TEST_F(AsyncTaskTest, EscapedExceptionIsReportedWithTheTaskName) {
  std::vector<std::pair<std::string, std::string>> reports;
  set_task_failure_reporter([&](std::string_view name, std::string_view what) {
    reports.emplace_back(name, what);
  });
  auto failing = []() -> Awaitable<int> {
    throw std::runtime_error("disk on fire");
    co_return 0;
  };
  Task<int> task = spawn(rt.executor(), "tenancy worker", failing());
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), (TaskError{TaskError::Kind::Failed, "disk on fire"}));
  EXPECT_EQ(joined.error().message(), "task failed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::pair<std::string, std::string>{"tenancy worker", "disk on fire"}));
}

TEST_F(AsyncTaskTest, DefaultReporterWritesOneLineToStderr) {
  auto failing = []() -> Awaitable<void> {
    throw std::logic_error("oops");
    co_return;
  };
  ::testing::internal::CaptureStderr();
  Task<void> task = spawn(rt.executor(), "detached", failing());
  (void)rt.block_on(task.join());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "task \"detached\" failed: oops\n");
}

TEST_F(AsyncTaskTest, TaskSetAbortsItsTasksWhenDestroyed) {
  Track::live = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): block_on returns after this ends
  rt.block_on([](mpsc::Sender<int>& out) -> Awaitable<void> {
    auto executor = co_await current_executor();
    auto subscriber = [](mpsc::Sender<int> out) -> Awaitable<void> {
      Track in_frame;
      (void)co_await out.send(1);  // the first fills the channel; the others wait
      (void)co_await out.send(2);
    };
    {
      TaskSet tasks(executor);
      for (int i = 0; i < 3; ++i) tasks.spawn("subscriber", subscriber(out));
      co_await settle();
      EXPECT_EQ(tasks.running(), 3u);
      EXPECT_EQ(Track::live, 3);
    }
    co_await settle();
    EXPECT_EQ(Track::live, 0);

    TaskSet tasks(executor);
    tasks.spawn("subscriber", subscriber(out));
    co_await settle();
    tasks.abort_all();
    co_await tasks.join_all();
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_EQ(Track::live, 0);
  }(tx));
}

TEST_F(AsyncTaskTest, AbortedJoinAllLeavesTheTasksOwnedByTheSet) {
  Track::live = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  rt.block_on([](mpsc::Receiver<int> in) -> Awaitable<void> {
    auto executor = co_await current_executor();
    {
      TaskSet tasks(executor);
      tasks.spawn("waiter", wait_forever(std::move(in), std::make_shared<bool>()));
      auto joiner = spawn(executor, "joiner", tasks.join_all());
      co_await settle();
      joiner.abort();
      co_await settle();
      EXPECT_TRUE(joiner.is_finished());
      EXPECT_EQ(tasks.running(), 1u);
    }
    co_await settle();
    EXPECT_EQ(Track::live, 0);  // destroying the set still aborted the waiter
  }(std::move(rx)));
}

TEST_F(AsyncTaskTest, SpawnBlockingRunsOffTheWorkerThreads) {
  // With a single worker thread, the job can only finish if that thread is
  // free to run the task that releases it.
  rt.block_on([]() -> Awaitable<void> {
    std::latch released(1);
    auto worker_id = std::this_thread::get_id();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the latch outlives the joined task
    auto releaser = [](std::latch& released) -> Awaitable<void> {
      released.count_down();
      co_return;
    };
    auto executor = co_await current_executor();
    auto job = [&released, worker_id] {
      released.wait();
      return std::this_thread::get_id() != worker_id;
    };
    Task<bool> blocking = spawn(executor, "blocking", spawn_blocking(job));
    co_await settle();
    spawn(executor, "releaser", releaser(released));
    EXPECT_EQ(co_await blocking.join(), true);
  }());
}

TEST_F(AsyncTaskTest, SpawnBlockingPassesTheJobsExceptionOn) {
  auto run = []() -> Awaitable<void> {
    co_await spawn_blocking([] { throw std::runtime_error("no such file"); });
  };
  EXPECT_THROW(rt.block_on(run()), std::runtime_error);
}

TEST(AsyncRuntimeTest, TaskSpawnedFromATaskRunsBesideIt) {
  // The parent blocks its thread until the child has run: that works only if
  // the child is not queued behind the parent on the same strand.
  Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::binary_semaphore child_ran(0);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the semaphore outlives the joined task
  auto child = [](std::binary_semaphore& ran) -> Awaitable<void> {
    co_await settle(1);
    ran.release();
  };
  auto parent = [&]() -> Awaitable<bool> {
    Task<void> task = spawn(co_await current_executor(), "child", child(child_ran));
    const bool ran = child_ran.try_acquire_for(std::chrono::seconds(10));
    (void)co_await task.join();
    co_return ran;
  };
  EXPECT_TRUE(rt.block_on(spawn(rt.executor(), "parent", parent()).join()).value());
  EXPECT_TRUE(rt.block_on([&]() -> Awaitable<bool> { co_return co_await parent(); }()));
}

TEST(AsyncRuntimeTest, BlockOnRethrowsAndRunsOnTheRequestedThreads) {
  Runtime rt{{.worker_threads = 3, .blocking_threads = 1}};
  EXPECT_EQ(rt.worker_threads(), 3u);
  auto failing = []() -> Awaitable<void> {
    throw std::invalid_argument("bad root");
    co_return;
  };
  EXPECT_THROW(rt.block_on(failing()), std::invalid_argument);
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(AsyncRuntimeTest, HandlesOutliveTheRuntimeSafely) {
  Track::live = 0;
  AbortHandle handle;
  auto [tx, rx] = mpsc::channel<int>(1);
  {
    Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    handle = spawn(rt.executor(), "waiter", wait_forever(std::move(rx), std::make_shared<bool>())).abort_handle();
    rt.block_on(settle());
    EXPECT_EQ(Track::live, 1);
  }
  // Shutting the runtime down aborted the task and unwound its frame.
  EXPECT_EQ(Track::live, 0);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(handle.is_finished());
  handle.abort();
}

TEST(AsyncRuntimeTest, ShutdownAbortsTasksWhetherStartedOrNot) {
  Track::live = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  std::vector<AbortHandle> handles;
  ::testing::internal::CaptureStderr();
  {
    Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the receiver outlives the runtime, which ends the task
    auto receiver = [](mpsc::Receiver<int>& in) -> Awaitable<void> {
      Track in_frame;
      (void)co_await in.recv();
    };
    for (int i = 0; i < 20; ++i) handles.push_back(spawn(rt.executor(), "waiter", receiver(rx)).abort_handle());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing was abandoned
  for (const auto& handle : handles) EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(Track::live, 0);
}

TEST(AsyncRuntimeTest, ShutdownAbortsATaskSpawnedWhileUnwinding) {
  Track::live = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  auto [late_tx, late_rx] = mpsc::channel<int>(1);
  ::testing::internal::CaptureStderr();
  {
    Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    // A cleanup guard that starts a task while its owner unwinds from the
    // shutdown abort.
    auto parent = [](mpsc::Receiver<int> in, mpsc::Receiver<int> late_in) -> Awaitable<void> {
      struct SpawnOnUnwind {
        Executor executor;
        mpsc::Receiver<int> in;
        ~SpawnOnUnwind() { spawn(executor, "cleanup", wait_forever(std::move(in), std::make_shared<bool>())); }
      } guard{co_await current_executor(), std::move(late_in)};
      (void)co_await in.recv();
    };
    spawn(rt.executor(), "parent", parent(std::move(rx), std::move(late_rx)));
    rt.block_on(settle());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing was abandoned
  EXPECT_EQ(Track::live, 0);
}

Awaitable<std::thread::id> thread_of() { co_return std::this_thread::get_id(); }

std::thread::id thread_of(Runtime& rt, const Executor& on) {
  return rt.block_on(spawn(on, "where", thread_of()).join()).value();
}

TEST(AsyncRuntimeTest, ServingLoopsAreTakenInTurnEachOnAThreadOfItsOwn) {
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1, .serving_loops = 2}};
  const std::thread::id worker = thread_of(rt, rt.executor());
  const Executor first = serving_executor(rt.executor());
  const Executor second = serving_executor(rt.executor());
  // Asked from a serving loop, the turn goes on.
  const Executor third = serving_executor(first);
  EXPECT_NE(thread_of(rt, first), worker);
  EXPECT_NE(thread_of(rt, second), worker);
  EXPECT_NE(thread_of(rt, first), thread_of(rt, second));
  EXPECT_EQ(thread_of(rt, third), thread_of(rt, first));
}

TEST(AsyncRuntimeTest, WithoutServingLoopsConnectionsAreServedByTheWorkers) {
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  EXPECT_EQ(thread_of(rt, serving_executor(rt.executor())), thread_of(rt, rt.executor()));
}

TEST(AsyncRuntimeTest, AServingLoopBlocksOnTheRuntimesPoolAndResumesOnItself) {
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1, .serving_loops = 1}};
  const Executor loop = serving_executor(rt.executor());
  auto hop = []() -> Awaitable<std::pair<bool, bool>> {
    const std::thread::id before = std::this_thread::get_id();
    const std::thread::id job = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{job != before, std::this_thread::get_id() == before};
  };
  const auto [elsewhere, back] = rt.block_on(spawn(loop, "hop", hop()).join()).value();
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(back);
}

// Long work on the side loop leaves the blocking pool to the others: with
// the workers' only pool thread held, the side loop's blocking work still
// runs, on a thread of neither.
TEST(AsyncRuntimeTest, TheSideLoopBlocksOnAPoolOfItsOwn) {
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1, .side_loop = true}};
  const std::thread::id worker = thread_of(rt, rt.executor());
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  auto hold = [&]() -> Awaitable<void> {
    co_await spawn_blocking([&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  Task<void> held = spawn(rt.executor(), "hold", hold());
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  const Executor side = side_executor(rt.executor());
  EXPECT_NE(thread_of(rt, side), worker);
  auto job = []() -> Awaitable<std::thread::id> { co_return co_await spawn_blocking([] { return std::this_thread::get_id(); }); };
  const auto ran_on = rt.block_on(spawn(side, "side job", job()).join());
  release = true;
  ASSERT_TRUE(ran_on);
  EXPECT_NE(*ran_on, worker);
  EXPECT_NE(*ran_on, thread_of(rt, side));
  EXPECT_TRUE(rt.block_on(held.join()));
}

TEST(AsyncRuntimeTest, WithoutASideLoopSideWorkRunsOnTheWorkers) {
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  EXPECT_EQ(thread_of(rt, side_executor(rt.executor())), thread_of(rt, rt.executor()));
}

TEST(AsyncRuntimeTest, ShutdownUnwindsTasksOnEveryLoop) {
  // A task on the workers joins one on a serving loop, as a component
  // waits for its connections: both unwind, nothing is abandoned.
  Track::live = 0;
  auto [tx, rx] = mpsc::channel<int>(1);
  std::vector<AbortHandle> handles;
  ::testing::internal::CaptureStderr();
  {
    Runtime rt{{.worker_threads = 1, .blocking_threads = 1, .serving_loops = 2}};
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the receiver outlives the runtime, which ends the task
    auto receiver = [](mpsc::Receiver<int>& in) -> Awaitable<void> {
      Track in_frame;
      (void)co_await in.recv();
    };
    auto joiner = [](Task<void> served) -> Awaitable<void> {
      Track in_frame;
      (void)co_await served.join();
    };
    for (int i = 0; i < 4; ++i) {
      Task<void> served = spawn(serving_executor(rt.executor()), "served", receiver(rx));
      handles.push_back(served.abort_handle());
      handles.push_back(spawn(rt.executor(), "joiner", joiner(std::move(served))).abort_handle());
    }
    EXPECT_TRUE(eventually([] { return Track::live == 8; }));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing was abandoned
  for (const auto& handle : handles) EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(Track::live, 0);
}

// Compiler canary: g++ 12 destroys an aggregate built inside a co_await
// operand twice. Each line keeps exactly one live Track while the channel
// holds it; a faulty compiler shows a count off by one (or a use-after-free
// under ASan).
struct Agg {
  std::shared_ptr<Track> p;
};
using Cmd = std::variant<int, Agg>;

Awaitable<int> own_coroutine_by_value(Cmd cmd) { co_return static_cast<int>(std::get<Agg>(cmd).p.use_count()); }
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the case under test
Awaitable<int> own_coroutine_by_ref(const Cmd& cmd) { co_return static_cast<int>(std::get<Agg>(cmd).p.use_count()); }

TEST(AsyncCompilerCanary, TemporariesInsideCoAwaitKeepTheirCounts) {
  Track::live = 0;
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  rt.block_on([]() -> Awaitable<void> {
    auto [agg_tx, agg_rx] = mpsc::channel<Agg>(1);
    EXPECT_TRUE(co_await agg_tx.send(Agg{std::make_shared<Track>()}));
    EXPECT_EQ(Track::live, 1);
    EXPECT_EQ((co_await agg_rx.recv())->p.use_count(), 1);
    EXPECT_EQ(Track::live, 0);

    auto [cmd_tx, cmd_rx] = mpsc::channel<Cmd>(1);
    EXPECT_TRUE(co_await cmd_tx.send(Cmd{Agg{std::make_shared<Track>()}}));
    EXPECT_EQ(Track::live, 1);
    EXPECT_EQ(std::get<Agg>(*co_await cmd_rx.recv()).p.use_count(), 1);
    EXPECT_EQ(Track::live, 0);

    auto sp = std::make_shared<Track>();
    EXPECT_TRUE(co_await agg_tx.send(Agg{sp}));
    EXPECT_EQ(sp.use_count(), 2);
    EXPECT_EQ((co_await agg_rx.recv())->p.use_count(), 2);
    EXPECT_EQ(sp.use_count(), 1);
    sp.reset();
    EXPECT_EQ(Track::live, 0);

    EXPECT_EQ(co_await own_coroutine_by_value(Cmd{Agg{std::make_shared<Track>()}}), 1);
    EXPECT_EQ(co_await own_coroutine_by_ref(Cmd{Agg{std::make_shared<Track>()}}), 1);
    EXPECT_EQ(Track::live, 0);

    auto keep = std::make_shared<Track>();
    auto executor = co_await current_executor();
    int seen = co_await boost::asio::co_spawn(
        executor, [keep]() -> Awaitable<int> { co_return static_cast<int>(keep.use_count()); },
        boost::asio::use_awaitable);
    EXPECT_EQ(seen, 2);
    co_await settle();  // the spawned frame, which holds the lambda, ends after it resumed us
    EXPECT_EQ(keep.use_count(), 1);
    keep.reset();
    EXPECT_EQ(Track::live, 0);
  }());
}

}  // namespace
}  // namespace base::async
