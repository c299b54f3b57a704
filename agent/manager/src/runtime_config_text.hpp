#pragma once
// Text helpers shared by the runtime configuration's reader and writer; not
// part of its interface.

#include <cstddef>
#include <string>
#include <string_view>

namespace manager::runtime_config_text {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the
// bytes there are not one (truncated, overlong, surrogate, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The text in double quotes with backslashes, quotes and control characters
// escaped, and bytes that are not UTF-8 written as \xNN: the form in which
// log lines and error texts show a path.
std::string debug_quoted(std::string_view text);

}  // namespace manager::runtime_config_text
