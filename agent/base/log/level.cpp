/*
 * Maps each level to its fixed-width text for log lines.
 */
#include "base/log/level.hpp"

namespace base::log {

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators; the width holds.
  return "?????";
}

}  // namespace base::log
