#pragma once
// A tenancy's tunnel configuration as the tunnel works with it: keys as 32
// bytes, addresses parsed, lists ready for the adapter. Built only from a
// management-service `ConfigResponse` plus the tenancy's own private key.
//
// Two configurations are equal only when every field is (the response id
// and the private key included); `hash_tunnel_config` tags a configuration
// within one run of the service. Neither text form can fail. The diagnostic
// form and the configuration text never show the private key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/zone_config.hpp"

namespace manager::wireguard {

using data_model::IpAddress;
using data_model::IpNetwork;
using data_model::Ipv4Address;

// A WireGuard key (private, public or preshared): 32 bytes.
using WireguardKey = std::array<std::uint8_t, 32>;

// An IP address and a port; an IPv6 address keeps its numeric scope id.
struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;

  // "203.0.113.7:51820", "[2001:db8::1]:51820", "[fe80::1%2]:51820".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A URI in one of the forms of an HTTP request target: absolute
// ("https://host:port/path?query"), authority ("host:port") or a path
// ("/path?query"). Fragments are refused: a request target has none.
struct Uri {
  std::string scheme;     // empty when absent
  std::string authority;  // empty for the path form
  std::string path;
  std::optional<std::string> query;

  // The scheme and "://" when present, the authority, the path, then "?"
  // and the query when present.
  std::string to_string() const;
  friend bool operator==(const Uri&, const Uri&) = default;
};

// Parsers behind the configuration's fields, each with its own error text.
base::Result<SocketAddress> parse_socket_address(std::string_view text);
base::Result<Uri> parse_uri(std::string_view text);

// The MTU a tunnel gets when the management service sent none (the JSON
// reader turns a missing, unreadable or zero MTU into none): WireGuard's own
// default, which fits inside a 1500-byte path over IPv6.
inline constexpr std::uint32_t kDefaultTunnelMtu = 1420;

struct Config {
  std::uint64_t id = 0;
  WireguardKey private_key{};
  WireguardKey peer_public_key{};
  SocketAddress endpoint;
  IpAddress iface_ip;
  std::uint32_t mtu = kDefaultTunnelMtu;
  Ipv4Address private_probe;
  Uri public_probe;
  std::vector<IpAddress> name_servers;
  std::vector<std::string> search_domains;

  friend bool operator==(const Config&, const Config&) = default;

  // The diagnostic form (`fmt_tunnel_config`): the public key derived from
  // the private key takes the private key's place.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const Config& config);
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (id, private_key, peer_public_key, endpoint, iface_ip, mtu, private_probe, public_probe,
                       name_servers, search_domains))

// The only constructor of a `Config`. The checks run in a fixed order and the
// first failure is the error, with the parse error as its cause:
// "malformed private probe", "malformed peer pubkey", "malformed endpoint",
// "malformed iface addr", "malformed name server(s)", "malformed public probe".
base::Result<Config> tunnel_config_from_response(data_model::ConfigResponse response,
                                                 const WireguardKey& private_key);

// Standard Base64 with padding, 44 characters. Decoding is canonical; a
// value of any other length than 32 bytes is "wireguard key must be 32 bytes!".
base::Result<WireguardKey> parse_wireguard_key(std::string_view text);
std::string encode_wireguard_key(const WireguardKey& key);

// The X25519 public key of a private key (clamped or not: X25519 clamps).
WireguardKey public_key_from_private(const WireguardKey& private_key);

// Covers every field in declaration order; deterministic within a run.
std::uint64_t hash_tunnel_config(const Config& config);

// "Config { our_public_key: ..., ... }" (see `diagnostic_form`).
std::string fmt_tunnel_config(const Config& config);

// The configuration text, "[Interface]" ... "AllowedIps = ...\n", written
// to the log when a tenancy accepts a configuration: the private key reads
// "redacted". Without an override the allowed networks read "0.0.0.0/0";
// override networks are written as given, host bits included.
std::string render_tunnel_config(const Config& config,
                                 const std::optional<std::vector<IpNetwork>>& allowed_ips_override);

// Each name server as a host network (/32 or /128), in order.
std::vector<IpNetwork> name_server_networks(const Config& config);
std::vector<std::string> search_domains(const Config& config);

}  // namespace manager::wireguard
