#pragma once
// Lenient readers of a number or a flag that the management service may also
// send as text. Used as field codecs: With<&R::mtu, StrOrU32>.
//
// Each is tried in two shapes, text first:
//   StrOrU32   a string written without escape sequences: an optional "+"
//              and decimal digits up to 4294967295 give that number, any other
//              text gives 0; else an integer from 0 to 4294967295.
//   StrOrBool  a string written without escape sequences: true exactly when
//              its lower-case form is "true"; else JSON true or false.
// Anything else is "data did not match any variant of untagged enum StrOrU32"
// (or StrOrBool), an error without position of its own: the enclosing record
// places it. Writing gives the plain number or flag.

#include <cstdint>
#include <string_view>

#include "base/json/codec.hpp"

namespace base::json {

struct StrOrU32 {
  static Status read(Value value, std::uint32_t& out, ReadContext context);
  static void write(std::uint32_t value, Writer& writer) { writer.number(value); }

  // The text shape alone.
  static std::uint32_t from_text(std::string_view text);
};

struct StrOrBool {
  static Status read(Value value, bool& out, ReadContext context);
  static void write(bool value, Writer& writer) { writer.boolean(value); }

  static bool from_text(std::string_view text);
};

// A whole value read with the lenient rules.
Result<std::uint32_t, Error> deserialize_str_or_u32(Value value, Source source = Source::Buffered);
Result<bool, Error> deserialize_str_or_bool(Value value, Source source = Source::Buffered);

}  // namespace base::json
