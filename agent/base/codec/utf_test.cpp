/*
 * Drives the conversions with a shared table of valid and broken byte sequences, then with UTF-16
 * texts. The table is used twice: as it stands, and behind ASCII prefixes that move each sequence
 * across the eight-byte steps of the validator. The remaining tests fix the error texts, how many
 * replacement characters each broken piece yields, and the strict and lossy treatment of
 * surrogates.
 */
#include "base/codec/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base::codec {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  std::optional<Utf8Error> error;  // none: valid
};

// Each error is the offset of the first bad sequence and its length. In "error after valid text"
// the two valid characters take 2 + 3 bytes, hence offset 5, and three good bytes precede the
// parenthesis, hence length 3.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", std::nullopt},
    {"ascii", "hello", std::nullopt},
    {"two-byte", "caf\xC3\xA9", std::nullopt},
    {"three-byte", "\xE2\x82\xAC", std::nullopt},
    {"four-byte", "\xF0\x9F\x98\x80", std::nullopt},
    {"largest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
    {"last before surrogates", "\xED\x9F\xBF", std::nullopt},
    {"first after surrogates", "\xEE\x80\x80", std::nullopt},
    {"NUL is valid", std::string_view("a\0b", 3), std::nullopt},
    // Bytes that never start a sequence.
    {"lone continuation", "ab\x80", Utf8Error{2, 1}},
    {"overlong lead C0", "\xC0\xAF", Utf8Error{0, 1}},
    {"overlong lead C1", "\xC1\xBF", Utf8Error{0, 1}},
    {"lead F5", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
    {"byte FF", "x\xFF", Utf8Error{1, 1}},
    // Second byte out of range for its lead: overlong, surrogate, above U+10FFFF.
    {"overlong three-byte", "\xE0\x80\xAF", Utf8Error{0, 1}},
    {"overlong four-byte", "\xF0\x80\x80\xAF", Utf8Error{0, 1}},
    {"surrogate D800", "\xED\xA0\x80", Utf8Error{0, 1}},
    {"surrogate DFFF", "ok\xED\xBF\xBF", Utf8Error{2, 1}},
    {"above 10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
    {"two-byte missing continuation", "\xC3(", Utf8Error{0, 1}},
    // The bad byte comes later in the sequence.
    {"three-byte bad third", "\xE2\x82(", Utf8Error{0, 2}},
    {"four-byte bad third", "\xF0\x9F(\x80", Utf8Error{0, 2}},
    {"four-byte bad fourth", "\xF0\x9F\x98(", Utf8Error{0, 3}},
    {"error after valid text", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98(", Utf8Error{5, 3}},
    // Input ends inside a sequence that could still be valid: no length.
    {"truncated two-byte", "ab\xC3", Utf8Error{2, std::nullopt}},
    {"truncated three-byte", "\xE2\x82", Utf8Error{0, std::nullopt}},
    {"truncated four-byte", "x\xF0\x9F\x98", Utf8Error{1, std::nullopt}},
    {"truncated but already invalid", "\xE0\x80", Utf8Error{0, 1}},
};

TEST(Utf8, ValidationReportsValidPrefixAndErrorLength) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_utf8(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      // `is_utf8` has its own ASCII loop, so it is checked beside the full validator.
      EXPECT_TRUE(is_utf8(c.bytes));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      // Confirms the promise behind `valid_up_to`: whatever comes before it can be used as text.
      EXPECT_TRUE(is_utf8(c.bytes.substr(0, result.error().valid_up_to)));
    }
  }
}

// ASCII is skipped a word at a time: the same cases behind prefixes of every
// length across a word, and followed by ASCII, give the same verdicts.
TEST(Utf8, VerdictsDoNotDependOnSurroundingAscii) {
  for (const auto& c : kUtf8Cases) {
    // Up to 17 covers two whole words and one byte more, so each case starts at every position
    // within a word, both with and without full words skipped before it.
    for (std::size_t prefix = 0; prefix <= 17; ++prefix) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(prefix) + " ASCII bytes");
      const std::string text = std::string(prefix, 'p') + std::string(c.bytes);
      const auto result = validate_utf8(text);
      EXPECT_EQ(is_utf8(text), !c.error);
      if (!c.error) {
        EXPECT_TRUE(result.has_value());
        // Nine more bytes give the word loop something to skip after the sequence. Only valid
        // cases get them: text after a truncated sequence would turn its error into one with a
        // length.
        EXPECT_TRUE(is_utf8(text + std::string(9, 's')));
      } else {
        ASSERT_FALSE(result.has_value());
        // A prefix moves the offset and must leave the length as it was.
        EXPECT_EQ(result.error(), (Utf8Error{c.error->valid_up_to + prefix, c.error->error_len}));
      }
    }
  }
}

// The verdicts the log clean-up relies on for file names.
TEST(Utf8, IsUtf8OnFileNameLikeTexts) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"agent.log", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xc3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xff", false},
  };
  // `PrintToString` escapes the bytes, so a failure on invalid text stays readable.
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Utf8, ErrorTexts) {
  // The text says "1 bytes": the wording does not change with the count.
  EXPECT_EQ((Utf8Error{2, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ((Utf8Error{0, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 0");
}

TEST(Utf8, LossyReplacesEachInvalidPieceOnce) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(utf8_lossy("a\x80" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82("), "\uFFFD(");            // one piece of two bytes
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\uFFFD");          // unfinished at the end
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate: three bad bytes
  EXPECT_EQ(utf8_lossy("\xC3\xA9\xFF\xF0\x9F\x98\x80"), "\xC3\xA9\uFFFD\xF0\x9F\x98\x80");
}

TEST(Utf16, RoundTripIncludingSurrogatePairs) {
  // One character of each width plus the largest code point: 15 bytes of UTF-8, but 1 + 1 + 1 + 2
  // + 2 + 1 = 8 units.
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBFz";
  const auto units = utf8_to_utf16(text);
  ASSERT_TRUE(units.has_value());
  EXPECT_EQ(*units, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, u'z'}));
  EXPECT_EQ(utf16_to_utf8(*units), text);

  const auto le = utf8_to_utf16le(text);
  ASSERT_TRUE(le.has_value());
  ASSERT_EQ(le->size(), 16u);
  // The fourth unit, D83D, occupies bytes 6 and 7.
  EXPECT_EQ((*le)[6], 0x3D);  // low byte first
  EXPECT_EQ((*le)[7], 0xD8);
  EXPECT_EQ(utf16le_to_utf8(std::span<const std::uint8_t>(*le)), text);
}

TEST(Utf16, InvalidUtf8IsRefusedNotGuessed) {
  EXPECT_EQ(utf8_to_utf16("ab\xFF").error(), (Utf8Error{2, 1}));
  // The byte form passes on the error of the unit conversion unchanged.
  EXPECT_EQ(utf8_to_utf16le("\xC3").error(), (Utf8Error{0, std::nullopt}));
}

TEST(Utf16, UnpairedSurrogatesFailStrictlyAndBecomeReplacementLossily) {
  struct Case {
    std::u16string units;
    std::string lossy;
  };
  // Every case holds at least one unpaired surrogate, so the strict conversion must fail on all of
  // them, even where a proper pair follows.
  const Case cases[] = {
      {u"a\xD800", "a\uFFFD"},                          // high at the end
      {std::u16string{0xDC00, u'b'}, "\uFFFD" "b"},      // low first
      {std::u16string{0xD800, u'x'}, "\uFFFDx"},         // high followed by a non-surrogate
      {std::u16string{0xD800, 0xD800, 0xDC00}, "\uFFFD\xF0\x90\x80\x80"},  // the second high pairs
      {std::u16string{0xDC00, 0xD800}, "\uFFFD\uFFFD"},  // reversed pair
  };
  for (const auto& c : cases) {
    const auto strict = utf16_to_utf8(c.units);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message(), "invalid utf-16: lone surrogate found");
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.lossy);
  }
}

TEST(Utf16, LittleEndianBytesOfOddLengthAreRefused) {
  // The length is given explicitly, since the literal holds a NUL that would otherwise end the
  // text.
  const auto result = utf16le_to_utf8(std::string_view("a\0b", 3));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Utf16Error::Kind::OddLength);
  EXPECT_EQ(utf16le_to_utf8(std::string_view("a\0b\0", 4)), "ab");
  // Zero is an even length, so empty input succeeds with an empty text.
  EXPECT_EQ(utf16le_to_utf8(std::string_view("")), "");
}

}  // namespace
}  // namespace base::codec
