/*
 * Checks `parse` from two sides: which texts it refuses, with which exact message and position,
 * and what the resulting `Document` gives back for texts it accepts. Refusals go through
 * `error_of`, which turns a parse into one string, so the syntax table and the depth test compare
 * plain text. The other tests start at `root()` and check number classes, decoded strings, member
 * order and positions. Each test parses its own texts, so their order does not matter.
 */
#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace base::json {
namespace {

// An accepted text gives "parsed", so a case that should be refused fails as a string mismatch,
// and `error()` is reached only when there is an error to read.
std::string error_of(std::string_view text) {
  auto document = parse(text);
  if (document) return "parsed";
  return document.error().message();
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

// The text as its test's name, escaped.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class SyntaxErrors : public testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, GiveTextAndPosition) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrors,
    testing::Values(
        // Values.
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"True", "expected value at line 1 column 1"},
        SyntaxCase{"fals", "EOF while parsing a value at line 1 column 4"},
        // Arrays.
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        // Objects.
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{R"({"a")", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{R"({"a":})", "expected value at line 1 column 6"},
        SyntaxCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{R"({1:2})", "key must be a string at line 1 column 2"},
        SyntaxCase{R"({,})", "key must be a string at line 1 column 2"},
        // Strings.
        SyntaxCase{R"("abc)", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{R"("a\x")", "invalid escape at line 1 column 4"},
        SyntaxCase{R"("a\)", "EOF while parsing a string at line 1 column 3"},
        SyntaxCase{R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{R"("\u12g4")", "invalid escape at line 1 column 6"},
        SyntaxCase{R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        // A raw line break inside a string counts as consumed: column 0 of the next line.
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},        // overlong '/'
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},    // surrogate
        SyntaxCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
        // Numbers.
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"1ex", "invalid number at line 1 column 3"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        SyntaxCase{"[1x]", "expected `,` or `]` at line 1 column 3"},
        // Trailing characters.
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"{}{}", "trailing characters at line 1 column 3"},
        // Lines.
        SyntaxCase{"\n\n  [1,\n   ]", "trailing comma at line 4 column 4"},
        SyntaxCase{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        SyntaxCase{"\r\n[\r\n1\r\n2]", "expected `,` or `]` at line 4 column 1"}));

TEST(Reader, AcceptsWhitespaceAroundTheValue) {
  for (std::string_view text : {" {} ", "\t\r\n[]\n", "0", " \"\" ", "null\n"}) {
    EXPECT_TRUE(parse(text)) << text;
  }
}

TEST(Reader, RefusesTheDepthLimitAndReadsOneLevelLess) {
  // The brackets are never closed, yet the error is the limit and not an early end, because depth
  // is checked as the 128th `[` is read.
  const std::string deep(128, '[');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds the 5 bytes `{"k":`, so the 128th brace stands at 127 * 5 + 1 = 636.
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  // Mixed nesting counts both kinds.
  std::string mixed;
  // Each round opens two levels in 6 bytes, so level 128 is the brace of the 64th round, at 63 * 6
  // + 2 = 380. Separate counters for arrays and objects would reach only 64 each.
  for (int i = 0; i < 64; ++i) mixed += "[{\"k\":";
  EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 380");
}

TEST(Reader, DefersTrailingCharactersWhenAsked) {
  // The parse succeeds and the root is usable although `x` follows; the fault shows only in
  // `check_trailing`. Its position still counts from the start of the text: seven bytes of object,
  // a space, then `x` at 9.
  auto document = parse(R"({"a":1} x)", Trailing::Defer);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->root().kind(), Kind::Object);
  auto trailing = document->check_trailing();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 9");
  EXPECT_TRUE(parse("[1]  \n", Trailing::Defer)->check_trailing());
}

// The kind selects which of the three values is compared; the others are ignored. Member order
// matters because the cases fill them by position, so a float case writes two zeros first.
struct NumberCase {
  std::string text;
  Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

TEST(Reader, KeepsTheClassOfEachNumber) {
  // Integers are Unsigned up to 2^64 - 1 and, with a minus, Signed down to -2^63; one step past
  // either end becomes Float, not an error. `-0` is Float, which can keep its sign. A fraction or
  // exponent makes a Float even of a whole value, as in `1E2`. Too small is accepted: `1e-400`
  // reads as 0, while `1e400` is refused.
  const NumberCase cases[] = {
      {"0", Kind::Unsigned, 0},
      {"5", Kind::Unsigned, 5},
      {"18446744073709551615", Kind::Unsigned, 18446744073709551615ull},
      {"18446744073709551616", Kind::Float, 0, 0, 18446744073709551616.0},
      {"-5", Kind::Signed, 0, -5},
      {"-9223372036854775808", Kind::Signed, 0, INT64_MIN},
      {"-9223372036854775809", Kind::Float, 0, 0, -9223372036854775809.0},
      {"-0", Kind::Float, 0, 0, -0.0},
      {"1.0", Kind::Float, 0, 0, 1.0},
      {"2.5", Kind::Float, 0, 0, 2.5},
      {"1.5e9", Kind::Float, 0, 0, 1.5e9},
      {"1E2", Kind::Float, 0, 0, 100.0},
      {"-1e-2", Kind::Float, 0, 0, -0.01},
      {"1e-400", Kind::Float, 0, 0, 0.0},
      {"123456789012345678901234567890", Kind::Float, 0, 0, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto document = parse(c.text);
    ASSERT_TRUE(document) << document.error().message();
    const Value v = document->root();
    // A wrong kind must end the test here, since the accessor called below is chosen by the
    // expected kind.
    ASSERT_EQ(v.kind(), c.kind);
    if (c.kind == Kind::Unsigned) EXPECT_EQ(v.as_unsigned(), c.u);
    if (c.kind == Kind::Signed) EXPECT_EQ(v.as_signed(), c.i);
    if (c.kind == Kind::Float) {
      EXPECT_EQ(v.as_float(), c.f);
      // `-0.0 == 0.0` holds for doubles, so only the sign bit tells them apart.
      EXPECT_EQ(std::signbit(v.as_float()), std::signbit(c.f));
    }
  }
}

TEST(Reader, DecodesStringsAndKeepsTheEscapeFlag) {
  auto document = parse(R"(["plain", "a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "1\u0034", "é€😀", ""])");
  ASSERT_TRUE(document) << document.error().message();
  std::vector<std::pair<std::string, bool>> strings;
  for (Value v : document->root().elements()) strings.emplace_back(v.as_string(), v.escaped());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"plain", false},
      {"a\"b\\c/d\b\f\n\r\t", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"14", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false},
      {"", false},
  };
  EXPECT_EQ(strings, expected);
}

TEST(Reader, KeepsMembersInOrderWithRepeatedKeys) {
  auto document = parse(R"({"b":1,"a":2,"b":3,"c":{"d":[true,false,null]}})");
  ASSERT_TRUE(document);
  const Value root = document->root();
  // Both `b` members count, as the reader neither merges nor refuses repeated keys; the record
  // codec needs to see both to report a duplicate field.
  ASSERT_EQ(root.size(), 4u);
  std::vector<std::string> keys;
  for (Member m : root.members()) keys.emplace_back(m.key().as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  // `find` gives the first of the repeated members, 1 and not the later 3.
  EXPECT_EQ(root.find("b")->as_unsigned(), 1u);
  EXPECT_FALSE(root.find("z"));
  const Value d = *root.find("c")->find("d");
  ASSERT_EQ(d.size(), 3u);
  auto it = d.elements().begin();
  EXPECT_TRUE((*it++).as_bool());
  EXPECT_FALSE((*it++).as_bool());
  EXPECT_TRUE((*it++).is_null());
  // The two iterators come from separate `elements()` calls, so they must compare by place, not by
  // range object.
  EXPECT_EQ(it, d.elements().end());
}

TEST(Reader, KnowsWhereEachValueStandsEvenAfterTheDocumentMoves) {
  auto parsed = parse("{\n  \"key\": [1, \"two\"],\n  \"x\": null\n}");
  ASSERT_TRUE(parsed);
  // Taken before the move and read after it, so a `Value` must not depend on the address of its
  // `Document`.
  const Value array = *parsed->root().find("key");
  Document moved = std::move(*parsed);
  EXPECT_EQ(array.raw(), R"([1, "two"])");
  // Both ends are inclusive: two spaces, `"key"` in columns 3 to 7, colon, space, then `[` at 10
  // and `]` at 19.
  EXPECT_EQ(array.begin_position(), (Position{2, 10}));
  EXPECT_EQ(array.end_position(), (Position{2, 19}));
  EXPECT_EQ(array.before_position(), (Position{2, 9}));
  const Value two = *std::next(array.elements().begin());
  EXPECT_EQ(two.raw(), "\"two\"");
  EXPECT_EQ(two.end_position(), (Position{2, 18}));
  EXPECT_EQ(moved.root().end_position(), (Position{4, 1}));
}

}  // namespace
}  // namespace base::json
