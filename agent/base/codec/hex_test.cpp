/*
 * Checks hex encoding and decoding in both directions. One test encodes all 256 byte values and
 * reads them back; a table then drives hex_decode through accepted and refused texts, comparing
 * either the bytes or the exact error. The rest covers the single-digit function and the wording
 * of the errors.
 */
#include "base/codec/hex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace base::codec {
namespace {

TEST(Hex, EncodesEveryByteAsTwoLowerCaseDigits) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte 0x9e starts at character 316, two for each byte before it. The eight characters run
  // across the step from 9f to a0, where the high digit turns into a letter.
  EXPECT_EQ(text.substr(0x9e * 2, 8), "9e9fa0a1");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  // A result that holds an error is not equal to the vector, so this checks success as well as the
  // bytes.
  EXPECT_EQ(hex_decode(text), all);
  EXPECT_EQ(hex_decode(text, HexCase::LowerOnly), all);
  // The three spellings of bytes give the same text.
  const std::byte key[] = {std::byte{0xDE}, std::byte{0xAD}, std::byte{0x01}};
  EXPECT_EQ(hex_encode(std::span<const std::byte>(key)), "dead01");
  EXPECT_EQ(hex_encode(std::string_view("\xde\xad\x01", 3)), "dead01");
  EXPECT_EQ(hex_encode(std::string_view()), "");
}

// One row of the table below. `decodes` picks which of `bytes` and `error` is compared; the other
// is left empty.
struct Decoding {
  std::string_view text;
  HexCase accepted;
  std::vector<std::uint8_t> bytes;  // when it decodes
  HexError error;                    // when it does not
  bool decodes;
};

using HexKind = HexError::Kind;

// The row with a NUL gives its length explicitly: taken as a C string it would be just "0" and
// fail as an odd length instead.
const Decoding kDecodings[] = {
    {"", HexCase::Any, {}, {}, true},
    {"", HexCase::LowerOnly, {}, {}, true},
    {"00ff", HexCase::Any, {0x00, 0xFF}, {}, true},
    {"DeadBEEF", HexCase::Any, {0xDE, 0xAD, 0xBE, 0xEF}, {}, true},
    {"deadbeef", HexCase::LowerOnly, {0xDE, 0xAD, 0xBE, 0xEF}, {}, true},
    // Upper case where a name must have one spelling only.
    {"deadBeef", HexCase::LowerOnly, {}, {HexKind::InvalidDigit, 4, 'B'}, false},
    {"F", HexCase::LowerOnly, {}, {HexKind::InvalidDigit, 0, 'F'}, false},
    // A digit without its pair.
    {"a", HexCase::Any, {}, {HexKind::OddLength, 1, 0}, false},
    {"abcde", HexCase::Any, {}, {HexKind::OddLength, 5, 0}, false},
    // What number parsers would take but bytes are not: signs, prefixes,
    // blanks, separators; letters past f; bytes outside ASCII; NUL.
    {"+1", HexCase::Any, {}, {HexKind::InvalidDigit, 0, '+'}, false},
    {"-1", HexCase::Any, {}, {HexKind::InvalidDigit, 0, '-'}, false},
    {"0x1f", HexCase::Any, {}, {HexKind::InvalidDigit, 1, 'x'}, false},
    {" 1f", HexCase::Any, {}, {HexKind::InvalidDigit, 0, ' '}, false},
    {"1f\n", HexCase::Any, {}, {HexKind::InvalidDigit, 2, '\n'}, false},
    {"de:ad", HexCase::Any, {}, {HexKind::InvalidDigit, 2, ':'}, false},
    {"0g", HexCase::Any, {}, {HexKind::InvalidDigit, 1, 'g'}, false},
    {"G0", HexCase::Any, {}, {HexKind::InvalidDigit, 0, 'G'}, false},
    {"\xC3\xA9", HexCase::Any, {}, {HexKind::InvalidDigit, 0, 0xC3}, false},
    {std::string_view("0\0", 2), HexCase::Any, {}, {HexKind::InvalidDigit, 1, 0}, false},
    // A stray character is named where it is, even in a text of odd length.
    {"abc!d", HexCase::Any, {}, {HexKind::InvalidDigit, 3, '!'}, false},
};

TEST(Hex, DecodingTakesExactlyPairsOfDigits) {
  for (const auto& d : kDecodings) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(testing::Message() << '"' << d.text << "\" lower only=" << (d.accepted == HexCase::LowerOnly));
    const auto decoded = hex_decode(d.text, d.accepted);
    if (d.decodes) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(*decoded, d.bytes);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // Equality covers kind, offset and byte, so an odd length must also leave the byte at 0.
      EXPECT_EQ(decoded.error(), d.error);
    }
  }
}

TEST(Hex, DigitValuesOfEitherCase) {
  const std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i));
    // std::toupper leaves '0' to '9' as they are, so only the letters are new here.
    EXPECT_EQ(hex_digit_value(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i));
  }
  // Mostly the neighbours of the accepted ranges: '/' and ':' enclose the decimal digits, '@' and
  // 'G' the upper-case letters, '`' and 'g' the lower-case ones.
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Hex, ErrorTextsNameTheProblemAndWhere) {
  EXPECT_EQ(hex_decode("abc").error().message(), "odd hex length 3: every byte takes two digits");
  // The length is even here, so only the blank is at fault; it is printed as a code, which keeps
  // unprintable characters readable.
  EXPECT_EQ(hex_decode("ab c").error().message(), "invalid hex digit 0x20 at offset 2");
}

}  // namespace
}  // namespace base::codec
