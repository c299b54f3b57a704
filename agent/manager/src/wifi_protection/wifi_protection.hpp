#pragma once
// The interface of Wi-Fi protection's two mechanisms, as the switch
// (wifi_protection_switch.hpp) drives them: the platform's in firewall.hpp,
// an in-process fake in fake_wifi_protection.hpp.

#include <cstdint>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"

namespace manager::wifi_protection {

// The device-wide switch that blocks unsolicited inbound traffic: the
// agent's own firewall driver, or the system firewall as the fall-back.
class WifiProtection {
 public:
  // The driver's failure: its outermost text and the system error code it
  // carries (0 when none).
  struct DriverError {
    std::string text;
    std::uint32_t os_code = 0;
    const std::string& message() const { return text; }
  };

  virtual ~WifiProtection() = default;
  // Installs, starts and enables the driver, or (off) removes its service.
  virtual base::async::Awaitable<base::Result<void, DriverError>> configure_firewall_driver(bool protect) = 0;
  // Keeps the enabled driver in force without stopping it: a running one is
  // left as it is (told to block once more when `resend`), one that is not
  // running is brought up again; true when it had to be.
  virtual base::async::Awaitable<base::Result<bool, DriverError>> ensure_firewall_driver(bool resend) = 0;
  // The system firewall's block-all-inbound setting for every profile.
  virtual base::async::Awaitable<base::Result<void>> set_system_firewall_block_inbound(bool block) = 0;
};

}  // namespace manager::wifi_protection
