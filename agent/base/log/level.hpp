#pragma once
// Event levels, from the most to the least verbose.

#include <cstdint>
#include <string_view>

#include <boost/describe/enum.hpp>

namespace base::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
BOOST_DESCRIBE_ENUM(Level, Trace, Debug, Info, Warn, Error)

// The level as a log line shows it: five characters, right-aligned
// ("TRACE", "DEBUG", " INFO", " WARN", "ERROR").
std::string_view level_text(Level level);

}  // namespace base::log
