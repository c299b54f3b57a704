/*
 * Runs a small command loop as a component and checks how requests, sends and stops end for its
 * callers. The fixture's `start` spawns the loop into `tasks_` and hands back the sending side of
 * its channel; `stop` sends Quit through that side and then finishes the tasks. The test thread
 * blocks on each coroutine while the runtime's workers run the loop. Time is a manual clock, so a
 * deadline passes only when a second thread advances it.
 */
#include "base/async/component.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/strand.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/log/capture.hpp"

namespace base::async {
namespace {

using namespace std::chrono_literals;

struct Ask {
  oneshot::Sender<int> reply;
};
struct Quit {};
using Command = std::variant<Ask, Quit>;

// A loop that answers Ask with 7, drops the reply when told so, and ends on
// Quit (or, with `linger`, sleeps an hour first).
Awaitable<void> serve(mpsc::Receiver<Command> commands, ClockRef clock, bool drop_replies, bool linger) {
  for (;;) {
    auto next = co_await commands.recv();
    // An empty receive ends the loop just as Quit does. Past this line the command can only be an
    // Ask, which the `std::get` below relies on.
    if (!next || std::holds_alternative<Quit>(*next)) break;
    // When replies are dropped, the sender is destroyed unsent with `next` at the end of this
    // pass, and the requester sees Ended.
    if (!drop_replies) (void)std::move(std::get<Ask>(*next).reply).send(7);
  }
  if (linger) co_await sleep(clock, 1h);
}

Command ask(oneshot::Sender<int> reply) { return Ask{std::move(reply)}; }

class ComponentTest : public ::testing::Test {
 protected:
  Commands<Command> start(bool drop_replies = false, bool linger = false) {
    auto [sender, receiver] = mpsc::channel<Command>(4);
    tasks_.emplace(runtime_.executor(), clock_, "sample");
    tasks_->spawn("serve", serve(std::move(receiver), clock_, drop_replies, linger));
    return Commands<Command>(std::move(sender));
  }

  // The stop of a sample owner: Quit, then finish.
  bool stop(const Commands<Command>& commands, Deadline deadline) {
    return runtime_.block_on(stop_sample(*tasks_, commands, deadline));
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the owner of `tasks`
  static Awaitable<bool> stop_sample(ComponentTasks& tasks, Commands<Command> commands, Deadline deadline) {
    // The result is ignored on purpose of order: `finish` must run even when Quit could not be
    // delivered, as in a second stop after the loop has ended.
    co_await tasks.ask(commands.send(Quit{}), deadline);
    co_return co_await tasks.finish(deadline);
  }

  // Members are destroyed in reverse order, so `tasks_` goes first, while the runtime and clock it
  // was built with still exist.
  ManualClock clock_;
  Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  log::LogCapture log_;
  std::optional<ComponentTasks> tasks_;
};

TEST_F(ComponentTest, RequestsAreAnsweredUntilTheComponentEnds) {
  const Commands<Command> commands = start();
  EXPECT_EQ(runtime_.block_on(commands.request<int>(ask)), 7);
  const Commands<Command> copy = commands;
  EXPECT_EQ(runtime_.block_on(copy.request<int>(ask)), 7);

  EXPECT_TRUE(stop(commands, clock_.now() + 1s));
  EXPECT_EQ(tasks_->running(), 0u);
  EXPECT_EQ(runtime_.block_on(copy.request<int>(ask)), std::unexpected(Ended{}));
  // `ask` also tells whether the command got into the channel: false here, since the loop has
  // gone, but true when the loop took it and dropped the reply.
  EXPECT_EQ(runtime_.block_on(copy.ask<int>(ask)), std::unexpected(NoAnswer{.queued = false}));
  EXPECT_FALSE(runtime_.block_on(copy.send(Quit{})));
  EXPECT_FALSE(copy.try_send(Quit{}));
  // A second stop finds nothing to do.
  EXPECT_TRUE(stop(commands, clock_.now()));
  EXPECT_FALSE(log_.contains("aborted"));
}

TEST_F(ComponentTest, ARequestDroppedUnansweredIsEnded) {
  const Commands<Command> commands = start(/*drop_replies=*/true);
  EXPECT_EQ(runtime_.block_on(commands.request<int>(ask)), std::unexpected(Ended{}));
  EXPECT_EQ(runtime_.block_on(commands.ask<int>(ask)), std::unexpected(NoAnswer{.queued = true}));
}

TEST_F(ComponentTest, WhatOutlastsTheDeadlineIsAborted) {
  const Commands<Command> commands = start(false, /*linger=*/true);
  // The lingering task and the stop's deadline timer sleep; then time is up.
  std::thread mover([this] {
    // Advancing needs its own thread because the test thread is blocked in `stop`. Waiting for
    // both sleepers ensures the deadline was computed before the clock moves; 5s then reaches it
    // exactly, far short of the loop's hour.
    if (clock_.wait_for_sleepers(2)) clock_.advance(5s);
  });
  EXPECT_FALSE(stop(commands, clock_.now() + 5s));
  mover.join();
  EXPECT_EQ(tasks_->running(), 0u);
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_TRUE(
      log_.contains(" WARN base::async::component: sample: 1 task(s) still running at the stop deadline, aborted"));
}

TEST_F(ComponentTest, AnAskThatFindsNoRoomGivesUpAtTheDeadline) {
  // `receiver` stays in scope unread, so the second send meets a full channel, not a closed one.
  auto [sender, receiver] = mpsc::channel<Command>(1);
  const Commands<Command> commands(std::move(sender));
  ASSERT_TRUE(commands.try_send(Quit{}));  // full, and nobody reads
  ComponentTasks tasks(runtime_.executor(), clock_, "sample");
  std::thread mover([this] {
    if (clock_.wait_for_sleepers(1)) clock_.advance(1s);
  });
  const bool asked = runtime_.block_on(tasks.ask(commands.send(Quit{}), clock_.now() + 1s));
  mover.join();
  EXPECT_FALSE(asked);
  // Nothing was spawned into `tasks`, so finishing succeeds even with no time left.
  EXPECT_TRUE(runtime_.block_on(tasks.finish(clock_.now())));
}

TEST(PlainExecutorTest, UnwrapsStrandsAndTaskState) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  const Executor plain = runtime.executor();
  EXPECT_EQ(plain_executor(plain), plain);
  const Executor strand = boost::asio::make_strand(plain);
  EXPECT_EQ(plain_executor(strand), plain);
  // A task's own executor (a strand over its log state) unwraps to the
  // runtime's too.
  EXPECT_EQ(runtime.block_on(current_executor()), plain);
  // Reads the executor without unwrapping it, to show that the task really runs on a wrapped one.
  auto raw = runtime.block_on([]() -> Awaitable<Executor> { co_return co_await boost::asio::this_coro::executor; }());
  EXPECT_NE(raw, plain);
  EXPECT_EQ(plain_executor(raw), plain);
}

}  // namespace
}  // namespace base::async
