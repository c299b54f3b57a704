/*
 * Turns a parsed JSON value into a number or a flag, accepting text in place of either. Each read
 * tries the unescaped string first, where from_text cannot fail and falls back to 0 or false, then
 * the plain JSON type, and otherwise refuses without touching the output. The deserialize
 * functions wrap the same reads for callers that want a Result.
 */
#include "base/json/lenient.hpp"

#include <limits>

namespace base::json {

std::uint32_t StrOrU32::from_text(std::string_view text) {
  // Removes one sign only: "+1420" gives 1420, while "++1" meets the second "+" in the loop and
  // gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the next step computes at most 4294967295 * 10 + 9, which
    // cannot overflow 64 bits however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

Status StrOrU32::read(Value value, std::uint32_t& out, ReadContext) {
  if (value.is_string() && !value.escaped()) {
    out = from_text(value.as_string());
    return {};
  }
  // The kind matters as well as the size: 1420.0 is parsed as a Float and is refused.
  if (value.kind() == Kind::Unsigned && value.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(value.as_unsigned());
    return {};
  }
  return refuse(no_matching_variant("StrOrU32"));
}

bool StrOrBool::from_text(std::string_view text) {
  // No character outside ASCII lower-cases to one of "true"'s letters, so an
  // ASCII comparison equals comparing the full lower-case form.
  constexpr std::string_view kTrue = "true";
  if (text.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < kTrue.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

Status StrOrBool::read(Value value, bool& out, ReadContext) {
  if (value.is_string() && !value.escaped()) {
    out = from_text(value.as_string());
    return {};
  }
  if (value.is_bool()) {
    out = value.as_bool();
    return {};
  }
  return refuse(no_matching_variant("StrOrBool"));
}

Result<std::uint32_t, Error> deserialize_str_or_u32(Value value, Source source) {
  std::uint32_t out = 0;
  if (auto status = StrOrU32::read(value, out, ReadContext{source}); !status) return std::unexpected(status.error());
  return out;
}

Result<bool, Error> deserialize_str_or_bool(Value value, Source source) {
  bool out = false;
  if (auto status = StrOrBool::read(value, out, ReadContext{source}); !status) return std::unexpected(status.error());
  return out;
}

}  // namespace base::json
