// The ends of sessions a client still owes the service: how many may wait,
// and a logout's peer deletion ahead of them, the latest one only.

#include "manager/src/clients/marrowgate/session_ends.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"

namespace manager::clients::marrowgate {
namespace {

// Stands in for a peer deletion: it records its label when the coroutine runs, so a replaced
// deletion leaves no trace in `made`. `what` is taken by value to live in the coroutine's frame;
// `made` must outlive it.
base::async::Awaitable<void> note(std::vector<std::string>* made, std::string what) {
  made->push_back(std::move(what));
  co_return;
}

TEST(SessionEnds, TheLatestDeletionGoesFirstAndTheOldestSessionsPastTheBoundAreLeftToExpire) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  std::vector<std::string> made;
  SessionEnds ends;
  EXPECT_FALSE(ends.claim()) << "nothing waits";
  // Three past the bound gives 67 tokens, so tokens 0 to 2 are dropped and 3 to 66 stay.
  const std::size_t count = SessionEnds::kMostWaiting + 3;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<base::async::Awaitable<void>> deletion;
    // Deletion 5 arrives while deletion 1 still waits and takes its place.
    if (i == 1 || i == 5) deletion = note(&made, "deletion " + std::to_string(i));
    // True for tokens 0 to 63; each of the last three pushes out an older one and returns false.
    EXPECT_EQ(ends.add(base::Secret("token " + std::to_string(i)), std::move(deletion)),
              i < SessionEnds::kMostWaiting);
  }
  auto turn = ends.claim();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(ends.claim()) << "one task at a time";
  // Draining until next returns none is also what ends the turn, which the later claims rely on.
  while (auto step = SessionEnds::next(*turn)) {
    if (auto* deletion = std::get_if<base::async::Awaitable<void>>(&*step)) {
      runtime.block_on(std::move(*deletion));
    } else {
      made.emplace_back(std::get<base::Secret>(*step).expose());
    }
  }
  std::vector<std::string> expected{"deletion 5"};
  for (std::size_t i = 3; i < count; ++i) expected.push_back("token " + std::to_string(i));
  EXPECT_EQ(made, expected);

  // The turn has ended, but nothing waits, so there is still nothing to claim.
  EXPECT_FALSE(ends.claim());
  ends.add(base::Secret(std::string("later")));
  ends.add(base::Secret(std::string("last")));
  turn = ends.claim();
  ASSERT_TRUE(turn) << "the task has ended: the next claim starts another";
  auto step = SessionEnds::next(*turn);
  ASSERT_TRUE(step);
  EXPECT_EQ(std::get<base::Secret>(*step).expose(), "later");
  // Drops the turn with "last" still queued, as a task aborted between two steps would.
  turn.reset();
  turn = ends.claim();
  ASSERT_TRUE(turn) << "an aborted task leaves what waits to the next";
  step = SessionEnds::next(*turn);
  ASSERT_TRUE(step);
  EXPECT_EQ(std::get<base::Secret>(*step).expose(), "last");
}

}  // namespace
}  // namespace manager::clients::marrowgate
