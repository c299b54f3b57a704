/*
 * Pins down the codec's exact output, its round trips and its refusals. Known vectors and chosen
 * byte patterns check the encoder and decoder against fixed text, and a table of malformed inputs
 * checks the error kind, offset and byte together. Because the errors are compared whole, the
 * table also fixes the order in which the decoder makes its checks. The message texts are compared
 * literally, so rewording one breaks a test.
 */
#include "base/codec/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::codec {
namespace {

// The two iterators select the range constructor, which converts each character to a byte.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
  std::string_view plain;
  std::string_view padded;
  std::string_view unpadded;
};

// RFC 4648 section 10.
constexpr Vector kRfcVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

// The plain texts run from 0 to 6 bytes, so each remainder of a division by three occurs both with
// and without a full group before it.
TEST(Base64, RfcVectorsEncodeAndDecodeBothWays) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(base64_encode(v.plain, kBase64Standard), v.padded);
    EXPECT_EQ(base64_encode(v.plain, kBase64StandardNoPad), v.unpadded);
    EXPECT_EQ(base64_decode(v.padded, kBase64Standard), bytes_of(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, kBase64StandardNoPad), bytes_of(v.plain));
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // The first three bytes split into four groups of 111110, index 62, and 0xFF gives 63 and then
  // 48. Both symbols that differ therefore appear, while "w" is common to the two alphabets.
  const std::vector<std::uint8_t> bytes = {0xFB, 0xEF, 0xBE, 0xFF};
  EXPECT_EQ(base64_encode(bytes, kBase64Standard), "++++/w==");
  EXPECT_EQ(base64_encode(bytes, kBase64UrlSafe), "----_w==");
  EXPECT_EQ(base64_encode(bytes, kBase64UrlSafeNoPad), "----_w");
  EXPECT_EQ(base64_decode("----_w", kBase64UrlSafeNoPad), bytes);
  EXPECT_EQ(base64_decode("++++/w==", kBase64Standard), bytes);
  // Each alphabet refuses the other's symbols.
  EXPECT_EQ(base64_decode("----_w==", kBase64Standard).error().kind, Base64Error::Kind::InvalidByte);
  EXPECT_EQ(base64_decode("++++/w", kBase64UrlSafeNoPad).error().kind, Base64Error::Kind::InvalidByte);
}

TEST(Base64, AllByteValuesRoundTripInEveryConfiguration) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (const auto config : {kBase64Standard, kBase64StandardNoPad, kBase64UrlSafe, kBase64UrlSafeNoPad}) {
    // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on up to 222 cycle
    // through no tail, a one-byte tail and a two-byte tail.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
      const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_EQ(base64_decode(base64_encode(part, config), config), part);
    }
  }
}

TEST(Base64, WireGuardKeyIs44CharactersWithOnePad) {
  // 32 bytes are ten full groups and two bytes over: 40 characters, then three symbols and one
  // "=".
  const std::vector<std::uint8_t> key(32, 0xAB);
  const std::string text = base64_encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64_decode(text), key);
}

// `expected` is compared in full, so a row must give 0 as the byte for the kinds that do not carry
// one.
struct Refusal {
  std::string_view text;
  Base64Config config;
  Base64Error expected;
};

using K = Base64Error::Kind;

// Some rows have more than one flaw and depend on the order of the checks. "Z=g=" is a padding
// error at 1, because data after "=" is noticed before the length of its data part. "Zm9vY===" is
// a length error, because the length is tested before the padding is counted.
const Refusal kRefusals[] = {
    // Whitespace and foreign characters anywhere.
    {"Zm9v\n", kBase64StandardNoPad, {K::InvalidByte, 4, '\n'}},
    {"Zm9v\n", kBase64Standard, {K::InvalidByte, 4, '\n'}},
    {" Zm9v", kBase64Standard, {K::InvalidByte, 0, ' '}},
    {"Zm 9v", kBase64Standard, {K::InvalidByte, 2, ' '}},
    {"Zg==\r\n", kBase64Standard, {K::InvalidByte, 4, '\r'}},
    {"Zm9v*A==", kBase64Standard, {K::InvalidByte, 4, '*'}},
    {"Zm\xC3\xA9", kBase64Standard, {K::InvalidByte, 2, 0xC3}},
    // Lengths no encoder produces.
    {"Z", kBase64StandardNoPad, {K::InvalidLength, 1, 0}},
    {"Zm9vY", kBase64StandardNoPad, {K::InvalidLength, 5, 0}},
    {"Zm9vY===", kBase64Standard, {K::InvalidLength, 8, 0}},
    // Padding: missing, extra, misplaced, or present where none is allowed.
    {"Zg", kBase64Standard, {K::InvalidPadding, 2, 0}},
    {"Zm8", kBase64Standard, {K::InvalidPadding, 3, 0}},
    {"Zg=", kBase64Standard, {K::InvalidPadding, 2, 0}},
    {"Zg===", kBase64Standard, {K::InvalidPadding, 2, 0}},
    {"Zm8==", kBase64Standard, {K::InvalidPadding, 3, 0}},
    {"Zm9v=", kBase64Standard, {K::InvalidPadding, 4, 0}},
    {"====", kBase64Standard, {K::InvalidPadding, 0, 0}},
    {"Zg==Zg==", kBase64Standard, {K::InvalidPadding, 2, 0}},
    {"Z=g=", kBase64Standard, {K::InvalidPadding, 1, 0}},
    {"Zg==", kBase64StandardNoPad, {K::InvalidPadding, 2, 0}},
    {"Zm8=", kBase64UrlSafeNoPad, {K::InvalidPadding, 3, 0}},
    // Unused bits of the last character must be zero ("Zh" would also decode to "f").
    {"Zh==", kBase64Standard, {K::TrailingBits, 1, 'h'}},
    {"Zh", kBase64StandardNoPad, {K::TrailingBits, 1, 'h'}},
    {"Zm9=", kBase64Standard, {K::TrailingBits, 2, '9'}},
    {"Zm_", kBase64UrlSafeNoPad, {K::TrailingBits, 2, '_'}},
};

TEST(Base64, StrictDecodingRefusesEverythingAnEncoderWouldNotWrite) {
  for (const auto& r : kRefusals) {
    SCOPED_TRACE(testing::Message() << '"' << r.text << "\" padded=" << r.config.padded);
    const auto decoded = base64_decode(r.text, r.config);
    // Must be an ASSERT: it leaves the test before `error()` is called on a result that holds a
    // value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), r.expected);
  }
}

TEST(Base64, ErrorTextsNameTheProblemAndWhere) {
  // The calls without a config use the padded standard alphabet. Offsets count from zero, and the
  // byte prints as two uppercase hex digits.
  EXPECT_EQ(base64_decode("Zm9v\n").error().message(), "invalid Base64 character 0x0A at offset 4");
  // For this kind the number printed is the length of the text, not a position.
  EXPECT_EQ(base64_decode("Z", kBase64StandardNoPad).error().message(), "invalid Base64 length 1");
  EXPECT_EQ(base64_decode("Zg==", kBase64StandardNoPad).error().message(), "invalid Base64 padding at offset 2");
  EXPECT_EQ(base64_decode("Zh==").error().message(),
            "non-zero trailing bits in the Base64 character at offset 1");
}

}  // namespace
}  // namespace base::codec
