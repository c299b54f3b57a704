#pragma once
// Texts in double quotes, escaped by the rules of one of the forms the agent
// writes. Every quoted text goes through here, so that a text shows the same
// wherever the same form is written (a log line, a reader's error, a file).

#include <string>
#include <string_view>

namespace base::codec {

enum class Quoting {
  // The diagnostic (log) form, also used by the readers' errors: `"` and `\`
  // escaped; tab, carriage return, line feed and NUL as \t \r \n \0; other
  // control characters, combining marks and characters that are not
  // printable as \u{hex} (lower case); bytes that are not UTF-8 as \xHH;
  // everything else as it is.
  Diagnostic,
  // A JSON string: `"` and `\` escaped; \b \t \n \f \r by name and the other
  // bytes below 0x20 as \u00hh (lower case); everything else (the solidus,
  // DEL, non-ASCII) as it is.
  Json,
  // A TOML basic string: `"` and `\` escaped; \b \t \n \f \r by name and
  // the other control characters (below 0x20, DEL) as \uHHHH (upper case);
  // everything else as it is. The text must be UTF-8 (see utf8_lossy).
  TomlBasic,
};

void append_quoted(std::string& out, std::string_view text, Quoting quoting);
std::string quoted(std::string_view text, Quoting quoting);

}  // namespace base::codec
