/*
 * Pins the hasher's output to fixed values, then checks the properties its callers depend on. The
 * vectors run through the one-shot function with zero keys and through a hasher with seeded keys.
 * The split, integer and terminator tests compare ways of writing bytes, so a wrong but consistent
 * hash could pass them; the fixed values are what rule that out.
 */
#include "base/codec/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace base::codec {
namespace {

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Expected values computed with an independent SipHash-1-3 implementation
// (CPython's string hash, which is SipHash-1-3 keyed by its hash secret:
// all zero with PYTHONHASHSEED=0, and the bytes of its seeded generator for
// PYTHONHASHSEED=1, that is k0 = 0xaed66ce184be2329, k1 = 0xebe9bbf1f1499052).
struct SipVector {
  std::string input;
  std::uint64_t zero_keys;
  std::uint64_t seeded_keys;
};

// The lengths sit around multiples of eight: 7, 8 and 9 leave 7, 0 and 1 bytes in the tail, and so
// do 15, 16 and 17. The longest, 255, is the largest length that still fits in one byte.
const std::vector<SipVector>& vectors() {
  static const std::vector<SipVector> v = {
      {"a", 0x407448d2b89b1813, 0xd6300bc9f7cc0e73},
      {"abc", 0xc03bc3a0042630f2, 0xbf3a636edf177675},
      {"abcdefg", 0x6db12aae9070f506, 0x2cc75771f0205010},
      {"abcdefgh", 0x3f7b849c0b8e35ea, 0xfd3011ff3947e7f4},
      {"abcdefghi", 0xf89b34a3d11eb6e5, 0x6d3c39f07e99250c},
      {text_of(iota_bytes(15)), 0xf30eb725bb91c9ea, 0xfa87985f39e97a53},
      {text_of(iota_bytes(16)), 0x8972188433a5c5b7, 0x12e9d283f9f37002},
      {text_of(iota_bytes(17)), 0x4883c49a2c009c1d, 0x9f5bb4237f61907f},
      {text_of(iota_bytes(63)), 0x385d3e39e5f37359, 0x542052345bc68274},
      {text_of(iota_bytes(64)), 0x75e05fd5bbc870c6, 0x7e644b6edc375dc8},
      {text_of(iota_bytes(255)), 0x5dc1f93ea135eb43, 0x523ab5ebe2e15f94},
  };
  return v;
}

TEST(SipHash13, MatchesReferenceVectors) {
  for (const auto& v : vectors()) {
    // Traces the size, since the iota inputs hold control bytes that would not print.
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(siphash13(v.input), v.zero_keys);
    EXPECT_EQ(SipHasher13(0xaed66ce184be2329, 0xebe9bbf1f1499052).write(v.input).finish(), v.seeded_keys);
  }
}

TEST(SipHash13, ResultDoesNotDependOnHowTheInputIsSplit) {
  const std::string input = text_of(iota_bytes(255));
  const std::uint64_t whole = siphash13(input);
  for (std::size_t chunk : {1u, 3u, 7u, 8u, 9u, 100u}) {
    SipHasher13 h;
    // `substr` clamps the last piece: with chunks of 100, the 255 bytes go in as 100, 100 and 55.
    for (std::size_t i = 0; i < input.size(); i += chunk) h.write(std::string_view(input).substr(i, chunk));
    EXPECT_EQ(h.finish(), whole) << "chunk " << chunk;
  }
}

TEST(SipHash13, IntegersAreWrittenAsLittleEndianBytes) {
  const std::uint8_t le[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(SipHasher13().write_u64(0x0807060504030201).finish(), SipHasher13().write(le).finish());
  EXPECT_EQ(SipHasher13().write_u32(0x04030201).finish(), SipHasher13().write(std::span(le, 4)).finish());
  EXPECT_EQ(SipHasher13().write_u16(0x0201).finish(), SipHasher13().write(std::span(le, 2)).finish());
  EXPECT_EQ(SipHasher13().write_i32(-1).finish(), SipHasher13().write_u32(0xFFFFFFFF).finish());
  EXPECT_EQ(SipHasher13().write_i64(-2).finish(), SipHasher13().write_u64(0xFFFFFFFFFFFFFFFE).finish());
  EXPECT_EQ(SipHasher13().write_usize(5).finish(), SipHasher13().write_u64(5).finish());
}

TEST(SipHash13, TextsAreTerminatedSoBoundariesCount) {
  EXPECT_EQ(SipHasher13().write_str("ab").finish(), siphash13(std::string("ab\xFF")));
  // Without the 0xFF both sides would write the same three bytes, abc.
  EXPECT_NE(SipHasher13().write_str("ab").write_str("c").finish(),
            SipHasher13().write_str("a").write_str("bc").finish());
}

TEST(SipHash13, ChecksumOfNameVersionAndSql) {
  // The shape of a migration checksum: name + 0xFF, version as i32, SQL + 0xFF.
  SipHasher13 h;
  // Writes 21 bytes: 7 + 1 for the name, 4 for the version, 8 + 1 for the SQL, which leaves five
  // in the tail when `finish` runs.
  h.write_str("initial").write_i32(0).write_str("SELECT 1");
  EXPECT_EQ(h.finish(), 2281381506659899187u);
  EXPECT_EQ(h.finish(), 2281381506659899187u) << "finish leaves the hasher unchanged";
}

}  // namespace
}  // namespace base::codec
