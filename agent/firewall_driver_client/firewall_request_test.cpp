/*
 * Pins the byte format of firewall requests in both directions. The length encoding is tested by
 * itself first, then whole requests are encoded and decoded again, then malformed input is matched
 * with its refusal text. The last test reads two requests from one buffer by means of the size
 * that decoding returns.
 */
#include "firewall_driver_client/firewall_request.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace firewall_driver_client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The values sit where the length grows: 127 is the last to fit one byte, 128 needs two and 16384,
// which is 2^14, needs three. 2^63 and the maximum take all ten bytes, nine carrying 63 bits and
// the tenth the last one.
TEST(FirewallRequest, Leb128Lengths) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {200, {0xC8, 0x01}},
      {16384, {0x80, 0x80, 0x01}},
      {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    append_leb128(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
}

TEST(FirewallRequest, EncodingOfEveryKind) {
  const Bytes payload200(200, 0xAB);
  // Tag 1, then 200 as LEB128: 0x48 with the continuation bit is 0xC8, and the remaining 1 stands
  // for 128.
  Bytes tag1_200{0x01, 0xC8, 0x01};
  tag1_200.insert(tag1_200.end(), payload200.begin(), payload200.end());
  struct Case {
    FirewallRequest request;
    Bytes bytes;
  };
  const Case cases[] = {
      {BlockInboundRequest{true}, {0x06, 0x01}},
      {BlockInboundRequest{false}, {0x06, 0x00}},
      {EmptyRequest<0>{}, {0x00}},
      {EmptyRequest<4>{}, {0x04}},
      {EmptyRequest<5>{}, {0x05}},
      {BytesRequest<1>{payload200}, tag1_200},
      {BytesRequest<2>{{}}, {0x02, 0x00}},
      {BytesRequest<3>{Bytes(127, 0x01)}, [] {
         Bytes b{0x03, 0x7F};
         b.insert(b.end(), 127, 0x01);
         return b;
       }()},
      {BytesRequest<3>{Bytes(128, 0x02)}, [] {
         Bytes b{0x03, 0x80, 0x01};
         b.insert(b.end(), 128, 0x02);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_request(c.request), c.bytes) << "tag " << c.request.index();
    // What the driver reads back is the request that was written.
    auto decoded = decode_request(c.bytes);
    // Ends the test at the first row that does not decode, since the checks below dereference the
    // result.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->request, c.request);
    EXPECT_EQ(decoded->size, c.bytes.size());
  }
}

TEST(FirewallRequest, DecodingRefusesMalformedBytes) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  // The tag is compared as a whole byte, so 0x86 is unknown tag 134 and not 6 with a high bit. In
  // the last two rows the tenth length byte first carries the value 2, which would be bit 64, and
  // then a valid 1 with the continuation bit, which asks for an eleventh byte.
  const Case cases[] = {
      {{}, "no request"},
      {{0x07}, "unknown tag 7"},
      {{0x86, 0x01}, "unknown tag 134"},
      {{0x06}, "missing flag"},
      {{0x06, 0x02}, "invalid flag 2"},
      {{0x01}, "truncated length"},
      {{0x01, 0x80}, "truncated length"},
      {{0x01, 0x03, 0xAA}, "payload of 3 bytes runs past the end"},
      // 2^63 claimed with a single byte behind it: refused, nothing allocated.
      {{0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00},
       "payload of 9223372036854775808 bytes runs past the end"},
      {{0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, "length overflows 64 bits"},
      {{0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, "length overflows 64 bits"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(c.bytes);
    ASSERT_FALSE(decoded) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(FirewallRequest, DecodingTakesOneRequestAtATime) {
  const Bytes two{0x06, 0x01, 0x06, 0x00};
  auto first = decode_request(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request, FirewallRequest(BlockInboundRequest{true}));
  // The first request took two bytes, so the rest starts at the second tag. Bytes after a complete
  // request are left to the caller and are not an error.
  auto second = decode_request(std::span(two).subspan(first->size));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request, FirewallRequest(BlockInboundRequest{false}));
}

}  // namespace
}  // namespace firewall_driver_client
