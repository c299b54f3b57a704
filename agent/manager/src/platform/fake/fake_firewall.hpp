#pragma once
// In-process fakes of the firewall driver's device and of the system
// firewall's profiles: scripted failures and what was done to them.
// Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/system_firewall.hpp"

namespace manager::platform::fake {

class FakeDeviceFiles final : public DeviceFiles {
 public:
  // Every open fails with `code` (2 when the device is missing); 0 clears it.
  void fail_open(std::uint32_t code);
  // Every write fails with `code`; 0 clears it.
  void fail_write(std::uint32_t code);
  // Every write takes at most `bytes` bytes.
  void limit_write(std::size_t bytes);

  // The bytes of each write, in order.
  std::vector<std::vector<std::uint8_t>> writes() const;
  // The paths opened, in order.
  std::vector<std::string> opened() const;
  // Devices open right now.
  int open_handles() const;

  base::Result<std::unique_ptr<DeviceHandle>, OsError> open(std::string_view device_path) override;

 private:
  struct State {
    std::mutex mutex;
    std::uint32_t open_failure = 0;
    std::uint32_t write_failure = 0;
    std::optional<std::size_t> write_limit;
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::string> opened;
    int open_handles = 0;
  };
  class Handle;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeSystemFirewall final : public SystemFirewall {
 public:
  // Creating the policy object fails with `hresult`; 0 clears it.
  void fail_create(std::uint32_t hresult);
  // Setting `profile` fails with `hresult`.
  void fail_profile(std::int32_t profile, std::uint32_t hresult);

  // The block flag of each profile set so far (absent: never set).
  std::map<std::int32_t, bool> profiles() const;
  // "create", "put 4 true", "release", ... in order.
  std::vector<std::string> calls() const;

  base::Result<std::unique_ptr<FirewallPolicy>, OsError> create_policy() override;

 private:
  struct State {
    std::mutex mutex;
    std::uint32_t create_failure = 0;
    std::map<std::int32_t, std::uint32_t> profile_failures;
    std::map<std::int32_t, bool> profiles;
    std::vector<std::string> calls;
  };
  class Policy;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace manager::platform::fake
