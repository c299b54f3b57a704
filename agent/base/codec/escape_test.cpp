#include "base/codec/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/codec/diagnostic.hpp"

namespace base::codec {
namespace {

// One text, its three quoted forms: where the forms differ is the point.
TEST(Quoting, EachFormEscapesByItsOwnRules) {
  struct Case {
    std::string_view text;
    std::string_view diagnostic;
    std::string_view json;
    std::string_view toml;
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"a/b 'c'", R"("a/b 'c'")", R"("a/b 'c'")", R"("a/b 'c'")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")", R"("q\"b\\")"},
      {"\t\r\n", R"("\t\r\n")", R"("\t\r\n")", R"("\t\r\n")"},
      {"\b\f", R"("\u{8}\u{c}")", R"("\b\f")", R"("\b\f")"},
      {std::string_view("\0", 1), R"("\0")", R"("\u0000")", R"("\u0000")"},
      {"\x1b[0m", R"("\u{1b}[0m")", R"("\u001b[0m")", R"("\u001B[0m")"},
      {"\x7f", R"("\u{7f}")", "\"\x7f\"", R"("\u007F")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      // Not printable or combining: only the diagnostic form escapes them.
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")", "\"a\xE2\x80\x8B" "b\"", "\"a\xE2\x80\x8B" "b\""},
      {"e\xCC\x81", R"("e\u{301}")", "\"e\xCC\x81\"", "\"e\xCC\x81\""},
      {"\xC2\x85", R"("\u{85}")", "\"\xC2\x85\"", "\"\xC2\x85\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text, Quoting::Diagnostic), c.diagnostic) << c.diagnostic;
    EXPECT_EQ(quoted(c.text, Quoting::Json), c.json) << c.diagnostic;
    EXPECT_EQ(quoted(c.text, Quoting::TomlBasic), c.toml) << c.diagnostic;
    EXPECT_EQ(diagnostic(c.text), c.diagnostic);
  }
}

TEST(Quoting, BytesThatAreNotUtf8) {
  EXPECT_EQ(quoted("a\xFF" "b\xC3", Quoting::Diagnostic), R"("a\xFFb\xC3")");
  // JSON passes bytes through: the texts it writes were checked when read.
  EXPECT_EQ(quoted("a\xFF", Quoting::Json), "\"a\xFF\"");
}

TEST(Quoting, LongJsonRunsFindEveryEscape) {
  // Long runs take the eight-byte path; escapes anywhere inside are found.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string text(24, 'x');
    text[at] = '\x01';
    std::string expected = "\"" + std::string(at, 'x') + "\\u0001" + std::string(23 - at, 'x') + "\"";
    EXPECT_EQ(quoted(text, Quoting::Json), expected) << at;
  }
  std::string out = "prefix ";
  append_quoted(out, "v", Quoting::Json);
  EXPECT_EQ(out, "prefix \"v\"");
}

// What a tray or a server sends cannot start a line, move the terminal, or
// make one line of the log larger than the cap.
TEST(LogText, EscapesEveryLineBreakAndTerminalEscape) {
  const struct {
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {"", ""},
      {"plain text \xC3\xBC \"q\" \\", "plain text \xC3\xBC \"q\" \\"},
      {"a\r\nb\tc\x1b[31m\x7f", R"(a\r\nb\tc\u{1b}[31m\u{7f})"},
      {"csi\xC2\x9B" "2J", R"(csi\u{9b}2J)"},
      {"ls\xE2\x80\xA8" "ps\xE2\x80\xA9", R"(ls\u{2028}ps\u{2029})"},
      {"bad\xFF", R"(bad\xFF)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.logged) << c.logged;
}

TEST(LogText, LongTextsAreCutAtACharacterWithAMark) {
  const struct {
    std::string text;
    std::size_t max;
    std::string_view logged;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef...[truncated: 7 bytes]"},
      // An escape is written whole or not at all.
      {"abcde\n", 6, "abcde...[truncated: 6 bytes]"},
      {"abcd\xC3\xBC" "x", 5, "abcd...[truncated: 7 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.text, c.max), c.logged) << c.logged;

  // The escaped form counts: control characters cannot blow a line up.
  const std::string flood(1 << 20, '\x01');
  const std::string logged = log_text(flood);
  EXPECT_LE(logged.size(), kMaxLogText + 40);
  EXPECT_TRUE(logged.ends_with("...[truncated: 1048576 bytes]"));
}

TEST(LogText, AnEscapedFormIsCutAtACharacter) {
  EXPECT_EQ(cut_log_text("abc", 3), "abc");
  EXPECT_EQ(cut_log_text("abcd", 3), "abc...[truncated: 4 bytes]");
  EXPECT_EQ(cut_log_text("ab\xC3\xBC", 3), "ab...[truncated: 4 bytes]");
}

}  // namespace
}  // namespace base::codec
