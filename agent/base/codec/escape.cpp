/*
 * Escapes texts for logs, JSON and TOML, and shortens long log texts. `append_quoted` puts quotes
 * round the output of one of three escapers; the diagnostic one decodes UTF-8, the other two look
 * at single bytes. `append_log_text` uses the diagnostic escaper without quotes and with a limit,
 * and learns from the number of input bytes it consumed whether to add the cut marker.
 * `cut_log_text` escapes nothing and only shortens. Output is appended to the caller's string, and
 * no state is kept between calls.
 */
#include "base/codec/escape.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/codec/escape_table.hpp"
#include "base/codec/text_scan.hpp"
#include "base/codec/utf.hpp"

namespace base::codec {
namespace {

// ASCII is settled before the table is searched. The binary search needs the ranges sorted and not
// overlapping.
bool escaped_as_unicode(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  const detail::EscapeRange* begin = detail::kEscapeRanges;
  const detail::EscapeRange* end = begin + detail::kEscapeRangeCount;
  // The first range that ends at or after cp: cp is escaped if it starts there too.
  const auto* it = std::lower_bound(begin, end, cp, [](const detail::EscapeRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

// Appends the escaped form of `text` while it fits in `limit` bytes of
// output; gives how many bytes of `text` were written. Each character is
// written whole or not at all. With `quotes` false, `"` and `\` stay as
// they are.
std::size_t append_diagnostic_text(std::string& out, std::string_view text, bool quotes = true,
                                   std::size_t limit = std::string::npos) {
  // The limit counts from here, so text already in `out` is not charged to it.
  const std::size_t start = out.size();
  out.reserve(out.size() + std::min(text.size(), limit) + 1);
  auto room = [&](std::size_t n) { return limit == std::string::npos || out.size() - start + n <= limit; };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII skips the decoder. With `quotes` false, `"` and `\` leave here too, so their
    // cases in the switch are reached only when quoting.
    if (byte >= 0x20 && byte < 0x7F && ((byte != '"' && byte != '\\') || !quotes)) {
      if (!room(1)) break;
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, i);
    std::string piece;
    if (!step.valid) {
      for (std::size_t k = 0; k < step.length; ++k) {
        fmt::format_to(std::back_inserter(piece), "\\x{:02X}", static_cast<unsigned char>(text[i + k]));
      }
    } else {
      switch (step.code_point) {
        case U'\0': piece = "\\0"; break;
        case U'\t': piece = "\\t"; break;
        case U'\r': piece = "\\r"; break;
        case U'\n': piece = "\\n"; break;
        case U'"': piece = "\\\""; break;
        case U'\\': piece = "\\\\"; break;
        default:
          if (escaped_as_unicode(step.code_point)) {
            fmt::format_to(std::back_inserter(piece), "\\u{{{:x}}}", static_cast<std::uint32_t>(step.code_point));
          } else {
            piece = text.substr(i, step.length);
          }
      }
    }
    // The size of the escaped piece counts, not that of the input: with a limit of 6, `abcde`
    // followed by a line feed stops at 5, since 5 + 2 is over. `i` still points at the character
    // left out.
    if (!room(piece.size())) break;
    out.append(piece);
    i += step.length;
  }
  return i;
}

void append_cut_marker(std::string& out, std::size_t total) {
  fmt::format_to(std::back_inserter(out), "...[truncated: {} bytes]", total);
}

// The JSON escape of each byte below 0x20.
constexpr std::array<std::string_view, 0x20> kJsonControlEscapes = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

// Written for every string of every request body: plain runs are found eight
// bytes at a time and copied whole.
void append_json_text(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* special = detail::find_string_special(p, end);
    out.append(p, special);
    // Must come before the read below, as `end` is one past the last byte.
    if (special == end) break;
    const auto c = static_cast<unsigned char>(*special);
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      out.append(kJsonControlEscapes[c]);
    }
    p = special + 1;
  }
}

void append_toml_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and UTF-8
        // text would be escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, Quoting quoting) {
  out.push_back('"');
  switch (quoting) {
    case Quoting::Diagnostic: append_diagnostic_text(out, text); break;
    case Quoting::Json: append_json_text(out, text); break;
    case Quoting::TomlBasic: append_toml_text(out, text); break;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text, Quoting quoting) {
  std::string out;
  append_quoted(out, text, quoting);
  return out;
}

void append_log_text(std::string& out, std::string_view text, std::size_t max_bytes) {
  // Output length could not tell a cut, since escapes make it longer than the input. The marker
  // comes on top of `max_bytes`.
  if (append_diagnostic_text(out, text, false, max_bytes) < text.size()) append_cut_marker(out, text.size());
}

std::string log_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  append_log_text(out, text, max_bytes);
  return out;
}

std::string cut_log_text(std::string text, std::size_t max_bytes) {
  // Past this line `text[max_bytes]` exists, so the loop below may read it.
  if (text.size() <= max_bytes) return text;
  const std::size_t total = text.size();
  // Moves back while the first byte to be dropped continues a character: for `ab\xC3\xBC` and 3,
  // byte 3 is 0xBC, so the cut falls at 2.
  std::size_t end = max_bytes;
  // Never half a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  append_cut_marker(text, total);
  return text;
}

}  // namespace base::codec
