#pragma once
// Hexadecimal text of bytes, two digits a byte, most significant first.
// Encoding writes lower case; decoding takes either case (or lower case
// only, where a name must have exactly one spelling) and refuses an odd
// length or any character that is not a digit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace base::codec {

enum class HexCase { Any, LowerOnly };

struct HexError {
  enum class Kind {
    OddLength,     // a digit without its pair (offset = the length)
    InvalidDigit,  // a character that is not a hex digit (offset, byte)
  };
  Kind kind = Kind::InvalidDigit;
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// The value of one hex digit of either case, or -1: for parsers that read
// digits into numbers of their own (escapes, chunk sizes, GUIDs).
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::span<const std::byte> bytes);
std::string hex_encode(std::string_view bytes);

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text, HexCase accepted = HexCase::Any);

}  // namespace base::codec
