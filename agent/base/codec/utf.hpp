#pragma once
// UTF-8 validation and repair, and conversion between UTF-8 and UTF-16.
//
// Texts inside the agent are UTF-8; the operating system's interfaces speak
// UTF-16 (stored secrets are UTF-16LE bytes). Strict conversions refuse what
// does not decode; the `_lossy` ones replace each bad piece with U+FFFD, for
// texts that are only shown (log lines, names read from the system).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/error/error.hpp"

namespace base::codec {

// Where and why bytes are not UTF-8. Its diagnostic form is
// "Utf8Error { valid_up_to: V, error_len: Some(L) }".
struct Utf8Error {
  // The bytes before this offset are valid UTF-8.
  std::size_t valid_up_to = 0;
  // The length (1 to 3) of the invalid sequence found at `valid_up_to`; none
  // when the input ends in the middle of a sequence that could still be valid.
  std::optional<std::uint8_t> error_len;

  std::string message() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
BOOST_DESCRIBE_STRUCT(Utf8Error, (), (valid_up_to, error_len))

struct Utf16Error {
  enum class Kind {
    LoneSurrogate,  // a surrogate without its partner
    OddLength,      // UTF-16LE bytes of odd count
  };
  Kind kind = Kind::LoneSurrogate;

  std::string message() const;
  friend bool operator==(const Utf16Error&, const Utf16Error&) = default;
};

// Overlong forms, surrogates (U+D800 to U+DFFF) and values above U+10FFFF
// are invalid, as RFC 3629 says.
Result<void, Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);
Result<void, Utf8Error> validate_utf8(std::string_view bytes);
// Inline, so that a short ASCII text (a JSON key, most values) is checked
// without a call: eight bytes at a time until the first byte above 0x7F,
// and from there by `validate_utf8`.
inline bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  for (; bytes.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<std::uint8_t>(bytes[i]) >= 0x80) return validate_utf8(bytes.substr(i)).has_value();
  }
  return true;
}

// One step of a walk over possibly invalid UTF-8: the code point that starts
// at `offset`, or, when the bytes there are invalid, how many of them form
// the invalid piece (the validator's `error_len`, or all remaining bytes of
// an unfinished sequence). `length` is at least 1 while offset < size.
struct Utf8Step {
  char32_t code_point = 0;
  std::uint8_t length = 0;
  bool valid = false;
};
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t offset);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar
// value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Each invalid sequence (the `error_len` bytes that validation reports, or
// the unfinished sequence at the end) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16 code units, surrogate pairs for U+10000 and above.
Result<std::u16string, Utf8Error> utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate is an error.
Result<std::string, Utf16Error> utf16_to_utf8(std::u16string_view units);
// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// The same over UTF-16LE bytes (two per unit, no terminator).
Result<std::vector<std::uint8_t>, Utf8Error> utf8_to_utf16le(std::string_view text);
Result<std::string, Utf16Error> utf16le_to_utf8(std::span<const std::uint8_t> bytes);
Result<std::string, Utf16Error> utf16le_to_utf8(std::string_view bytes);

}  // namespace base::codec
