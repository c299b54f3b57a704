/*
 * Turns bytes into lower-case hex text and back. The hex_encode overloads view their input as
 * unsigned bytes and share one loop. hex_decode joins digits in pairs and stops at the first bad
 * character, returning a HexError that message() puts into words.
 */
#include "base/codec/hex.hpp"

#include <fmt/format.h>

namespace base::codec {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

std::string encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x9e gives '9', then 'e'. The bytes are unsigned, so both indexes stay
    // within 0 to 15.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

int digit_value(char c, HexCase accepted) {
  // Refused here because hex_digit_value takes both cases.
  if (accepted == HexCase::LowerOnly && c >= 'A' && c <= 'F') return -1;
  return hex_digit_value(c);
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case Kind::OddLength:
      return fmt::format("odd hex length {}: every byte takes two digits", offset);
    case Kind::InvalidDigit:
      return fmt::format("invalid hex digit 0x{:02X} at offset {}", byte, offset);
  }
  return "invalid hex";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) { return encode(bytes.data(), bytes.size()); }

std::string hex_encode(std::span<const std::byte> bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string hex_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text, HexCase accepted) {
  // Every character is checked before the length, so that a stray
  // character is named where it is rather than as an odd length.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // Holds the first digit of a pair, or -1 between pairs. For "de" it is 13, then 13 << 4 | 14
  // gives 222.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = digit_value(text[i], accepted);
    if (value < 0) return std::unexpected(HexError{HexError::Kind::InvalidDigit, i, static_cast<std::uint8_t>(text[i])});
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  // A digit is left over, and every character before this point was valid.
  if (high >= 0) return std::unexpected(HexError{HexError::Kind::OddLength, text.size(), 0});
  return out;
}

}  // namespace base::codec
