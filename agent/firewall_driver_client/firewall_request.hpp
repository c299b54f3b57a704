#pragma once
// The requests the firewall driver reads from its device, and their bytes:
// the kind's tag as one byte, then for the byte-string kinds the length as an
// unsigned LEB128 integer and the bytes, for the flag kind one byte 0x00 or
// 0x01. There is no frame around a request: the driver is handed one write.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.hpp"

namespace firewall_driver_client {

// A kind without a payload; N is its tag.
template <int N>
struct EmptyRequest {
  friend bool operator==(const EmptyRequest&, const EmptyRequest&) = default;
};

// A kind with a byte string; N is its tag.
template <int N>
struct BytesRequest {
  std::vector<std::uint8_t> payload;
  friend bool operator==(const BytesRequest&, const BytesRequest&) = default;
};

// Tag 6: blocks unsolicited inbound traffic when set, lets it in when clear.
struct BlockInboundRequest {
  bool block = false;
  friend bool operator==(const BlockInboundRequest&, const BlockInboundRequest&) = default;
};

// The alternative's index is its tag on the wire.
using FirewallRequest = std::variant<EmptyRequest<0>, BytesRequest<1>, BytesRequest<2>, BytesRequest<3>,
                                     EmptyRequest<4>, EmptyRequest<5>, BlockInboundRequest>;

// Appends `value` as an unsigned LEB128 integer: 7 bits per byte, lowest
// first, the high bit set on every byte but the last (1 to 10 bytes).
void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);

std::vector<std::uint8_t> encode_request(const FirewallRequest& request);

// One request from the front of `bytes` and how many bytes it took. A tag
// outside 0 to 6, a flag byte other than 0 or 1, a length that overflows 64
// bits or runs past the end of `bytes` is refused with a text saying why.
struct DecodedRequest {
  FirewallRequest request;
  std::size_t size = 0;
};
base::Result<DecodedRequest, std::string> decode_request(std::span<const std::uint8_t> bytes);

}  // namespace firewall_driver_client
