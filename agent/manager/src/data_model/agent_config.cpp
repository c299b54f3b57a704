/*
 * Binds the settings record to the JSON library: one described type drives both writing and
 * reading, and level names come from the enumeration's own text table.
 */
#include "manager/src/data_model/agent_config.hpp"

namespace manager {

std::string write_agent_config(const AgentConfig& config) { return base::json::to_text(config); }

base::Result<AgentConfig, base::json::Error> read_agent_config(base::json::Value value) {
  // Buffered selects the rules for already parsed content, where `{}` may stand for null.
  return base::json::from_value<AgentConfig>(value, base::json::Source::Buffered);
}

base::Result<data_model::LogLevel, base::json::Error> log_level_from_name(std::string_view name) {
  if (auto level = base::json::enum_from_text<data_model::LogLevel>(name)) return *level;
  return std::unexpected(base::json::Error(
      base::json::ErrorCode::UnknownVariant,
      base::json::unknown_variant_text(name, base::json::enum_texts<data_model::LogLevel>())));
}

}  // namespace manager
