/*
 * Checks the encoder against zlib's own gzip reader and against a trailer worked out separately.
 * gunzip returns nothing unless the stream is complete and valid, so comparing its result with the
 * input covers both validity and content.
 */
#include "manager/src/clients/telemetry/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

namespace manager::clients::telemetry {
namespace {

// Any standard gzip reader: zlib's inflate in gzip mode, which checks the
// header, the CRC-32 and the length.
std::optional<std::string> gunzip(const std::string& compressed) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format only.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[4096];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  // Each pass empties the buffer into out. Truncated input ends the loop too, as inflate then
  // returns an error and not Z_OK.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Bytes left after the trailer also count as a failure.
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::string header_of(const std::string& compressed) { return compressed.substr(0, 10); }

TEST(GzipTest, FixedHeaderAndRoundTrip) {
  // The length is given because the text contains zero bytes, at which the string would otherwise
  // end.
  const std::string expected_header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string big;
  for (int i = 0; i < 20000; ++i) big += R"({"event_type":"Loss","ts":)" + std::to_string(1700000000000 + i) + "},";
  // Empty input, a tiny one, bytes that are not text, and 20000 events of 41 bytes each, which
  // need many passes of the reader's 4096-byte buffer.
  for (const std::string& input : {std::string(), std::string("[]"), std::string("\0\xff\x80 binary", 10), big}) {
    auto compressed = gzip_encode(input);
    ASSERT_TRUE(compressed) << compressed.error().diagnostic();
    EXPECT_EQ(header_of(*compressed), expected_header);
    EXPECT_EQ(gunzip(*compressed), input);
    // The trailer: CRC-32 and length, little-endian.
    const std::string trailer = compressed->substr(compressed->size() - 8);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
    std::string expected_trailer;
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(input.size())}) {
      for (int i = 0; i < 4; ++i) expected_trailer.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    EXPECT_EQ(trailer, expected_trailer);
  }
  // Such repetitive input of 820000 bytes must shrink to less than 82000.
  EXPECT_LT(gzip_encode(big)->size(), big.size() / 10);
}

// Would fail if, for example, the time of compression got into the header.
TEST(GzipTest, SameInputGivesSameBytes) {
  const std::string input = R"([{"event_type":"Loss","ts":1}])";
  EXPECT_EQ(gzip_encode(input), gzip_encode(input));
}

}  // namespace
}  // namespace manager::clients::telemetry
