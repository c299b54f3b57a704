/*
 * Turns address and network texts into Boost.Asio values and back, and connects both directions to
 * the JSON codecs. A network is split at its slash and its front part goes through the address
 * parser, which hands dotted text to the hand-written IPv4 parser. The parsers report failure as
 * an empty optional, and the codecs turn that into a JSON error, setting the output only on
 * success.
 */
#include "manager/src/data_model/ip_network.hpp"

#include <boost/system/error_code.hpp>

namespace manager::data_model {

namespace {

constexpr std::string_view kInvalidSyntax = "invalid IP address syntax";

bool has_only(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

// The characters choose the family, and there is no second try: "1.2.3" has only digits and dots,
// so it is refused as IPv4 and never offered to the IPv6 parser.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  boost::system::error_code error;
  // The platform's parser also takes an IPv6 zone ("%eth0"); the character
  // check keeps that out.
  if (has_only(text, "0123456789.")) {
    // Our own parser: the platforms' parsers differ on leading zeros.
    if (const auto v4 = parse_ipv4_address(text)) return IpAddress(*v4);
  } else if (has_only(text, "0123456789abcdefABCDEF:.")) {
    // This overload reports a bad text through the error code instead of throwing.
    const auto v6 = boost::asio::ip::make_address_v6(std::string(text), error);
    if (!error) return IpAddress(v6);
  }
  return std::nullopt;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix_text = text.substr(slash + 1);
  // At most three digits keep the number at 999 or below, so the sum cannot overflow.
  if (prefix_text.size() > 3 || !has_only(prefix_text, "0123456789")) return std::nullopt;
  unsigned prefix = 0;
  for (char c : prefix_text) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  const auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (address->is_v4()) {
    // The range must be checked before the constructor call, since Asio throws on a longer prefix.
    if (prefix > 32) return std::nullopt;
    return IpNetwork(boost::asio::ip::network_v4(address->to_v4(), static_cast<unsigned short>(prefix)));
  }
  if (prefix > 128) return std::nullopt;
  return IpNetwork(boost::asio::ip::network_v6(address->to_v6(), static_cast<unsigned short>(prefix)));
}

std::string network_text(const IpNetwork& network) {
  return std::visit([](const auto& n) { return n.to_string(); }, network);
}

std::optional<Ipv4Address> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4Address::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    unsigned value = 0;
    // Stops after three digits. In "1000.0.0.1" the fourth digit is then found where a dot must
    // stand, and the text is refused.
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    // Refuses an empty part ("1..2.3"), a part above 255 and a leading zero ("01").
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    // Leaves before looking for a dot, so the position is just behind the fourth part and the
    // check after the loop catches any rest, as in "1.2.3.4.5".
    if (part == 4) break;
    if (at >= text.size() || text[at] != '.') return std::nullopt;
    ++at;
  }
  if (at != text.size()) return std::nullopt;
  return Ipv4Address(bytes);
}

base::json::Status Ipv4AddressText::read(base::json::Value value, Ipv4Address& out, base::json::ReadContext context) {
  if (!value.is_string()) return base::json::refuse(base::json::invalid_type(value, "IPv4 address", context));
  auto address = parse_ipv4_address(value.as_string());
  if (!address) return base::json::refuse(base::json::custom("invalid IPv4 address syntax", value, context));
  out = *address;
  return {};
}

void Ipv4AddressText::write(const Ipv4Address& value, base::json::Writer& writer) {
  writer.string(value.to_string());
}

}  // namespace manager::data_model

namespace base::json {

using manager::data_model::IpAddress;
using manager::data_model::IpNetwork;

Status Codec<IpAddress>::read(Value value, IpAddress& out, ReadContext context) {
  if (!value.is_string()) return refuse(invalid_type(value, "IP address", context));
  auto address = manager::data_model::parse_ip_address(value.as_string());
  if (!address) return refuse(custom(std::string(manager::data_model::kInvalidSyntax), value, context));
  out = *address;
  return {};
}

void Codec<IpAddress>::write(const IpAddress& value, Writer& writer) { writer.string(value.to_string()); }

Status Codec<IpNetwork>::read(Value value, IpNetwork& out, ReadContext context) {
  if (!value.is_string()) return refuse(invalid_type(value, "IPv4 or IPv6 network address", context));
  auto network = manager::data_model::parse_ip_network(value.as_string());
  if (!network) return refuse(custom(std::string(manager::data_model::kInvalidSyntax), value, context));
  out = *network;
  return {};
}

void Codec<IpNetwork>::write(const IpNetwork& value, Writer& writer) {
  writer.string(manager::data_model::network_text(value));
}

}  // namespace base::json
