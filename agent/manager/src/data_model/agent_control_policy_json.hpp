#pragma once
// The JSON form of the control policy (GET "/devices/policy/me/" and the
// WebSocket message "control.policy.changed"). Include this header wherever
// the policy is read or written as JSON.
//
// Every key may be missing and then takes the member's initial value: the
// empty object is a policy that allows logging out and gives no other
// instruction. A key that is present must be well formed (no null, no
// unknown text: an unrecognised text fails the whole policy). The array form
// may stop early, the rest taking their defaults.

#include <array>
#include <string_view>
#include <type_traits>

#include "base/json/record.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"

namespace manager::data_model {

struct PolicySettingJson {
  static constexpr std::array<std::string_view, 5> texts{"default_true", "default_false", "enforce_true",
                                                         "enforce_false", "unknown"};
};
PolicySettingJson json_enum(std::type_identity<PolicySetting>);

// DisconnectPolicy's JSON texts are its names: "Unrestricted", "Never", ...

struct AgentControlPolicyJson : base::json::RecordTraits {
  static constexpr bool all_default = true;
  static constexpr std::array fields{base::json::Field{.name = "exempt_devices", .key = "device_exemptions"}};
};
AgentControlPolicyJson json_record(std::type_identity<AgentControlPolicy>);

}  // namespace manager::data_model
