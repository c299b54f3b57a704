/*
 * Refills on demand rather than by timer: each take first credits the time elapsed, then spends
 * the whole line or counts it as dropped, all under one mutex.
 */
#include "manager/src/adapters/client_interface/log_budget.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace manager::adapters::client_interface {

TrayLogBudget::TrayLogBudget(base::async::Clock& clock) : clock_(&clock), refilled_(clock.now()) {}

TrayLogBudget::Grant TrayLogBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (now > refilled_) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    // After 2.5 idle seconds 2560 bytes come back, never beyond the burst.
    available_ = std::min<double>(kTrayLogBurst, available_ + seconds * kTrayLogRate);
    refilled_ = now;
  }
  if (static_cast<double>(bytes) > available_) {
    ++dropped_;
    return Grant{};
  }
  available_ -= static_cast<double>(bytes);
  // Reading the count also resets it, so each gap is reported once.
  return Grant{.allowed = true, .dropped = std::exchange(dropped_, 0)};
}

}  // namespace manager::adapters::client_interface
