#pragma once
// How much of a tray's own text one connection may put into the agent's log.
// A tray decides how often it sends a DebugLog or a request whose text is
// logged; without a budget it decides how fast the log grows.
//
// A bucket of kTrayLogBurst bytes, refilled at kTrayLogRate bytes a second.
// A line that does not fit is not written; the next line that fits is told
// how many were left out, so that the gap shows in the log.

#include <cstddef>
#include <mutex>

#include "base/async/clock.hpp"

namespace manager::adapters::client_interface {

inline constexpr std::size_t kTrayLogBurst = 64 * 1024;
inline constexpr std::size_t kTrayLogRate = 1024;

class TrayLogBudget {
 public:
  // `clock` outlives the budget.
  explicit TrayLogBudget(base::async::Clock& clock);

  struct Grant {
    bool allowed = false;
    // Lines refused since the last one allowed; reported with an allowed one.
    std::size_t dropped = 0;
    friend bool operator==(const Grant&, const Grant&) = default;
  };
  // Spends `bytes` when the budget holds them. Thread-safe.
  Grant take(std::size_t bytes);

 private:
  base::async::Clock* clock_;
  std::mutex mutex_;
  double available_ = kTrayLogBurst;
  base::async::Clock::Instant refilled_;
  std::size_t dropped_ = 0;
};

}  // namespace manager::adapters::client_interface
