#include "manager/src/tenancies/work_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace manager::tenancies {
namespace {

// A request made just as the run on its way ends, from another thread, as
// tray workers and the tenancy's helpers do: it is either taken up by the
// run (which is then made again) or runs itself. Neither is lost.
TEST(WorkGateTest, ARequestMadeAsTheRunEndsIsNeverLost) {
  constexpr int kRounds = 50'000;
  const WorkGate gate = new_work_gate();
  // Round r starts when `round` becomes r; each side reports the round it
  // is done with.
  std::atomic<int> round{0};
  std::atomic<int> requested{0};
  std::atomic<bool> taken_up{false};
  std::atomic<bool> ran_itself{false};
  std::thread requester([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() != r) std::this_thread::yield();
      auto claim = WorkClaim::take(gate);
      ran_itself.store(claim.has_value());
      // Its own run, done with at once; nothing was asked meanwhile.
      if (claim) EXPECT_FALSE(claim->finish());
      requested.store(r);
    }
  });
  int lost = 0;
  for (int r = 1; r <= kRounds; ++r) {
    auto running = WorkClaim::take(gate);
    ASSERT_TRUE(running) << "round " << r;
    round.store(r);
    taken_up.store(running->finish());
    while (requested.load() != r) std::this_thread::yield();
    if (!taken_up.load() && !ran_itself.load()) ++lost;
    // A request taken up is made again: by then the gate is free.
    if (taken_up.load()) {
      auto again = WorkClaim::take(gate);
      ASSERT_TRUE(again) << "round " << r;
      EXPECT_FALSE(again->finish());
    }
  }
  requester.join();
  EXPECT_EQ(lost, 0) << "of " << kRounds << " requests made as the run ended";
}

// Requests folded into the run on the way cost one run more, however many.
TEST(WorkGateTest, RequestsMadeDuringARunFoldIntoOneMore) {
  const WorkGate gate = new_work_gate();
  auto running = WorkClaim::take(gate);
  ASSERT_TRUE(running);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(WorkClaim::take(gate));
  EXPECT_TRUE(running->finish());
  auto again = WorkClaim::take(gate);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->finish());
  // A claim dropped without `finish` frees the gate all the same.
  { auto dropped = WorkClaim::take(gate); }
  EXPECT_TRUE(WorkClaim::take(gate));
}

}  // namespace
}  // namespace manager::tenancies
