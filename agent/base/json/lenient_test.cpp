/*
 * Runs JSON snippets through the parser and the lenient codecs and compares both the outcome and
 * the value stored. Tables list the inputs that must read, with their results, and the inputs that
 * must be refused with an exact message. A last test checks the written form.
 */
#include "base/json/lenient.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"

namespace base::json {
namespace {

// Folds the three outcomes into one string: a syntax error is marked with "syntax: ", a refusal by
// the codec gives its bare message, and success gives "read". A malformed snippet therefore cannot
// pass for a refusal.
template <class C, class T>
std::string read_as(std::string_view text, T& out) {
  auto document = parse(text);
  if (!document) return "syntax: " + document.error().message();
  auto status = C::read(document->root(), out, ReadContext{});
  if (!status) return status.error().message();
  return "read";
}

TEST(StrOrU32, ReadsNumbersAndUnescapedTextLeniently) {
  const std::pair<std::string_view, std::uint32_t> readable[] = {
      {"1420", 1420},       {R"("1420")", 1420},     {R"("+1420")", 1420}, {"0", 0},
      {"4294967295", 4294967295u}, {R"("4294967295")", 4294967295u},
      // Text that is no number gives 0.
      {R"("")", 0},         {R"("abc")", 0},         {R"("-5")", 0},       {R"(" 1420")", 0},
      {R"("1420 ")", 0},    {R"("1420.0")", 0},      {R"("4294967296")", 0}, {R"("+")", 0},
      {R"("-")", 0},        {R"("++1")", 0},         {R"("١٢")", 0},
  };
  for (const auto& [text, expected] : readable) {
    // 99 is not among the expected results, so a read that reports success without storing
    // anything fails the second check.
    std::uint32_t out = 99;
    EXPECT_EQ(read_as<StrOrU32>(text, out), "read") << text;
    EXPECT_EQ(out, expected) << text;
  }
  // The last two strings contain escapes; the first of them decodes to 1420 and is still refused.
  for (std::string_view text : {"4294967296", "-5", "1420.5", "1420.0", "1e3", "null", "true", "[]", "{}",
                                R"("\u0031420")", R"("14\n")"}) {
    std::uint32_t out = 0;
    EXPECT_EQ(read_as<StrOrU32>(text, out), "data did not match any variant of untagged enum StrOrU32") << text;
  }
}

TEST(StrOrBool, ReadsFlagsAndUnescapedTextLeniently) {
  const std::pair<std::string_view, bool> readable[] = {
      {"true", true},        {"false", false},       {R"("true")", true},  {R"("TRUE")", true},
      {R"("True")", true},   {R"("tRuE")", true},    {R"("false")", false}, {R"("yes")", false},
      {R"("1")", false},     {R"("")", false},       {R"(" true")", false}, {R"("truee")", false},
  };
  for (const auto& [text, expected] : readable) {
    // Starts from the opposite flag so that an unset output is noticed.
    bool out = !expected;
    EXPECT_EQ(read_as<StrOrBool>(text, out), "read") << text;
    EXPECT_EQ(out, expected) << text;
  }
  for (std::string_view text : {"1", "0", "null", "[]", "{}", R"("\u0074rue")", R"("tru\u0065")"}) {
    bool out = false;
    EXPECT_EQ(read_as<StrOrBool>(text, out), "data did not match any variant of untagged enum StrOrBool") << text;
  }
}

TEST(Lenient, WritesPlainValues) {
  // The extra parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_EQ((to_text<std::uint32_t, StrOrU32>(1420)), "1420");
  EXPECT_EQ((to_text<bool, StrOrBool>(true)), "true");
}

}  // namespace
}  // namespace base::json
