#pragma once
// The strict JSON reader: one text to one `Document`.
//
// Rules beyond RFC 8259's grammar: strings must be valid UTF-8 (escapes
// included: a lone surrogate is refused); a value nested 128 levels deep (the
// outermost array or object is level 1) is refused with "recursion limit
// exceeded"; a number too large for a double is refused with "number out of
// range". Every error carries its line and column (see `Position`).

#include <string_view>

#include "base/error/error.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace base::json {

inline constexpr int kMaxDepth = 128;

enum class Trailing {
  Refuse,  // anything but whitespace after the value is "trailing characters"
  Defer,   // the caller looks later, with `Document::check_trailing`
};

Result<Document, Error> parse(std::string_view text, Trailing trailing = Trailing::Refuse);

}  // namespace base::json
