#pragma once
// The text of a log line and of the daily file's date.

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log/level.hpp"

namespace base::log {

using TimePoint = std::chrono::system_clock::time_point;

// "2024-06-01T08:15:30.123456Z" (UTC, microseconds truncated); "<unknown
// time>" when the year does not fit in four digits.
void append_time(fmt::memory_buffer& out, TimePoint time);

// "2024-06-01", the UTC date.
std::string utc_date_text(TimePoint time);

// One line: time, blank, level, blank, `spans` (already "a:b{x=1}: " or
// empty), target, ": ", `body` (message and " name=value" fields), "\n".
void append_line(fmt::memory_buffer& out, TimePoint time, Level level, std::string_view spans,
                 std::string_view target, std::string_view body);

}  // namespace base::log
