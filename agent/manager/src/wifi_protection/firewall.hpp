#pragma once
// Wi-Fi protection's two mechanisms: the agent's own firewall driver (its
// kernel-driver service, device and enabling request) and the system
// firewall's block-all-inbound-traffic setting as the fall-back. The
// switch chooses between them (wifi_protection_switch.hpp); this is what it
// calls through `WifiProtection` (wifi_protection.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/platform/system_firewall.hpp"
#include "manager/src/platform/wmi.hpp"
#include "manager/src/wifi_protection/wifi_protection.hpp"

namespace manager::wifi_protection {

// What the two mechanisms act on. Every call through them blocks its thread
// until the system answers.
struct FirewallPlatform {
  base::Required<std::shared_ptr<platform::ServiceManager>> scm;
  base::Required<std::shared_ptr<platform::DeviceFiles>> devices;
  base::Required<std::shared_ptr<platform::Com>> com;
  base::Required<std::shared_ptr<platform::SystemFirewall>> system_firewall;
  // The running executable; the driver file lies beside it.
  base::Required<std::function<base::Result<std::filesystem::path>()>> executable_path;
};

// The driver's failure: the message is "service handle", "start service" or
// "writing message" with the underlying error as its cause, the device-open
// text, or the executable path's error. `os_code` is the system error code
// of a failed service creation or start (the Win32 kind), otherwise 0.
struct DriverFailure {
  base::Error error;
  std::uint32_t os_code = 0;
  const std::string& message() const { return error.message(); }
};

// Removes any registration of the driver's service (logging stop and delete
// failures), then, when `protect`, registers it anew for the driver file
// beside the executable, starts it and writes the enabling request to its
// device. Switching off always succeeds. Blocking.
base::Result<void, DriverFailure> configure_firewall_driver(const FirewallPlatform& platform, bool protect);

// Keeps protection on without ever lifting it: when the driver's service
// runs, nothing is touched unless `resend`, which writes the enabling
// request to its device once more (the driver puts back a table that went
// missing). A service that is not registered, not running, or whose device
// cannot be written is brought up as `configure_firewall_driver(true)`
// does. True when it had to be brought up. Blocking.
base::Result<bool, DriverFailure> ensure_firewall_driver(const FirewallPlatform& platform, bool resend);

// Sets block-all-inbound-traffic to `block` for the profiles 4, 1 and 2 in
// that order; the first failure stops there. Errors: "Unable to initialize
// COM" (with the COM error as its cause), or the system's text for the
// failed creation or profile. Blocking.
base::Result<void> set_windows_firewall_block_inbound(const FirewallPlatform& platform, bool block);

// Runs both on the blocking pool.
class PlatformWifiProtection final : public WifiProtection {
 public:
  explicit PlatformWifiProtection(FirewallPlatform platform) : platform_(std::move(platform)) {}
  PlatformWifiProtection(const PlatformWifiProtection&) = delete;
  PlatformWifiProtection& operator=(const PlatformWifiProtection&) = delete;

  base::async::Awaitable<base::Result<void, DriverError>> configure_firewall_driver(bool protect) override;
  base::async::Awaitable<base::Result<bool, DriverError>> ensure_firewall_driver(bool resend) override;
  base::async::Awaitable<base::Result<void>> set_system_firewall_block_inbound(bool block) override;

 private:
  FirewallPlatform platform_;
  // The platform's clients are not made for concurrent use; tenancies that
  // switch at the same time take turns (the last one still wins).
  std::shared_ptr<std::mutex> turn_ = std::make_shared<std::mutex>();
};

}  // namespace manager::wifi_protection
