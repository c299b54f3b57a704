#pragma once
// The control policy's enumerations as text in the `control_policy` table:
// each value's name. Reading compares exactly; any other text ("Unknown",
// other letter cases, the empty text) gives `Unknown`.

#include <string_view>

#include "manager/src/data_model/agent_control_policy.hpp"

namespace manager::data_model {

std::string_view to_db_text(PolicySetting setting);
std::string_view to_db_text(DisconnectPolicy policy);

PolicySetting policy_setting_from_db_text(std::string_view text);
DisconnectPolicy disconnect_policy_from_db_text(std::string_view text);

}  // namespace manager::data_model
