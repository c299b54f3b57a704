#pragma once
// The two waits a tunnel's manager may put before a bring-up: the back-off
// of bring-ups that keep failing the same way, and the bounded wait for
// routing policies on their way. Plain values: the time is passed in, and
// the caller keeps them under its own lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async/clock.hpp"

namespace manager::wireguard {

// Bring-ups that keep failing the same way wait this long before the next,
// doubling from the second failure, never longer than the sync period nor
// than the most.
inline constexpr std::chrono::seconds kRetryBackoffFirst{3};
inline constexpr std::chrono::seconds kRetryBackoffMost{30};
// How long a bring-up waits for the routing policies a sign-in's fetch is
// bringing: built without them it would be built again when they come.
inline constexpr std::chrono::seconds kPoliciesWaitMost{5};

// The bring-ups that failed the same way in a row since the last change,
// and when the next may start. A change is any step of a counter the caller
// keeps (the user's intent, a configuration, policies, a route change that
// may end a refusal): a pass for one never waits out a back-off.
class RetryBackoff {
 public:
  using Instant = base::async::Clock::Instant;
  using Duration = base::async::Clock::Duration;

  // A bring-up failed at `now` with the verdict `what`, `changes` being the
  // counter's value. One that failed as the one before it, with the counter
  // unmoved, counts on; any other begins the count anew. From the second in
  // a row the next waits: `kRetryBackoffFirst`, doubled with each further
  // failure, at most `sync_period` held within [first, most]. The wait set;
  // none below two.
  std::optional<Duration> note_failure(std::string what, std::uint64_t changes, Instant now,
                                       std::chrono::seconds sync_period);
  // What is left of the wait at `now`; none when none is set, the counter
  // moved since (`changes`), or the wait is over.
  std::optional<Duration> left(std::uint64_t changes, Instant now) const;
  // The failures in a row.
  std::uint32_t count() const { return count_; }

 private:
  std::string what_;
  std::uint32_t count_ = 0;
  std::uint64_t changes_ = 0;
  Instant retry_at_{};
};

// Until when a bring-up waits for the routing policies on their way; none
// when none are.
class PoliciesDue {
 public:
  using Instant = base::async::Clock::Instant;
  using Duration = base::async::Clock::Duration;

  // Policies are on their way at `now`: the wait ends `kPoliciesWaitMost`
  // later (a wait under way is pushed back).
  void expect(Instant now);
  // They came: the wait ends. Whether one was under way.
  bool arrived();
  // The wait ends when its bound has passed at `now`; whether it ended so
  // (once: afterwards none is under way).
  bool expire(Instant now);
  // What is left of the wait at `now`; none when none is under way or its
  // bound has passed.
  std::optional<Duration> left(Instant now) const;

 private:
  std::optional<Instant> due_;
};

}  // namespace manager::wireguard
