#pragma once
// The compact JSON writer: no blanks, no line breaks.
//
// Strings are escaped the standard way and nothing more: `"` and `\` get a
// backslash; 0x08, 0x09, 0x0A, 0x0C and 0x0D are \b \t \n \f \r; other
// control characters below 0x20 are \u00xx in lower-case hex; everything else
// (the solidus, 0x7F, non-ASCII) is written unchanged. Doubles are written in
// their shortest round-trip form with a fraction or an exponent ("1.0",
// "1e300"); a value that is not finite is written as null.
//
// The writer places commas itself: a key or value written after a complete
// value gets one.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace base::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null();
  void boolean(bool value);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void number(I value) {
    if constexpr (std::is_signed_v<I>) {
      signed_number(value);
    } else {
      unsigned_number(value);
    }
  }
  void number(double value);
  void string(std::string_view text);

  void begin_object();
  // The member's key and its colon; the member's value follows.
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  // A complete JSON value, already encoded.
  void raw(std::string_view json);
  // A parsed value, written compact.
  void value(Value value);

  std::string& out() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void signed_number(std::int64_t value);
  void unsigned_number(std::uint64_t value);

  std::string& out_;
  bool need_comma_ = false;
};

// The shortest text that reads back as `value`, always with a fraction or an
// exponent: "1.0", "0.001", "1.5e-7", "1e300", "-0.0".
void append_double(std::string& out, double value);

}  // namespace base::json
