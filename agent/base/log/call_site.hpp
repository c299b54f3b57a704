#pragma once
// The per-call-site cache that makes a disabled log call cost one comparison
// (of the global generation and the site's cached key, both relaxed loads).
//
// Each call site keeps `generation << 3 | threshold`, where the threshold is
// the lowest level its target lets pass (5: none). Any change of the filter
// or of the installed logging bumps the global generation, which makes every
// cached key smaller than `generation << 3 | level` of the next call, so that
// call takes the slow path and recomputes. While the key is current, the
// comparison is exactly `level >= threshold`.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/log/level.hpp"

namespace base::log {

class CallSite {
 public:
  constexpr explicit CallSite(std::string_view target) : target_(target) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  std::string_view target() const { return target_; }

  // True when the event may pass; false means it certainly does not.
  bool may_log(Level level) const noexcept;
  // The exact decision, refreshing the cache when the filter changed.
  bool enabled(Level level) noexcept;

 private:
  std::string_view target_;
  // Zero never matches a generation, so the first call computes.
  std::atomic<std::uint64_t> cache_{0};
};

namespace detail {

inline constexpr std::uint64_t kThresholdBits = 3;
inline constexpr std::uint64_t kThresholdOff = 5;

inline constinit std::atomic<std::uint64_t> g_generation{1};

// Called after every change that can alter a decision.
inline void invalidate_call_sites() noexcept {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// The lowest level that `target` lets pass under the installed logging,
// `kThresholdOff` when none (or nothing is installed).
std::uint64_t current_threshold(std::string_view target) noexcept;

}  // namespace detail

inline bool CallSite::may_log(Level level) const noexcept {
  const std::uint64_t key = detail::g_generation.load(std::memory_order_relaxed)
                                << detail::kThresholdBits |
                            static_cast<std::uint64_t>(level);
  return key >= cache_.load(std::memory_order_relaxed);
}

}  // namespace base::log
