/*
 * Converts firewall requests to the driver's byte format and back. Encoding writes the variant's
 * index as the tag and then the payload, if the kind has one; decoding reads the tag, checks what
 * follows and rebuilds the alternative with that index. Both directions thus depend on the order
 * of alternatives in FirewallRequest, and reordering them changes the bytes sent. Decoding checks
 * every read and the claimed length against the input before using them.
 */
#include "firewall_driver_client/firewall_request.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/error/overloaded.hpp"

namespace firewall_driver_client {

namespace {

void append_bytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& payload) {
  append_leb128(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Turns a run-time tag into a compile-time index by trying I = 0, 1, 2 and so on until one
// matches, then value-initializes that alternative. The final branch ends the recursion; the tags
// 0, 4 and 5 passed by decode_request match before it.
template <std::size_t I = 0>
FirewallRequest empty_of(std::size_t tag) {
  if constexpr (I < std::variant_size_v<FirewallRequest>) {
    if (tag == I) return FirewallRequest(std::in_place_index<I>);
    return empty_of<I + 1>(tag);
  } else {
    return FirewallRequest{};
  }
}

template <std::size_t I = 0>
FirewallRequest bytes_of(std::size_t tag, std::vector<std::uint8_t> payload) {
  if constexpr (I < std::variant_size_v<FirewallRequest>) {
    using Alternative = std::variant_alternative_t<I, FirewallRequest>;
    // Only alternatives with a payload member can be built from bytes; the others are skipped at
    // compile time, where the construction below would not be valid for them.
    if constexpr (requires(Alternative a) { a.payload; }) {
      if (tag == I) return FirewallRequest(std::in_place_index<I>, Alternative{std::move(payload)});
    }
    return bytes_of<I + 1>(tag, std::move(payload));
  } else {
    return FirewallRequest{};
  }
}

}  // namespace

void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // The test comes last so that 0 still yields one byte. For 200 the low seven bits are 0x48 and 1
  // remains, giving 0xC8 and then 0x01.
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::vector<std::uint8_t> encode_request(const FirewallRequest& request) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(request.index()));
  // The generic lambda serves kinds that are only a tag; overload resolution prefers the exact
  // lambdas below it. A new kind with a payload needs its own lambda, or only its tag would be
  // written.
  std::visit(base::Overloaded{
                 [](const auto&) {},
                 [&out](const BytesRequest<1>& r) { append_bytes(out, r.payload); },
                 [&out](const BytesRequest<2>& r) { append_bytes(out, r.payload); },
                 [&out](const BytesRequest<3>& r) { append_bytes(out, r.payload); },
                 [&out](const BlockInboundRequest& r) { out.push_back(r.block ? 0x01 : 0x00); },
             },
             request);
  return out;
}

base::Result<DecodedRequest, std::string> decode_request(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::unexpected(std::string("no request"));
  const std::size_t tag = bytes[0];
  std::size_t at = 1;
  switch (tag) {
    case 0:
    case 4:
    case 5:
      return DecodedRequest{empty_of(tag), at};
    case 6: {
      if (bytes.size() < 2) return base::unexpected(std::string("missing flag"));
      if (bytes[1] > 1) return base::unexpected(fmt::format("invalid flag {}", bytes[1]));
      return DecodedRequest{BlockInboundRequest{bytes[1] == 1}, 2};
    }
    case 1:
    case 2:
    case 3: {
      std::uint64_t length = 0;
      for (int shift = 0;; shift += 7) {
        if (at >= bytes.size()) return base::unexpected(std::string("truncated length"));
        const std::uint8_t byte = bytes[at++];
        const std::uint64_t part = byte & 0x7F;
        // The tenth byte sits at shift 63 and has room for one bit, so its value may be 0 or 1; an
        // eleventh is refused. Checking first also keeps the shift below 64, beyond which it would
        // be undefined.
        if (shift == 63 ? part > 1 : shift > 63) return base::unexpected(std::string("length overflows 64 bits"));
        length |= part << shift;
        if ((byte & 0x80) == 0) break;
      }
      // Subtracting cannot wrap, as at never exceeds the size, whereas at + length could for a
      // huge length. Passing this check also makes the casts to size_t lossless and bounds the
      // allocation by the input.
      if (length > bytes.size() - at) return base::unexpected(fmt::format("payload of {} bytes runs past the end", length));
      const auto part = bytes.subspan(at, static_cast<std::size_t>(length));
      std::vector<std::uint8_t> payload(part.begin(), part.end());
      return DecodedRequest{bytes_of(tag, std::move(payload)), at + static_cast<std::size_t>(length)};
    }
    default:
      return base::unexpected(fmt::format("unknown tag {}", tag));
  }
}

}  // namespace firewall_driver_client
