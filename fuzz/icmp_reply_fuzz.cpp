// An ICMP message as a ping socket delivers it: whatever the network sends
// to the machine. The first byte picks the family, the socket kind and
// whether it comes from the pinged address; two more bytes each give the
// identifier and the sequence asked for; the rest is the packet. A reply
// is only ever the one asked for, from the pinged address, and its
// fields come from inside the packet.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "pinginator/src/icmp.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static const auto v4 = boost::asio::ip::make_address("192.0.2.1");
  static const auto v6 = boost::asio::ip::make_address("2001:db8::1");
  static const auto other_v4 = boost::asio::ip::make_address("198.51.100.7");
  static const auto other_v6 = boost::asio::ip::make_address("2001:db8::7");
  const bool ipv4 = (data[0] & 1) != 0;
  const auto kind = (data[0] & 2) != 0 ? pinginator::IcmpSocketKind::Raw : pinginator::IcmpSocketKind::Datagram;
  const auto& target = ipv4 ? v4 : v6;
  const bool from_target = (data[0] & 4) == 0;
  const auto& source = from_target ? target : ((data[0] & 8) != 0 ? other_v4 : other_v6);
  const std::uint16_t identifier = u16(data + 1);
  const std::uint16_t sequence = u16(data + 3);
  const std::span<const std::uint8_t> packet(data + 5, size - 5);

  const auto reply = pinginator::match_echo_reply(packet, source, target, kind, identifier, sequence);
  if (!reply) return 0;
  check(from_target && reply->source == target);
  check(reply->sequence == sequence);
  if (kind == pinginator::IcmpSocketKind::Raw) check(reply->identifier == identifier);
  const bool ip_header = ipv4 && kind == pinginator::IcmpSocketKind::Raw;
  check(reply->ttl.has_value() == ip_header);
  check(reply->size >= 8 && reply->size <= packet.size());
  // The ICMP header sits at the end of the packet less its payload.
  const std::uint8_t* icmp = packet.data() + (packet.size() - reply->size);
  check(icmp[0] == (ipv4 ? 0 : 129) && icmp[1] == 0);
  check(u16(icmp + 4) == reply->identifier && u16(icmp + 6) == reply->sequence);
  return 0;
}
