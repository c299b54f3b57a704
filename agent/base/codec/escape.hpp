#pragma once
// Texts in double quotes, escaped by the rules of one of the forms the agent
// writes. Every quoted text goes through here, so that a text shows the same
// wherever the same form is written (a log line, a reader's error, a file).

#include <cstddef>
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

// Texts from outside (a tray, a server) in a log line: at most this much of
// one text is written.
inline constexpr std::size_t kMaxLogText = 4096;

// `text` unquoted in a log line: escaped as in the diagnostic form, except
// that `"` and `\` stay as they are, so it cannot forge a line or send a
// terminal escape. At most `max_bytes` of the escaped form are written,
// whole characters only; a text cut short ends with
// "...[truncated: N bytes]", N being the length of the whole text.
void append_log_text(std::string& out, std::string_view text, std::size_t max_bytes = kMaxLogText);
std::string log_text(std::string_view text, std::size_t max_bytes = kMaxLogText);

// `text`, already escaped (a diagnostic form), cut to `max_bytes` at a
// character boundary with the same mark.
std::string cut_log_text(std::string text, std::size_t max_bytes = kMaxLogText);

}  // namespace base::codec
