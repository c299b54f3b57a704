#pragma once
// The log level that "agent.toml" (`log_filter`) and the server's agent
// configuration (`log_level`) ask for. The names are the text form everywhere.

#include <boost/describe.hpp>

namespace manager::data_model {

enum class LogLevel { Info, Debug, Any };
BOOST_DESCRIBE_ENUM(LogLevel, Info, Debug, Any)

}  // namespace manager::data_model
