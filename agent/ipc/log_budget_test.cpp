#include "ipc/log_budget.hpp"

#include <gtest/gtest.h>

namespace ipc {
namespace {

using namespace std::chrono_literals;
using Grant = TrayLogBudget::Grant;

TEST(TrayLogBudgetTest, ABurstThenTheRateAndTheGapIsCounted) {
  base::async::ManualClock clock;
  TrayLogBudget budget(clock);
  // The whole burst at once, then nothing.
  for (std::size_t spent = 0; spent < kTrayLogBurst; spent += 4096) EXPECT_TRUE(budget.take(4096).allowed);
  EXPECT_EQ(budget.take(1), (Grant{.allowed = false}));
  EXPECT_EQ(budget.take(1), (Grant{.allowed = false}));

  // A second later, a second's worth: the line allowed tells of the two before.
  clock.advance(1s);
  EXPECT_EQ(budget.take(kTrayLogRate + 1), (Grant{.allowed = false}));
  EXPECT_EQ(budget.take(kTrayLogRate), (Grant{.allowed = true, .dropped = 3}));
  EXPECT_EQ(budget.take(1), (Grant{.allowed = false}));

  // A long quiet time refills no more than the burst.
  clock.advance(24h);
  EXPECT_EQ(budget.take(kTrayLogBurst), (Grant{.allowed = true, .dropped = 1}));
  EXPECT_FALSE(budget.take(1).allowed);
}

// The account that sent most of the latest commands, the one that sent the
// latest on a tie; commands older than the kept ones count for nothing.
TEST(RecentRequestersTest, TheAccountThatSentMostOfTheLatestCommands) {
  base::async::ManualClock clock;
  const auto alice = std::make_shared<TrayLogBudget>(clock, "alice");
  const auto bob = std::make_shared<TrayLogBudget>(clock, "bob");
  RecentRequesters requesters;
  EXPECT_EQ(requesters.busiest(), nullptr);
  requesters.note(nullptr);
  EXPECT_EQ(requesters.busiest(), nullptr);

  requesters.note(alice);
  requesters.note(bob);
  EXPECT_EQ(requesters.busiest(), bob);
  requesters.note(alice);
  EXPECT_EQ(requesters.busiest(), alice);

  for (std::size_t i = 0; i < RecentRequesters::kKept; ++i) requesters.note(bob);
  EXPECT_EQ(requesters.busiest(), bob);
  for (std::size_t i = 0; i + 1 < RecentRequesters::kKept / 2; ++i) requesters.note(alice);
  EXPECT_EQ(requesters.busiest(), bob);
  requesters.note(alice);
  EXPECT_EQ(requesters.busiest(), alice);
}

}  // namespace
}  // namespace ipc
