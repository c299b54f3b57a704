#pragma once
// An in-process stand-in for Wi-Fi protection's mechanisms, for tests: it
// records every call in order and fails or finds the driver stopped when a
// test says so.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/wifi_protection/wifi_protection.hpp"

namespace manager::wifi_protection::fake {

class FakeWifiProtection final : public WifiProtection {
 public:
  // The driver's switching on, and every switch of the system firewall,
  // fail with these from now on; none: they work again.
  void fail_driver(std::optional<DriverError> error);
  void fail_system_firewall(std::optional<std::string> message);
  // The driver is found not running by the next ensure_firewall_driver
  // (another program stopped it).
  void stop_driver();
  // "driver(true)", "system(false)", "ensure(resend)", "ensure(look)", ...
  std::vector<std::string> calls() const;

  base::async::Awaitable<base::Result<void, DriverError>> configure_firewall_driver(bool protect) override;
  base::async::Awaitable<base::Result<bool, DriverError>> ensure_firewall_driver(bool resend) override;
  base::async::Awaitable<base::Result<void>> set_system_firewall_block_inbound(bool block) override;

 private:
  mutable std::mutex mutex_;
  std::optional<DriverError> driver_failure_;
  std::optional<std::string> system_failure_;
  bool driver_stopped_ = false;
  std::vector<std::string> calls_;
};

}  // namespace manager::wifi_protection::fake
