/*
 * Checks parsing, printing, ordering and error texts of Version through its public functions. Each
 * test walks a table of literal strings and attaches the current one to most assertions, so a
 * failure shows which entry caused it. The ordering test builds its values with parse_version and
 * therefore depends on parsing to work.
 */
#include "manager/src/updates/version.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace manager::updates {
namespace {

TEST(VersionTest, ParsesStrictlyAndPrintsAsParsed) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"2.6.0", true},        {"2.6.0-rc.1", true},  {"2.6.0+1", true},       {"2.6.0-rc.1+build.7", true},
      {"0.0.0", true},        {"2.6.0+001", true},   {"1.0.0-x-y.z", true},   {"2.7", false},
      {"2.7.1.40", false},    {"v2.7.0", false},     {" 2.7.0", false},       {"02.7.0", false},
      {"2.7.0-", false},      {"2.7.0+", false},     {"2.7.0-01", false},     {"2.7.0-a..b", false},
      {"2.7.0-a_b", false},   {"", false},           {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    auto version = parse_version(c.text);
    EXPECT_EQ(version.has_value(), c.ok) << c.text;
    // The printed form must match the input exactly, which holds for "2.6.0+001" because the
    // suffix is stored as text and keeps its zeros.
    if (version) EXPECT_EQ(version->to_string(), c.text);
  }
}

TEST(VersionTest, OrdersByPrecedenceThenBuildMetadata) {
  // Each is strictly below the next.
  const std::string_view ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",    "1.0.0+10",     "1.0.0+a",
      "1.0.0+a.1",   "2.6.0-rc.1",    "2.6.0",            "2.6.0+1",    "2.7.0-rc.1",   "2.10.0",
  };
  // Only neighbours are compared, so an entry added to the list must go at its exact place in the
  // order.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]);
    auto higher = parse_version(ascending[i + 1]);
    // Stops the test before the dereferences below if either string was refused.
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*higher, *lower);
  }
  // The list holds only strictly rising pairs, so equality needs its own check.
  EXPECT_EQ(*parse_version("2.6.0"), *parse_version("2.6.0"));
}

TEST(VersionTest, ARefusedVersionSaysWhy) {
  // "2.7." reaches the patch check, not the major.minor.patch message, because its trailing dot
  // yields a third, empty piece.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2.7", "expected major.minor.patch, got '2.7'"},
      {"2.7.1.40", "expected major.minor.patch, got '2.7.1.40'"},
      {"02.7.0", "invalid leading zero in major number '02'"},
      {"2.x.0", "invalid minor number 'x'"},
      {"2.7.", "invalid patch number ''"},
      {"18446744073709551616.0.0", "major number '18446744073709551616' is too large"},
      {"2.7.0-a..b", "empty identifier in pre-release"},
      {"2.7.0+a_b", "invalid character in build metadata 'a_b'"},
      {"2.7.0-01", "invalid leading zero in pre-release '01'"},
  };
  for (const auto& [text, why] : cases) {
    auto version = parse_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error().message(), why) << text;
  }
}

TEST(VersionTest, RequestedVersionKeepsTheFirstThreeNumbers) {
  // The last entry also has more than three dot-separated pieces, but it passes the strict parse
  // first and so keeps its whole suffix.
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"2.7.1.40", "2.7.1"},
      {"2.7.1.40.3", "2.7.1"},
      {"2.7.1", "2.7.1"},
      {"2.7.1-rc.1+7", "2.7.1-rc.1+7"},
  };
  for (const auto& [text, version] : kept) {
    auto parsed = parse_requested_version(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->to_string(), version);
  }
  // "2.7.x.40" is shortened to "2.7.x" and still fails on the "x"; the message quotes the full
  // request, not the shortened text.
  for (const std::string_view bad : {"2.7", "v2.7.0", "banana", "2.7.x.40"}) {
    auto refused = parse_requested_version(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Unable to parse requested version: '" + std::string(bad) + "'");
  }
}

}  // namespace
}  // namespace manager::updates
