#pragma once
// The system firewall's policy object: the block-all-inbound-traffic setting
// of each profile. Failures carry the HRESULT as the code.

#include <cstdint>
#include <memory>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// NET_FW_PROFILE_TYPE2.
inline constexpr std::int32_t kFirewallProfileDomain = 1;
inline constexpr std::int32_t kFirewallProfilePrivate = 2;
inline constexpr std::int32_t kFirewallProfilePublic = 4;

// E_FAIL, E_INVALIDARG: what the stand-in answers.
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kEInvalidArg = 0x80070057;

// One instance of the policy object, released when destroyed.
class FirewallPolicy {
 public:
  virtual ~FirewallPolicy() = default;
  virtual base::Result<void, OsError> put_block_all_inbound_traffic(std::int32_t profile, bool block) = 0;
};

class SystemFirewall {
 public:
  virtual ~SystemFirewall() = default;
  // Creates the policy object as an in-process server.
  virtual base::Result<std::unique_ptr<FirewallPolicy>, OsError> create_policy() = 0;
};

// On Linux: the profiles' flags in the file "firewall_profiles" of the
// platform folder, with unsolicited inbound traffic dropped by the nftables
// table "mg_system_firewall" while any profile blocks.
std::unique_ptr<SystemFirewall> make_system_firewall();

}  // namespace manager::platform
