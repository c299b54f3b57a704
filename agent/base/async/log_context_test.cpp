// Log contexts travel with their tasks: across worker threads, into child
// tasks and into blocking work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/capture.hpp"
#include "base/log/log.hpp"
#include "base/log/span.hpp"

namespace base::async {
namespace {

constexpr std::string_view kLogTarget = "test";

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr int kHopTries = 10000;

// Yields to the runtime until the coroutine runs on a thread for which
// `wanted(thread)` holds; false when that did not happen within the tries.
template <class Wanted>
Awaitable<bool> hop_until(Wanted wanted) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < kHopTries; ++i) {
    if (wanted(std::this_thread::get_id())) co_return true;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  co_return wanted(std::this_thread::get_id());
}

// Enters a span on one worker, resumes on another inside it and ends it
// there. The span text is long enough to live on the heap, and the task's
// frame is freed when it returns: a span list that kept pointing at it would
// read freed memory.
Awaitable<std::thread::id> work_in_span(std::shared_ptr<bool> hopped) {
  const std::thread::id first = std::this_thread::get_id();
  {
    const log::Span span("tenancy", log::field("user", "S-1-5-21-1111111111-2222222222-1000"));
    MG_INFO("before");
    *hopped = co_await hop_until([first](std::thread::id now) { return now != first; });
    MG_INFO("after");
  }
  co_return first;
}

Awaitable<void> log_on(std::thread::id thread, std::shared_ptr<bool> reached) {
  *reached = co_await hop_until([thread](std::thread::id now) { return now == thread; });
  MG_INFO("other");
}

TEST(LogContextTest, SpanHeldAcrossAWaitFollowsItsTaskToAnotherThread) {
  const log::LogCapture capture;
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto hopped = std::make_shared<bool>(false);
  auto reached = std::make_shared<bool>(false);
  const auto first = runtime.block_on(spawn(runtime.executor(), "work", work_in_span(hopped)).join());
  ASSERT_TRUE(first);
  if (!*hopped) GTEST_SKIP() << "the task never resumed on another worker";
  // Back on the thread where the span began: it left nothing behind there.
  (void)runtime.block_on(spawn(runtime.executor(), "other", log_on(*first, reached)).join());
  if (!*reached) GTEST_SKIP() << "no task ran on the first worker again";
  MG_INFO("main");
  EXPECT_THAT(capture.without_time(),
              ElementsAre(" INFO tenancy{user=S-1-5-21-1111111111-2222222222-1000}: test: before",
                          " INFO tenancy{user=S-1-5-21-1111111111-2222222222-1000}: test: after",
                          " INFO test: other", " INFO test: main"));
}

Awaitable<void> child() {
  MG_INFO("child");
  co_return;
}

Awaitable<void> parent() {
  MG_INFO("parent");
  co_await spawn_blocking([] { MG_INFO("blocking"); });
  {
    const log::Span span("connect");
    auto executor = co_await current_executor();
    (void)co_await spawn(executor, "child", child()).join();
  }
  auto executor = co_await current_executor();
  // An explicit context replaces the spawner's.
  (void)co_await spawn(executor, "apart", child(), log::Context().with("probe")).join();
}

TEST(LogContextTest, TasksCarryTheirContextIntoChildrenAndBlockingWork) {
  const log::LogCapture capture;
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  const log::Context context = log::Context().with("tenancy", log::field("user", "default"));
  (void)runtime.block_on(spawn(runtime.executor(), "parent", parent(), context).join());
  // The spawner's own thread is no part of the task's context.
  MG_INFO("main");
  EXPECT_THAT(capture.without_time(), ElementsAre(" INFO tenancy{user=default}: test: parent",
                                                  " INFO tenancy{user=default}: test: blocking",
                                                  " INFO tenancy{user=default}:connect: test: child",
                                                  " INFO probe: test: child", " INFO test: main"));
}

TEST(LogContextTest, ContextsAndTheirText) {
  const log::LogCapture capture;
  EXPECT_TRUE(log::Context().empty());
  EXPECT_EQ(log::Context::current(), log::Context());
  const log::Context outer = log::Context().with("a", log::field("x", 1), log::field("y", "z"));
  EXPECT_EQ(outer.text(), "a{x=1 y=z}:");
  EXPECT_EQ(outer.with("b").text(), "a{x=1 y=z}:b:");
  EXPECT_EQ(outer.text(), "a{x=1 y=z}:");  // unchanged: contexts are values
  {
    const log::Span span("thread", log::field("n", 2));
    EXPECT_EQ(log::Context::current().text(), "thread{n=2}:");
    // A task spawned from a thread inside a span carries the span.
    Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    (void)runtime.block_on(spawn(runtime.executor(), "child", child()).join());
  }
  EXPECT_THAT(capture.without_time(), UnorderedElementsAre(" INFO thread{n=2}: test: child"));
}

TEST(LogContextDeathTest, ThreadSpanEndedOnAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto span = std::make_unique<log::Span>("moved");
        std::thread([&span] { span.reset(); }).join();
      },
      "log span \"moved\" made outside a task ended on another thread");
}

}  // namespace
}  // namespace base::async
