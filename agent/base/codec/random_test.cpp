#include "base/codec/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "base/codec/fake_random.hpp"

namespace base::codec {
namespace {

TEST(Random, IntegersReadTheSourceBytesLittleEndian) {
  FakeRandom fake;
  fake.push_u32(0xDEADBEEF).push_u64(0x0123456789ABCDEF);
  EXPECT_EQ(fake.next_u32(), 0xDEADBEEFu);
  EXPECT_EQ(fake.next_u64(), 0x0123456789ABCDEFu);
  EXPECT_EQ(fake.bytes_drawn(), 12u);
}

TEST(Random, UniformRejectsDrawsFromTheIncompleteBlock) {
  // 2^64 mod 3 = 1: only the draw 0 lies in the incomplete block. Taking it
  // would make 0 more likely than 1 and 2.
  FakeRandom fake;
  fake.push_u64(0).push_u64(0).push_u64(4);
  EXPECT_EQ(fake.uniform(3), 1u);  // 4 % 3, after two rejections
  EXPECT_EQ(fake.bytes_drawn(), 24u);

  // n = 2^63 + 1: 2^64 mod n = 2^63 - 1, so every draw below that is refused.
  const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
  FakeRandom big;
  big.push_u64((std::uint64_t{1} << 63) - 2).push_u64(std::uint64_t{1} << 63).push_u64(~std::uint64_t{0});
  EXPECT_EQ(big.uniform(n), (std::uint64_t{1} << 63) % n);
  EXPECT_EQ(big.uniform(n), ~std::uint64_t{0} % n);
  EXPECT_EQ(big.bytes_drawn(), 24u);
}

TEST(Random, UniformAcceptsTheBoundaryAndStaysInRange) {
  FakeRandom fake;
  fake.push_u64(1).push_u64(~std::uint64_t{0});
  EXPECT_EQ(fake.uniform(3), 1u);                       // 1 is the first accepted draw
  EXPECT_EQ(fake.uniform(62), ~std::uint64_t{0} % 62);  // the largest draw is fine
  EXPECT_EQ(fake.uniform(1), 0u);
  EXPECT_EQ(fake.uniform(0), 0u);
  EXPECT_EQ(fake.bytes_drawn(), 16u) << "n of 0 or 1 draws nothing";

  FakeRandom stream(7);
  for (const std::uint64_t n : {2u, 3u, 10u, 11u, 62u, 1000u}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(stream.uniform(n), n);
  }
}

TEST(Random, UuidV4HasVersionAndVariantBits) {
  FakeRandom fake;
  const std::vector<std::uint8_t> ones(16, 0xFF);
  const std::vector<std::uint8_t> zeros(16, 0x00);
  fake.push_bytes(ones).push_bytes(zeros);
  EXPECT_EQ(uuid_v4(fake), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4(fake), "00000000-0000-4000-8000-000000000000");

  const std::string real = uuid_v4();
  ASSERT_EQ(real.size(), 36u);
  for (std::size_t i = 0; i < real.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(real[i], '-');
    } else {
      EXPECT_NE(std::string_view("0123456789abcdef").find(real[i]), std::string_view::npos) << real;
    }
  }
  EXPECT_EQ(real[14], '4');
  EXPECT_NE(std::string_view("89ab").find(real[19]), std::string_view::npos) << real;
  EXPECT_NE(uuid_v4(), real);
}

TEST(Random, RandomKeyMapsDrawsToLettersAndDigits) {
  FakeRandom fake;
  // 2^64 mod 62 = 16, so draws from 16 up are taken, modulo 62.
  fake.push_u64(62).push_u64(25).push_u64(26).push_u64(51).push_u64(52).push_u64(61).push_u64(15).push_u64(124);
  EXPECT_EQ(random_key(7, fake), "AZaz09A");
  EXPECT_EQ(random_key(0, fake), "");

  const std::string key = random_key(14);
  ASSERT_EQ(key.size(), 14u);
  for (const char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
}

TEST(Random, SystemSourceGivesDifferentBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  system_random().fill(a);
  system_random().fill(b);
  EXPECT_NE(a, b);
}

TEST(Random, FailuresAreReportedByTryFill) {
  FakeRandom fake;
  fake.fail_next();
  std::array<std::uint8_t, 4> out{};
  const auto failed = fake.try_fill(out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "secure random source failed: fake failure");
  EXPECT_TRUE(fake.try_fill(out).has_value());
}

// The source's bytes come out in order, each once, whatever the sizes of
// the draws against the block; the source is asked only when a block is
// spent, and a failed block gives nothing and is asked for again.
TEST(Random, BufferedSourceHandsOutTheSourcesBytesInOrderOnce) {
  constexpr std::size_t kBlock = BufferedRandom::kBlock;
  for (const std::size_t draw : {std::size_t{1}, std::size_t{4}, std::size_t{7}, kBlock - 1, kBlock, kBlock + 3}) {
    SCOPED_TRACE(draw);
    FakeRandom source(draw);
    FakeRandom same(draw);
    BufferedRandom buffered(source);
    std::vector<std::uint8_t> expected(3 * kBlock);
    same.fill(expected);
    std::vector<std::uint8_t> got;
    while (got.size() + draw <= expected.size()) {
      std::vector<std::uint8_t> out(draw);
      ASSERT_TRUE(buffered.try_fill(out));
      got.insert(got.end(), out.begin(), out.end());
      // Never more than one block ahead of what was handed out.
      EXPECT_EQ(source.bytes_drawn(), (got.size() + kBlock - 1) / kBlock * kBlock);
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
  }

  FakeRandom source;
  BufferedRandom buffered(source);
  source.fail_next();
  std::array<std::uint8_t, 4> out{};
  const auto failed = buffered.try_fill(out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "secure random source failed: fake failure");
  EXPECT_EQ(source.bytes_drawn(), 0u);
  EXPECT_TRUE(buffered.try_fill(out));
  EXPECT_EQ(source.bytes_drawn(), kBlock);
}

TEST(RandomDeathTest, FillEndsTheProcessRatherThanHandOutPredictableBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeRandom fake;
  fake.fail_next();
  EXPECT_DEATH(uuid_v4(fake), "secure random source failed");
}

}  // namespace
}  // namespace base::codec
