#pragma once
// Base64 (RFC 4648) with the standard and the URL-safe alphabet, padded or
// unpadded. Decoding is strict: it accepts exactly the text that encoding the
// same bytes with the same settings would give (no whitespace, padding only
// where and as the settings demand, unused trailing bits zero), so a decoded
// value always re-encodes to the text it came from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace base::codec {

enum class Base64Alphabet { Standard, UrlSafe };

struct Base64Config {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  bool padded = true;
};

// "+/" with "=" padding: WireGuard keys.
inline constexpr Base64Config kBase64Standard{Base64Alphabet::Standard, true};
// "+/" without padding: the database key file.
inline constexpr Base64Config kBase64StandardNoPad{Base64Alphabet::Standard, false};
// "-_" with "=" padding.
inline constexpr Base64Config kBase64UrlSafe{Base64Alphabet::UrlSafe, true};
// "-_" without padding: JWT segments.
inline constexpr Base64Config kBase64UrlSafeNoPad{Base64Alphabet::UrlSafe, false};

struct Base64Error {
  enum class Kind {
    InvalidByte,    // a character outside the alphabet (offset, byte)
    InvalidLength,  // a length no encoding produces (offset = the length)
    InvalidPadding, // "=" missing, misplaced, too many, or present when unpadded (offset)
    TrailingBits,   // the last character carries non-zero unused bits (offset, byte)
  };
  Kind kind = Kind::InvalidByte;
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Config config = kBase64Standard);
std::string base64_encode(std::string_view bytes, Base64Config config = kBase64Standard);

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                             Base64Config config = kBase64Standard);

}  // namespace base::codec
