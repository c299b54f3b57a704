#pragma once
// The company's control policy: what the user of the agent may change and do.
// One record travels as JSON (REST and WebSocket), on the tray pipe inside
// `Settings`, and as a row of the `control_policy` table.

#include <boost/describe.hpp>

#include <string>
#include <vector>

namespace manager::data_model {

// Policy for one of the user's switches. Index order is the pipe order.
enum class PolicySetting { DefaultTrue, DefaultFalse, EnforceTrue, EnforceFalse, Unknown };
BOOST_DESCRIBE_ENUM(PolicySetting, DefaultTrue, DefaultFalse, EnforceTrue, EnforceFalse, Unknown)

// What the tray's disconnect request may do.
enum class DisconnectPolicy { Unrestricted, Never, Pause, Unknown };
BOOST_DESCRIBE_ENUM(DisconnectPolicy, Unrestricted, Never, Pause, Unknown)

struct AgentControlPolicy {
  PolicySetting wifi_protection = PolicySetting::Unknown;
  PolicySetting launch_on_login = PolicySetting::Unknown;
  PolicySetting disconnect_on_quit = PolicySetting::Unknown;
  bool allow_logout = true;
  DisconnectPolicy allow_disconnect = DisconnectPolicy::Unknown;
  std::vector<std::string> exempt_devices;  // JSON key "device_exemptions"

  friend bool operator==(const AgentControlPolicy&, const AgentControlPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentControlPolicy, (),
                      (wifi_protection, launch_on_login, disconnect_on_quit, allow_logout,
                       allow_disconnect, exempt_devices))

}  // namespace manager::data_model

// The JSON rules (key "device_exemptions", defaults for missing keys, the
// enumerations' texts) must be seen wherever the record is read or written.
#include "manager/src/data_model/agent_control_policy_json.hpp"  // IWYU pragma: export
