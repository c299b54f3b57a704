#pragma once
// IP addresses and networks as the management service writes them, with
// their JSON form: a string, "10.0.0.1" or "fd00::1" for an address and
// "10.20.0.0/16" for a network (address, solidus, prefix length). A network
// keeps its address as written, host bits included.
//
// Reading refuses a text that is no address or network with "invalid IP
// address syntax", and a value that is no string as the wrong type
// ("expected IP address", "expected IPv4 or IPv6 network address"). The
// diagnostic form is the same text, without quotes.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/json/codec.hpp"

namespace manager::data_model {

using IpAddress = boost::asio::ip::address;
using Ipv4Address = boost::asio::ip::address_v4;
using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// Dotted IPv4 (four decimal parts, no leading zeros) or IPv6 text without a
// zone; nothing else, no blanks.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// An address, "/" and a prefix length of at most 32 (IPv4) or 128 (IPv6).
std::optional<IpNetwork> parse_ip_network(std::string_view text);

std::string network_text(const IpNetwork& network);

// Exactly four decimal parts of one to three digits separated by ".", each at
// most 255 and without a leading zero ("0" itself is fine); nothing else.
std::optional<Ipv4Address> parse_ipv4_address(std::string_view text);

// An IPv4 address field: a string read with `parse_ipv4_address` ("invalid
// IPv4 address syntax" otherwise; a value that is no string is the wrong
// type, "expected IPv4 address"), written in dotted decimal.
struct Ipv4AddressText {
  static base::json::Status read(base::json::Value value, Ipv4Address& out, base::json::ReadContext context);
  static void write(const Ipv4Address& value, base::json::Writer& writer);
};

}  // namespace manager::data_model

template <>
struct base::json::Codec<manager::data_model::IpAddress> {
  static Status read(Value value, manager::data_model::IpAddress& out, ReadContext context);
  static void write(const manager::data_model::IpAddress& value, Writer& writer);
};

template <>
struct base::json::Codec<manager::data_model::IpNetwork> {
  static Status read(Value value, manager::data_model::IpNetwork& out, ReadContext context);
  static void write(const manager::data_model::IpNetwork& value, Writer& writer);
};
