// The back-off of failing bring-ups and the wait for policies on their way,
// as the manager asks them, the time passed in.
#include "manager/src/wireguard/bring_up_waits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;
using Instant = base::async::Clock::Instant;
using Duration = base::async::Clock::Duration;

// An arbitrary zero point: the code under test only adds to instants and compares them, so the
// cases can be written as offsets from it.
const Instant kStart{};

// One failed bring-up: its verdict, the change counter's value, and when.
struct Failure {
  std::string what;
  std::uint64_t changes = 0;
  Duration at{};
};

// The failures come at 0 s, 10 s, 20 s and so on, with one verdict and an unmoved counter. The
// spacing does not change the wait, because note_failure() does not ask whether the previous wait
// is over.
std::vector<Failure> same_failures(std::size_t n) {
  std::vector<Failure> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"PrivateProbe", 0, std::chrono::seconds(10 * i)});
  return out;
}

TEST(RetryBackoff, TheWaitGrowsOnlyWithFailuresOfOneKindInARowAndStaysWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    std::chrono::seconds sync_period;
    std::optional<Duration> wait;
    std::uint32_t count;
  };
  // The fifth failure, for example, has three doublings: 3 s * 8 = 24 s, still under the 30 s
  // bound. With a 10 s period the fourth's 12 s is cut to 10 s.
  const std::vector<Case> cases = {
      {"a first failure goes again at once", same_failures(1), 30s, std::nullopt, 1},
      {"the second waits the first step", same_failures(2), 30s, 3s, 2},
      {"the third twice that", same_failures(3), 30s, 6s, 3},
      {"the fifth", same_failures(5), 30s, 24s, 5},
      {"the sixth is held at the most", same_failures(6), 30s, 30s, 6},
      {"a long run neither overflows nor passes the most", same_failures(80), 30s, 30s, 80},
      {"a shorter sync period bounds it", same_failures(4), 10s, 10s, 4},
      {"a sync period under the first step waits the first step", same_failures(3), 1s, 3s, 3},
      {"a sync period over the most waits the most", same_failures(7), 600s, 30s, 7},
      {"another verdict begins anew", {{"PrivateProbe", 0, 0s}, {"PrivateProbe", 0, 1s}, {"PublicProbe", 0, 2s}}, 30s,
       std::nullopt, 1},
      {"a change in between begins anew", {{"PrivateProbe", 0, 0s}, {"PrivateProbe", 0, 1s}, {"PrivateProbe", 1, 2s}},
       30s, std::nullopt, 1},
      {"the same again after another counts from that one",
       {{"PrivateProbe", 0, 0s}, {"PublicProbe", 0, 1s}, {"PublicProbe", 0, 2s}}, 30s, 3s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryBackoff backoff;
    std::optional<Duration> wait;
    // Each call overwrites `wait`, so a case states only the answer to its last failure.
    for (const auto& f : c.failures) wait = backoff.note_failure(f.what, f.changes, kStart + f.at, c.sync_period);
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(backoff.count(), c.count);
    // What is left right after the last failure is the whole wait.
    const auto& last = c.failures.back();
    // Asked with the last failure's own counter value, since any other would give none. After a
    // single failure both sides are none, as left() needs a count of two.
    EXPECT_EQ(backoff.left(last.changes, kStart + last.at), c.wait);
  }
}

TEST(RetryBackoff, WhatIsLeftRunsDownAndEndsWithAChange) {
  // Two failures in a row at 0 s and 1 s: the next waits until 4 s.
  const auto failed_twice = [] {
    // Both failures carry counter value 5, so the case that asks with 6 gets none although 2 s of
    // the wait would remain.
    RetryBackoff backoff;
    (void)backoff.note_failure("PrivateProbe", 5, kStart, 30s);
    (void)backoff.note_failure("PrivateProbe", 5, kStart + 1s, 30s);
    return backoff;
  };
  struct Case {
    const char* name;
    std::function<RetryBackoff()> backoff;
    std::uint64_t changes;
    // Counted from kStart, not from the last failure: at 2 s, a wait that ends at 4 s has 2 s
    // left.
    Duration at;
    std::optional<Duration> left;
  };
  const std::vector<Case> cases = {
      {"nothing failed", [] { return RetryBackoff{}; }, 0, 0s, std::nullopt},
      {"one failure", [] {
         RetryBackoff backoff;
         (void)backoff.note_failure("PrivateProbe", 5, kStart, 30s);
         return backoff;
       }, 5, 0s, std::nullopt},
      {"within the wait", failed_twice, 5, 2s, 2s},
      {"a moment before its end", failed_twice, 5, 4s - 1ms, 1ms},
      {"at its end", failed_twice, 5, 4s, std::nullopt},
      {"after it", failed_twice, 5, 60s, std::nullopt},
      {"a change came", failed_twice, 6, 2s, std::nullopt},
      {"reset by a success", [] { return RetryBackoff{}; }, 5, 2s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.backoff().left(c.changes, kStart + c.at), c.left);
  }
}

TEST(PoliciesDue, AWaitEndsWhenThePoliciesComeOrItsBoundPasses) {
  struct Case {
    const char* name;
    // What happened before the look at `at`.
    std::function<void(PoliciesDue&)> before;
    Duration at;
    std::optional<Duration> left;
    bool expires;
  };
  // Returns a function instead of calling expect() at once, because the object to call it on is
  // made only in the loop below.
  const auto expected_at = [](Duration when) { return [when](PoliciesDue& due) { due.expect(kStart + when); }; };
  const std::vector<Case> cases = {
      {"none on their way", [](PoliciesDue&) {}, 0s, std::nullopt, false},
      {"just expected", expected_at(0s), 0s, 5s, false},
      {"within the bound", expected_at(0s), 4s, 1s, false},
      {"a moment before the bound", expected_at(0s), 5s - 1ms, 1ms, false},
      {"at the bound", expected_at(0s), 5s, std::nullopt, true},
      {"long after it", expected_at(0s), 60s, std::nullopt, true},
      {"expected again later", [](PoliciesDue& due) {
         due.expect(kStart);
         // Moves the end of the wait from 5 s to 8 s, which leaves 2 s at 6 s.
         due.expect(kStart + 3s);
       }, 6s, 2s, false},
      {"they came", [](PoliciesDue& due) {
         due.expect(kStart);
         EXPECT_TRUE(due.arrived());
         // The first call emptied the deadline, so the second finds no wait under way.
         EXPECT_FALSE(due.arrived());
       }, 1s, std::nullopt, false},
      {"the bound passed once already", [](PoliciesDue& due) {
         due.expect(kStart);
         // Reaching the bound exactly already ends the wait, so the loop's own expire() at 6 s has
         // nothing left to end.
         EXPECT_TRUE(due.expire(kStart + 5s));
       }, 6s, std::nullopt, false},
      {"a look before the bound ends nothing", [](PoliciesDue& due) {
         due.expect(kStart);
         // A call that comes too early must leave the deadline at 5 s, hence the 3 s left at 2 s.
         EXPECT_FALSE(due.expire(kStart + 1s));
       }, 2s, 3s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoliciesDue due;
    c.before(due);
    // Comes before expire(), which would clear a passed deadline: this shows that left() gives
    // none at the bound by itself.
    EXPECT_EQ(due.left(kStart + c.at), c.left);
    EXPECT_EQ(due.expire(kStart + c.at), c.expires);
    EXPECT_FALSE(due.expire(kStart + c.at)) << "a wait ends once";
    // Unchanged in both outcomes: a wait that expired had nothing left before either, and one
    // still running is not touched by expire().
    EXPECT_EQ(due.left(kStart + c.at), c.left);
    // Comes last because arrived() clears the deadline, which would spoil the checks above.
    EXPECT_EQ(due.arrived(), c.left.has_value()) << "only a wait under way ends with the policies";
  }
}

}  // namespace
}  // namespace manager::wireguard
