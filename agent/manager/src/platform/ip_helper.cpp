/*
 * Holds the address prefix test, the conversions of a GUID between its fields, text, decimal and
 * bytes, and the diagnostic records for TCP and UDP statistics. The GUID's text and decimal forms
 * read the fields as one big-endian number, while its byte form stores the first three fields
 * little-endian, so the two orders must not be mixed.
 */
#include "manager/src/platform/ip_helper.hpp"

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "manager/src/platform/ip_prefix.hpp"

namespace manager::platform {

bool prefix_holds(const IpAddress& base, unsigned prefix_length, const IpAddress& address) {
  if (base.is_v4() != address.is_v4()) return false;
  if (address.is_v4()) {
    // An overlong prefix gives false here; the Boost constructor would throw on it.
    if (prefix_length > 32) return false;
    return boost::asio::ip::network_v4(address.to_v4(), prefix_length).network() ==
           boost::asio::ip::network_v4(base.to_v4(), prefix_length).network();
  }
  if (prefix_length > 128) return false;
  return boost::asio::ip::network_v6(address.to_v6(), prefix_length).network() ==
         boost::asio::ip::network_v6(base.to_v6(), prefix_length).network();
}

bool network_holds(const IpNetwork& network, const IpAddress& address) {
  return std::visit([&](const auto& n) { return prefix_holds(n.network(), n.prefix_length(), address); }, network);
}

std::string Guid::to_string() const {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

// Puts data1 in the top 32 bits, then data2, data3 and the eight bytes of data4, the last one
// lowest. With only data4[7] set to 10 the result is "10".
std::string Guid::to_decimal() const {
  unsigned __int128 value = (static_cast<unsigned __int128>(data1) << 96) |
                            (static_cast<unsigned __int128>(data2) << 80) |
                            (static_cast<unsigned __int128>(data3) << 64);
  for (std::size_t i = 0; i < data4.size(); ++i) {
    value |= static_cast<unsigned __int128>(data4[i]) << (56 - 8 * i);
  }
  // The loop below yields no digits for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Bytes 0 to 7 hold the first three fields with the low byte first, and data4 follows unchanged. A
// data1 of 0x01020304 becomes 04 03 02 01.
std::array<std::uint8_t, 16> Guid::bytes() const {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<std::uint8_t>(data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<std::uint8_t>(data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = data4[i];
  return out;
}

Guid Guid::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  Guid g;
  // Runs from the highest byte down, so that byte 0 ends up lowest, undoing what bytes() does.
  for (int i = 3; i >= 0; --i) g.data1 = (g.data1 << 8) | bytes[i];
  g.data2 = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  g.data3 = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

// Accepts 36 characters, or 38 with both braces; anything else, including a misplaced dash or a
// non-hex digit, gives nothing.
std::optional<Guid> Guid::parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> digits{};  // the 32 digits as bytes, in text order
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = base::codec::hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // An even n fills the high half of a byte and the next digit shifts it up, so "A" then "5"
    // gives 0x0A, then 0xA5. Four of the 36 places are dashes, so n / 2 stays within the 16 bytes.
    digits[n / 2] = static_cast<std::uint8_t>(digits[n / 2] << 4 | v);
    ++n;
  }
  Guid g;
  // The text has the high byte first, unlike the layout from_bytes() reads. The first byte is
  // widened to unsigned so that the shift by 24 does not reach an int's sign bit.
  g.data1 = static_cast<std::uint32_t>(digits[0]) << 24 | digits[1] << 16 | digits[2] << 8 | digits[3];
  g.data2 = static_cast<std::uint16_t>(digits[4] << 8 | digits[5]);
  g.data3 = static_cast<std::uint16_t>(digits[6] << 8 | digits[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = digits[8 + i];
  return g;
}

// The record and its fields carry the Windows structure's names, not those of the members here.
void diagnostic_form(base::codec::DiagnosticWriter& w, const TcpStatistics& s) {
  w.record("MIB_TCPSTATS2")
      .field("dwRtoAlgorithm", s.rto_algorithm)
      .field("dwRtoMin", s.rto_min)
      .field("dwRtoMax", s.rto_max)
      .field("dwMaxConn", s.max_conn)
      .field("dw64ActiveOpens", s.active_opens)
      .field("dw64PassiveOpens", s.passive_opens)
      .field("dwAttemptFails", s.attempt_fails)
      .field("dwEstabResets", s.estab_resets)
      .field("dwCurrEstab", s.curr_estab)
      .field("dw64InSegs", s.in_segs)
      .field("dw64OutSegs", s.out_segs)
      .field("dwRetransSegs", s.retrans_segs)
      .field("dwInErrs", s.in_errs)
      .field("dwOutRsts", s.out_rsts)
      .field("dwNumConns", s.num_conns)
      .finish();
}

void diagnostic_form(base::codec::DiagnosticWriter& w, const UdpStatistics& s) {
  w.record("MIB_UDPSTATS2")
      .field("dw64InDatagrams", s.in_datagrams)
      .field("dwNoPorts", s.no_ports)
      .field("dwInErrors", s.in_errors)
      .field("dw64OutDatagrams", s.out_datagrams)
      .field("dwNumAddrs", s.num_addrs)
      .finish();
}

}  // namespace manager::platform
