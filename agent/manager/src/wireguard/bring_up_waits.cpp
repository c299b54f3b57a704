/*
 * Works out how long a tunnel's next bring-up must wait, from failures in a row and from a
 * deadline for policies. Nothing here sleeps or reads a clock, so each `now` must come from the
 * same clock.
 */
#include "manager/src/wireguard/bring_up_waits.hpp"

#include <algorithm>
#include <utility>

namespace manager::wireguard {

std::optional<RetryBackoff::Duration> RetryBackoff::note_failure(std::string what, std::uint64_t changes, Instant now,
                                                                 std::chrono::seconds sync_period) {
  // Has to run before the assignments below, which overwrite the failure it compares with.
  count_ = count_ > 0 && what_ == what && changes_ == changes ? count_ + 1 : 1;
  what_ = std::move(what);
  changes_ = changes;
  if (count_ < 2) {
    retry_at_ = now;
    return std::nullopt;
  }
  const auto most = std::clamp(sync_period, kRetryBackoffFirst, kRetryBackoffMost);
  // Doubled from the second failure; the shift is bounded so that a long run
  // cannot overflow.
  const std::uint32_t doublings = std::min<std::uint32_t>(count_ - 2, 8);
  // With a 30 s period the fourth failure gives 3 s * 4 = 12 s; the sixth's 48 s is cut to 30 s.
  const auto wait = std::min<std::chrono::seconds>(kRetryBackoffFirst * (1u << doublings), most);
  retry_at_ = now + wait;
  return wait;
}

std::optional<RetryBackoff::Duration> RetryBackoff::left(std::uint64_t changes, Instant now) const {
  if (count_ < 2 || changes_ != changes || now >= retry_at_) return std::nullopt;
  return retry_at_ - now;
}

void PoliciesDue::expect(Instant now) { due_ = now + kPoliciesWaitMost; }

// The bound is not checked: late policies still return true unless expire() cleared the wait
// first.
bool PoliciesDue::arrived() { return std::exchange(due_, std::nullopt).has_value(); }

bool PoliciesDue::expire(Instant now) {
  if (!due_ || now < *due_) return false;
  due_.reset();
  return true;
}

std::optional<PoliciesDue::Duration> PoliciesDue::left(Instant now) const {
  if (!due_ || now >= *due_) return std::nullopt;
  return *due_ - now;
}

}  // namespace manager::wireguard
