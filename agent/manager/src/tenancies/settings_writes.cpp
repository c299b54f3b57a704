/*
 * Keeps a token bucket that refills from elapsed time whenever a write is asked for, with no timer
 * of its own. take() sleeps as long as try_take() says and tries again; the write it hands out
 * returns through give_back() unless spent.
 */
#include "manager/src/tenancies/settings_writes.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/async/timer.hpp"

namespace manager::tenancies {

SettingsWrite& SettingsWrite::operator=(SettingsWrite&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->give_back();
    budget_ = std::move(other.budget_);
  }
  return *this;
}

SettingsWrite::~SettingsWrite() {
  if (budget_) budget_->give_back();
}

SettingsWriteBudget::SettingsWriteBudget(base::async::Clock& clock) : clock_(&clock), refilled_(clock.now()) {}

base::async::Awaitable<SettingsWrite> SettingsWriteBudget::take() {
  // Asked again after each sleep, since another waiter may have taken the refilled write first.
  while (const std::optional<base::async::Clock::Duration> wait = try_take()) {
    co_await base::async::sleep(*clock_, *wait);
  }
  co_return SettingsWrite(shared_from_this());
}

std::optional<base::async::Clock::Duration> SettingsWriteBudget::try_take() {
  const std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (now > refilled_) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    available_ = std::min(kSettingsWriteBurst, available_ + seconds * kSettingsWritesPerSecond);
    refilled_ = now;
  }
  if (available_ >= 1) {
    available_ -= 1;
    return std::nullopt;
  }
  // With 0.25 left at 2 writes a second, 0.75 is missing: a wait of 375 ms.
  const std::chrono::duration<double> missing((1 - available_) / kSettingsWritesPerSecond);
  // At least a tick, so that a wait rounded down to nothing still waits.
  return std::max<base::async::Clock::Duration>(
      std::chrono::ceil<base::async::Clock::Duration>(missing), base::async::Clock::Duration(1));
}

void SettingsWriteBudget::give_back() {
  const std::lock_guard lock(mutex_);
  // Capped, so a write returned to a full bucket adds nothing; tasks already sleeping are not
  // woken early.
  available_ = std::min(kSettingsWriteBurst, available_ + 1);
}

}  // namespace manager::tenancies
