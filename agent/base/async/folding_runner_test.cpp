#include "base/async/folding_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

namespace base::async {
namespace {

std::optional<int> take_one(int& waiting) {
  if (waiting == 0) return std::nullopt;
  --waiting;
  return 1;
}

bool take_flag(bool& again) { return std::exchange(again, false); }

// A request added from another thread just as the turn on its way finds
// nothing more to take, as tray workers and the tenancy's helpers add them:
// it is either taken by that turn or starts a turn of its own, never left
// waiting with no runner, and the two turns never run together.
TEST(FoldingRunnerTest, ARequestAddedAsTheTurnEndsIsTakenByItOrStartsTheNext) {
  constexpr int kRounds = 50'000;
  FoldingRunner<int> runner;
  const auto one_more = [](int& waiting) {
    ++waiting;
    return true;
  };
  std::atomic<bool> in_turn{false};
  std::atomic<int> overlaps{0};
  // Drives a turn to its end; cleared before each `next`, since once it
  // ends the turn another may begin at once.
  const auto drive = [&](FoldingRunner<int>::Turn& turn) {
    if (in_turn.exchange(true)) overlaps.fetch_add(1);
    while (true) {
      in_turn.store(false);
      if (!turn.next(take_one)) break;
      if (in_turn.exchange(true)) overlaps.fetch_add(1);
    }
  };
  // Round r starts when `round` becomes r; the adder reports the round it
  // is done with.
  std::atomic<int> round{0};
  std::atomic<int> added{0};
  std::thread adder([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() != r) std::this_thread::yield();
      if (auto turn = runner.add(one_more)) drive(*turn);
      added.store(r);
    }
  });
  int stranded = 0;
  for (int r = 1; r <= kRounds; ++r) {
    auto turn = runner.add(one_more);
    ASSERT_TRUE(turn) << "round " << r;
    round.store(r);
    drive(*turn);
    while (added.load() != r) std::this_thread::yield();
    stranded += runner.with_waiting([](int& waiting) { return std::exchange(waiting, 0); });
  }
  adder.join();
  EXPECT_EQ(stranded, 0) << "of " << kRounds << " requests added as the turn ended";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(runner.running());
}

// A claim made just as the turn on its way finishes, from another thread:
// it is either folded into that turn (whose caller asks again) or gets a
// turn of its own. Neither is lost.
TEST(FoldingRunnerTest, AClaimMadeAsTheTurnFinishesIsNeverLost) {
  constexpr int kRounds = 50'000;
  FoldingRunner<bool> runner;
  const auto asked_again = [](bool& again) { again = true; };
  // Round r starts when `round` becomes r; each side reports the round it
  // is done with.
  std::atomic<int> round{0};
  std::atomic<int> requested{0};
  std::atomic<bool> folded{false};
  std::atomic<bool> ran_itself{false};
  std::thread requester([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() != r) std::this_thread::yield();
      auto turn = runner.claim(asked_again);
      ran_itself.store(turn.has_value());
      // Its own run, done with at once; nothing was asked meanwhile.
      if (turn) EXPECT_FALSE(turn->finish(take_flag));
      requested.store(r);
    }
  });
  int lost = 0;
  for (int r = 1; r <= kRounds; ++r) {
    auto running = runner.claim(asked_again);
    ASSERT_TRUE(running) << "round " << r;
    round.store(r);
    folded.store(running->finish(take_flag));
    while (requested.load() != r) std::this_thread::yield();
    if (!folded.load() && !ran_itself.load()) ++lost;
    // A request folded in is asked again: by then the runner is free.
    if (folded.load()) {
      auto again = runner.claim(asked_again);
      ASSERT_TRUE(again) << "round " << r;
      EXPECT_FALSE(again->finish(take_flag));
    }
  }
  requester.join();
  EXPECT_EQ(lost, 0) << "of " << kRounds << " requests made as the turn finished";
}

// What each way of asking leaves to the next turn: claims folded while a
// turn runs cost one more, however many; a turn dropped without `finish`
// frees the runner and leaves what waits; `add` starts no turn for nothing.
TEST(FoldingRunnerTest, WhatATurnLeavesToTheNext) {
  FoldingRunner<bool> runner;
  const auto asked_again = [](bool& again) { again = true; };
  auto running = runner.claim(asked_again);
  ASSERT_TRUE(running);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(runner.claim(asked_again));
  EXPECT_TRUE(running->finish(take_flag));
  EXPECT_FALSE(running->held());

  { auto dropped = runner.claim(asked_again); }
  auto after_drop = runner.claim(asked_again);
  ASSERT_TRUE(after_drop) << "a dropped turn frees the runner";
  EXPECT_FALSE(runner.claim(asked_again));
  after_drop.reset();
  EXPECT_TRUE(runner.with_waiting([](bool& again) { return again; })) << "what waits is kept for the next turn";

  FoldingRunner<int> queue;
  EXPECT_FALSE(queue.add([](int& waiting) { return waiting > 0; })) << "nothing waits";
  EXPECT_FALSE(queue.claim([](int&) {}, [](const int& waiting) { return waiting > 0; })) << "not admitted";
  EXPECT_FALSE(queue.running());
}

// The turn keeps what it needs: the runner's owner may end first.
TEST(FoldingRunnerTest, ATurnOutlivesItsRunner) {
  std::optional<FoldingRunner<int>::Turn> turn;
  {
    FoldingRunner<int> runner;
    turn = runner.add([](int& waiting) {
      waiting = 2;
      return true;
    });
  }
  ASSERT_TRUE(turn);
  EXPECT_TRUE(turn->next(take_one));
  EXPECT_TRUE(turn->next(take_one));
  EXPECT_FALSE(turn->next(take_one));
}

}  // namespace
}  // namespace base::async
