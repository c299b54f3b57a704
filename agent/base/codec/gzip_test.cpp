/*
 * Checks gzip and gunzip against each other, against zlib's own crc32 and against fixed streams
 * written as hex. The compression tests go down to the header and trailer bytes. The decoding
 * tests cover round trips, the cause reported for each kind of broken stream, and the output
 * limit. Each test builds its own data, so their order does not matter.
 */
#include "base/codec/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace base::codec {
namespace {

// Takes two digits at a time through std::stoi in base 16, so "cb" becomes the byte 203. The loop
// bound drops an odd last digit, and a pair that does not start as a number makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string header_of(const std::string& compressed) { return compressed.substr(0, 10); }

TEST(GzipTest, FixedHeaderAndRoundTrip) {
  // The explicit length is needed because the header holds NUL bytes: without it the string would
  // end after the first three.
  const std::string expected_header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string big;
  for (int i = 0; i < 20000; ++i) big += R"({"event_type":"Loss","ts":)" + std::to_string(1700000000000 + i) + "},";
  // The third input has a NUL and bytes above 0x7F, which would show any handling of the data as C
  // text.
  for (const std::string& input : {std::string(), std::string("[]"), std::string("\0\xff\x80 binary", 10), big}) {
    auto compressed = gzip(input);
    ASSERT_TRUE(compressed) << Error::from(compressed.error()).diagnostic();
    EXPECT_EQ(header_of(*compressed), expected_header);
    auto decoded = gunzip(*compressed);
    ASSERT_TRUE(decoded) << Error::from(decoded.error()).diagnostic();
    EXPECT_EQ(*decoded, input);
    // The trailer: CRC-32 and length, little-endian.
    const std::string trailer = compressed->substr(compressed->size() - 8);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
    std::string expected_trailer;
    // Both values go out low byte first: for "[]" the length 2 is 02 00 00 00.
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(input.size())}) {
      for (int i = 0; i < 4; ++i) expected_trailer.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    EXPECT_EQ(trailer, expected_trailer);
  }
  EXPECT_LT(gzip(big)->size(), big.size() / 10);
}

TEST(GzipTest, SameInputGivesSameBytes) {
  const std::string input = R"([{"event_type":"Loss","ts":1}])";
  EXPECT_EQ(gzip(input).value(), gzip(input).value());
}

TEST(GzipTest, GunzipReadsOtherWritersStreams) {
  // Written by another gzip implementation: a file name and a modification
  // time in the header, operating system "unknown".
  const std::string foreign =
      from_hex("1f8b080800f1536502ff612e74787400cb48cdc9c9d75128cf2fca49e10200537424f40d000000");
  // The fallback text turns a failed decode into an ordinary mismatch.
  EXPECT_EQ(gunzip(foreign).value_or("<error>"), "hello, world\n");
}

TEST(GzipTest, GunzipRoundTripsAndRefusesWhatIsNotOneWholeGzipStream) {
  const std::string text(100000, 'a');
  const std::string packed = gzip(text).value();
  EXPECT_LT(packed.size(), text.size() / 10);
  EXPECT_EQ(gunzip(packed).value_or("<error>"), text);
  std::string bad_crc = packed;
  // The trailer is the last 8 bytes, so size - 8 is the lowest CRC byte.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_length = packed;
  // This is the top byte of the length: 100000 becomes 100000 + 2^24. The CRC stays right, so
  // decoding gets as far as the length check.
  bad_length[bad_length.size() - 1] ^= 0x01;
  const struct {
    const char* name;
    std::string data;
    const char* cause;
  } cases[] = {
      {"empty", "", "the stream is cut short"},
      {"plain text", "plain text", "incorrect header check"},
      {"truncated trailer", packed.substr(0, packed.size() - 4), "the stream is cut short"},
      {"truncated data", packed.substr(0, packed.size() / 2), "the stream is cut short"},
      {"bad checksum", bad_crc, "incorrect data check"},
      {"bad length", bad_length, "incorrect length check"},
      {"bytes after the end", packed + "x", "bytes after the end of the stream"},
      {"zlib rather than gzip", from_hex("789ccb48cdc9c90700062c0215"), "incorrect header check"},
  };
  for (const auto& c : cases) {
    const auto decoded = gunzip(c.data);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, GzipError::Kind::NotGzip) << c.name;
    // Compares the whole diagnostic, so the general message and the specific cause are both
    // pinned.
    EXPECT_EQ(Error::from(decoded.error()).diagnostic(),
              std::string("not a complete gzip stream\n\nCaused by:\n    ") + c.cause)
        << c.name;
  }
}

TEST(GzipTest, GunzipStopsAtTheLimit) {
  const std::string bomb = gzip(std::string(1'000'000, 'z')).value();
  ASSERT_LT(bomb.size(), 2000u);
  // The limit is inclusive: output of exactly 1,000,000 bytes passes, while 999,999 below is
  // refused.
  EXPECT_EQ(gunzip(bomb, 1'000'000).value_or("").size(), 1'000'000u);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}, std::size_t{999'999}}) {
    const auto decoded = gunzip(bomb, limit);
    ASSERT_FALSE(decoded) << limit;
    EXPECT_EQ(decoded.error().kind, GzipError::Kind::OverLimit);
    EXPECT_EQ(decoded.error().message(), "decoded data over " + std::to_string(limit) + " bytes");
  }
  // Empty output does not exceed a limit of 0, so even that limit lets an empty stream through.
  EXPECT_EQ(gunzip(gzip("").value(), 0).value_or("<error>"), "");
}

}  // namespace
}  // namespace base::codec
