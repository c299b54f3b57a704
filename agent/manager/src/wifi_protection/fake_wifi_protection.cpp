/*
 * Stands in for the wifi protection with calls that are only recorded and results that a test sets
 * beforehand. One mutex guards the call list, the preset failures and the stopped flag.
 */
#include "manager/src/wifi_protection/fake_wifi_protection.hpp"

#include <utility>

namespace manager::wifi_protection::fake {

using base::async::Awaitable;

void FakeWifiProtection::fail_driver(std::optional<DriverError> error) {
  std::lock_guard lock(mutex_);
  driver_failure_ = std::move(error);
}

void FakeWifiProtection::fail_system_firewall(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  system_failure_ = std::move(message);
}

std::vector<std::string> FakeWifiProtection::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Awaitable<base::Result<void, WifiProtection::DriverError>> FakeWifiProtection::configure_firewall_driver(
    bool protect) {
  std::lock_guard lock(mutex_);
  calls_.push_back(protect ? "driver(true)" : "driver(false)");
  // Only turning protection on can fail; driver(false) succeeds even with a failure set. The
  // failure is copied, so it persists until fail_driver replaces it.
  if (protect && driver_failure_) co_return std::unexpected(*driver_failure_);
  co_return base::Result<void, DriverError>{};
}

void FakeWifiProtection::stop_driver() {
  std::lock_guard lock(mutex_);
  driver_stopped_ = true;
}

Awaitable<base::Result<bool, WifiProtection::DriverError>> FakeWifiProtection::ensure_firewall_driver(bool resend) {
  std::lock_guard lock(mutex_);
  calls_.push_back(resend ? "ensure(resend)" : "ensure(look)");
  // Leaves before the flag is touched, so a stopped driver is still reported by the next ensure
  // that succeeds.
  if (driver_failure_) co_return std::unexpected(*driver_failure_);
  // Gives true once after stop_driver, then false until it is stopped again.
  co_return std::exchange(driver_stopped_, false);
}

Awaitable<base::Result<void>> FakeWifiProtection::set_system_firewall_block_inbound(bool block) {
  std::lock_guard lock(mutex_);
  calls_.push_back(block ? "system(true)" : "system(false)");
  if (system_failure_) co_return base::fail(*system_failure_);
  co_return base::Result<void>{};
}

}  // namespace manager::wifi_protection::fake
