#pragma once
// The settings that the management service pushes over the WebSocket
// (message "agent.config"): every member may be missing on the wire and then
// takes its default. The record is read from the message's already parsed
// content.

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/json/json.hpp"
#include "manager/src/data_model/log_level.hpp"

namespace manager {

struct AgentConfig {
  bool dirty = false;             // carried; the agent takes no action on it
  std::string requested_version;  // empty: no request
  bool pending_diagnostics = false;
  data_model::LogLevel log_level = data_model::LogLevel::Any;  // Any leaves the level as it is
  bool pending_pbr_update = false;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (), (dirty, requested_version, pending_diagnostics, log_level, pending_pbr_update))

struct AgentConfigJson : base::json::RecordTraits {
  static constexpr bool all_default = true;
};
AgentConfigJson json_record(std::type_identity<AgentConfig>);

// The compact object with all five members, in declaration order.
std::string write_agent_config(const AgentConfig& config);
// From the parsed content of a WebSocket message (a buffered value).
base::Result<AgentConfig, base::json::Error> read_agent_config(base::json::Value value);

// "Info", "Debug" or "Any"; any other text is an unknown variant listing them.
base::Result<data_model::LogLevel, base::json::Error> log_level_from_name(std::string_view name);

}  // namespace manager
