#pragma once
// The tunnel configuration built from the management service's answer.
//
// Stand-in until the tunnel module's own record lands: the fields and
// operations the tenancy uses, with the same names, so that code written
// against it stays as it is.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/zone_config.hpp"

namespace base::codec {
class DiagnosticWriter;
}

namespace manager::wireguard {

using Key = std::array<std::uint8_t, 32>;

// An IP address and a port.
struct SocketAddress {
  data_model::IpAddress address;
  std::uint16_t port = 0;

  // "203.0.113.7:51820", "[2001:db8::1]:51820".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Config {
  std::uint64_t id = 0;
  Key private_key{};
  Key peer_public_key{};
  SocketAddress endpoint;
  data_model::IpAddress iface_ip;
  std::uint32_t mtu = 0;
  data_model::Ipv4Address private_probe;
  std::string public_probe;
  std::vector<data_model::IpAddress> name_servers;
  std::vector<std::string> search_domains;

  friend bool operator==(const Config&, const Config&) = default;
  // Never shows the private key.
  friend void diagnostic_form(base::codec::DiagnosticWriter& writer, const Config& config);
};

// Standard Base64 with padding, 44 characters.
std::string encode_wireguard_key(const Key& key);
base::Result<Key> parse_wireguard_key(std::string_view text);

// Fails with "malformed private probe", "malformed peer pubkey", "malformed
// endpoint", "malformed iface addr", "malformed name server(s)" or "malformed
// public probe".
base::Result<Config> tunnel_config_from_response(data_model::ConfigResponse response, const Key& private_key);

std::uint64_t hash_tunnel_config(const Config& config);
std::string fmt_tunnel_config(const Config& config);

}  // namespace manager::wireguard
