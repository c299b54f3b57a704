#include "manager/src/tenancies/settings_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace manager::tenancies {
namespace {

using namespace std::chrono_literals;

class SettingsWritesTest : public ::testing::Test {
 protected:
  // A write taken by a task of its own, so that one that waits shows.
  base::async::Task<SettingsWrite> take() {
    return base::async::spawn(runtime_.executor(), "take", budget_->take());
  }
  SettingsWrite taken(base::async::Task<SettingsWrite>& task) { return *runtime_.block_on(task.join()); }

  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  base::async::ManualClock clock_;
  std::shared_ptr<SettingsWriteBudget> budget_ = std::make_shared<SettingsWriteBudget>(clock_);
};

// An account's trays have a few writes at once; then each waits until the
// budget holds one again, however many trays ask.
TEST_F(SettingsWritesTest, WritesBeyondTheBurstWaitForTheRate) {
  std::vector<SettingsWrite> spent;
  for (int i = 0; i < static_cast<int>(kSettingsWriteBurst); ++i) {
    auto task = take();
    spent.push_back(taken(task));
  }
  auto first = take();
  auto second = take();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  const auto one = std::chrono::duration_cast<base::async::Clock::Duration>(
      std::chrono::duration<double>(1 / kSettingsWritesPerSecond));
  clock_.advance(one);
  // One of the two has its write; the other waits for the next.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_NE(first.is_finished(), second.is_finished());
  clock_.advance(one);
  spent.push_back(taken(first));
  spent.push_back(taken(second));
  for (auto& write : spent) write.spend();
  auto next = take();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(next.is_finished());
  clock_.advance(one);
  (void)taken(next);
}

// A write that was not spent (the settings changed nothing, or the
// request went with its tray) is there again for the next.
TEST_F(SettingsWritesTest, AWriteNotSpentIsGivenBack) {
  std::vector<SettingsWrite> held;
  for (int i = 0; i < static_cast<int>(kSettingsWriteBurst); ++i) {
    auto task = take();
    held.push_back(taken(task));
  }
  held.pop_back();
  auto next = take();
  EXPECT_TRUE(runtime_.block_on(next.join()).has_value());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace manager::tenancies
