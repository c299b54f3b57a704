#include "manager/src/wireguard/config.hpp"

#include <charconv>

#include "base/codec/base64.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/siphash.hpp"

namespace manager::wireguard {
namespace {

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  auto address = data_model::parse_ip_address(host);
  if (!address || address->is_v6() != bracketed) return std::nullopt;
  return SocketAddress{*address, port};
}

void hash_address(base::codec::SipHasher13& hasher, const data_model::IpAddress& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    hasher.write_u8(0).write(bytes);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    hasher.write_u8(1).write(bytes);
  }
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

std::string encode_wireguard_key(const Key& key) { return base::codec::base64_encode(key); }

base::Result<Key> parse_wireguard_key(std::string_view text) {
  auto bytes = base::codec::base64_decode(text);
  if (!bytes) return base::fail(bytes.error().message());
  if (bytes->size() != 32) return base::fail("wireguard key must be 32 bytes!");
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

base::Result<Config> tunnel_config_from_response(data_model::ConfigResponse response, const Key& private_key) {
  Config config;
  if (!response.interface.dns_suffix.empty()) config.search_domains.push_back(response.interface.dns_suffix);
  auto probe = data_model::parse_ipv4_address(response.private_probe);
  if (!probe) return base::fail("malformed private probe", base::Error("invalid IPv4 address syntax"));
  config.private_probe = *probe;
  auto peer_key = parse_wireguard_key(response.peer.public_key);
  if (!peer_key) return base::fail("malformed peer pubkey", peer_key.error());
  config.peer_public_key = *peer_key;
  auto endpoint = parse_socket_address(response.peer.endpoint);
  if (!endpoint) return base::fail("malformed endpoint", base::Error("invalid socket address syntax"));
  config.endpoint = *endpoint;
  auto iface = data_model::parse_ip_address(response.interface.address);
  if (!iface) return base::fail("malformed iface addr", base::Error("invalid IP address syntax"));
  config.iface_ip = *iface;
  for (const std::string& server : response.interface.dns) {
    auto address = data_model::parse_ip_address(server);
    if (!address) return base::fail("malformed name server(s)", base::Error("invalid IP address syntax"));
    config.name_servers.push_back(*address);
  }
  if (response.public_probe.empty()) return base::fail("malformed public probe", base::Error("empty string"));
  config.public_probe = std::move(response.public_probe);
  config.id = response.id;
  config.mtu = response.interface.mtu.value_or(0);
  config.private_key = private_key;
  return config;
}

std::uint64_t hash_tunnel_config(const Config& config) {
  base::codec::SipHasher13 hasher;
  hasher.write_u64(config.id);
  hasher.write_usize(32).write(config.private_key);
  hasher.write_usize(32).write(config.peer_public_key);
  hash_address(hasher, config.endpoint.address);
  hasher.write_u16(config.endpoint.port);
  hash_address(hasher, config.iface_ip);
  hasher.write_u32(config.mtu);
  hash_address(hasher, config.private_probe);
  hasher.write_str(config.public_probe);
  hasher.write_usize(config.name_servers.size());
  for (const auto& server : config.name_servers) hash_address(hasher, server);
  hasher.write_usize(config.search_domains.size());
  for (const auto& domain : config.search_domains) hasher.write_str(domain);
  return hasher.finish();
}

void diagnostic_form(base::codec::DiagnosticWriter& writer, const Config& config) {
  auto r = writer.record("Config");
  r.raw_field("peer_public_key", encode_wireguard_key(config.peer_public_key))
      .raw_field("endpoint", config.endpoint.to_string())
      .raw_field("iface_ip", config.iface_ip.to_string())
      .field("mtu", config.mtu)
      .raw_field("private_probe", config.private_probe.to_string())
      .raw_field("public_probe", config.public_probe);
  std::string servers = "[";
  for (std::size_t i = 0; i < config.name_servers.size(); ++i) {
    if (i != 0) servers += ", ";
    servers += config.name_servers[i].to_string();
  }
  servers += "]";
  r.raw_field("name_servers", servers).field("search_domains", config.search_domains).finish();
}

std::string fmt_tunnel_config(const Config& config) { return base::codec::diagnostic(config); }

}  // namespace manager::wireguard
