/*
 * Checks the writer by comparing whole output texts, so a stray blank or a misplaced comma fails a
 * test just as a wrong value does. Strings go through a small helper that gives each text a fresh
 * writer, and doubles go straight to `append_double`. The last two tests cover nesting: one calls
 * the writer step by step, the other parses a document and writes its root back, so it relies on
 * the reader too.
 */
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json/reader.hpp"

namespace base::json {
namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  Writer writer(out);
  writer.string(text);
  return out;
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_quoted("plain"), R"("plain")");
  EXPECT_EQ(json_quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_quoted("line\nbreak"), R"("line\nbreak")");
  EXPECT_EQ(json_quoted("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The length must be given: built from the bare literal, the view would end at the leading NUL
  // and hold nothing.
  EXPECT_EQ(json_quoted(std::string_view("\x00\x01\x0b\x1f", 4)), R"("\u0000\u0001\u000b\u001f")");
  // The solidus, DEL and non-ASCII text stay as they are.
  EXPECT_EQ(json_quoted("a/b\x7f\xc3\xa9\xf0\x9f\x98\x80"), "\"a/b\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  // Long runs take the eight-byte path; escapes anywhere inside are found.
  const std::string long_text = std::string(37, 'x') + "\"" + std::string(20, 'y') + "\n";
  // The quote is at index 37 and the newline at 58, neither a multiple of eight.
  EXPECT_EQ(json_quoted(long_text), "\"" + std::string(37, 'x') + "\\\"" + std::string(20, 'y') + "\\n\"");
}

TEST(Writer, WritesDoublesInTheirShortestFormWithAFractionOrExponent) {
  // 1e-5 against 1e-6 and 1e15 against 1e16 mark where the plain form gives way to an exponent.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {1.5e9, "1500000000.0"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e29, "1.2345678901234568e29"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_double(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(Writer, PlacesCommasBetweenMembersAndElements) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.number(std::uint64_t{1});
  w.key("b");
  // The empty object and array inside must count as complete values, or the comma after each would
  // be missing.
  w.begin_array();
  w.null();
  w.boolean(true);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.number(std::int64_t{-3});
  w.end_array();
  w.key("c");
  w.string("x");
  w.key("d");
  w.raw("[1,2]");
  w.end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[null,true,{},[],-3],"c":"x","d":[1,2]})");
}

TEST(Writer, RewritesAParsedValueCompact) {
  // The repeated key must survive with both values in order, and 18446744073709551615 is the
  // largest unsigned 64-bit number, which neither a signed integer nor a double holds exactly.
  auto document = parse(" { \"k\" : [ 1 , -2 , 2.50 , \"\\u0041\\n\" , { } , null , false ] , \"k\" : 18446744073709551615 } ");
  ASSERT_TRUE(document);
  std::string out;
  Writer(out).value(document->root());
  EXPECT_EQ(out, R"({"k":[1,-2,2.5,"A\n",{},null,false],"k":18446744073709551615})");
}

}  // namespace
}  // namespace base::json
