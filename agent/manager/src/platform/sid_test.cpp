/*
 * Checks the SID text form in both directions, the numbers derived from a machine id, and the SIDs
 * built from them. The parser is driven by a table whose rows pair an input with its canonical
 * output or with nullptr for a refusal. The hash tests compare results with one another and not
 * with fixed values, so they would not notice a changed key or byte order.
 */
#include "manager/src/platform/sid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace manager::platform {
namespace {

TEST(SidTest, ParsesAndPrintsTheCanonicalForm) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: not a SID
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5", "S-1-5"},
      {"s-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"},
      {"S-1-5-021-0001-2-3-01000", "S-1-5-21-1-2-3-1000"},
      {"S-1-5-21-4294967295-1-2-3", "S-1-5-21-4294967295-1-2-3"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-0x0000FFFFFFFF-1", "S-1-4294967295-1"},
      {"S-1-0x010000000000-1", "S-1-0x010000000000-1"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      // Not SIDs:
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},  // 16 sub-authorities
      {"S-1-5-21-a-1", nullptr},
      {"S-1-5-21-4294967296", nullptr},
      {"S-1-4294967296-1", nullptr},  // a decimal authority must fit 32 bits
      {"S-1-0x1-1", nullptr},
      {"S-2-5-18", nullptr},
      {"S-1-5-", nullptr},
      {"S-1--5", nullptr},
      {"S-1-", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5- 18", nullptr},
      {"S-1-5-18\n", nullptr},
      {"X-1-5-18", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sid = parse_sid(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(sid);
    } else {
      // Ends the whole test, later rows included, because the next line dereferences `sid`.
      ASSERT_TRUE(sid);
      EXPECT_EQ(sid->to_string(), c.canonical);
    }
  }
}

TEST(SidTest, MachineAuthoritiesAreAKeyedHashOfTheMachineId) {
  constexpr std::string_view kId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  auto a = machine_sid_authorities(kId);
  ASSERT_TRUE(a);
  EXPECT_EQ(machine_sid_authorities(std::string(kId) + "\n"), a);
  // The digits are decoded to bytes before hashing, so their case cannot matter.
  EXPECT_EQ(machine_sid_authorities("3D1219C7C4C5404AAA1F6D2A48ADFDA4"), a);
  // None of the machine id's own words shows in the SID.
  for (std::uint32_t v : *a) {
    // The four constants are the id cut into groups of eight digits.
    for (std::uint32_t raw : {0x3d1219c7u, 0xc4c5404au, 0xaa1f6d2au, 0x48adfda4u}) EXPECT_NE(v, raw);
  }
  // Differs from `kId` in one bit, the last digit being 5 instead of 4.
  auto b = machine_sid_authorities("3d1219c7c4c5404aaa1f6d2a48adfda5");
  ASSERT_TRUE(b);
  EXPECT_NE(a, b);

  // In turn: 31 digits, after the empty text, then 33, a "g" among 32 characters, all zeros, a
  // word, and two line ends, of which only one is dropped, leaving 33 characters.
  for (const char* bad : {"", "3d1219c7c4c5404aaa1f6d2a48adfda", "3d1219c7c4c5404aaa1f6d2a48adfda4a",
                          "3d1219c7c4c5404aaa1f6d2a48adfdg4", "00000000000000000000000000000000", "uninitialized\n",
                          "3d1219c7c4c5404aaa1f6d2a48adfda4\n\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(machine_sid_authorities(bad));
  }
}

TEST(SidTest, LocalAccountSids) {
  const std::array<std::uint32_t, 3> machine{1004336348u, 1177238915u, 682003330u};
  EXPECT_EQ(local_account_sid(machine, 1000).to_string(), "S-1-5-21-1004336348-1177238915-682003330-1000");
  // The largest 32-bit uid must print unsigned, not as -1.
  EXPECT_EQ(local_account_sid(machine, 4294967295u).to_string(), "S-1-5-21-1004336348-1177238915-682003330-4294967295");
  EXPECT_EQ(local_system_sid().to_string(), "S-1-5-18");
}

}  // namespace
}  // namespace manager::platform
