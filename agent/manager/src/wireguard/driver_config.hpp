#pragma once
// An adapter's configuration as the driver library takes and gives it, and
// its buffer form (driver_abi.hpp). Shared by the agent and the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::wireguard {

// What the driver gives and takes as an adapter's configuration.
struct PeerConfig {
  WireguardKey public_key{};
  std::optional<WireguardKey> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;
  std::optional<SocketAddress> endpoint;
  std::vector<IpNetwork> allowed_ips;
  bool replace_allowed_ips = false;
  // Reported by the driver; ignored when written.
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t last_handshake = 0;

  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

struct InterfaceConfig {
  std::optional<WireguardKey> private_key;
  std::optional<WireguardKey> public_key;
  std::optional<std::uint16_t> listen_port;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;

  friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

// The buffer layout of driver_abi.hpp; flags follow what is present.
std::vector<std::byte> encode_configuration(const InterfaceConfig& config);
// Reads a buffer the driver filled; a buffer too short for the counts it
// states, or an unknown address family, is refused.
base::Result<InterfaceConfig> decode_configuration(std::span<const std::byte> buffer);

// The persistent keepalive of the tunnel's one peer, in seconds.
inline constexpr std::uint16_t kPeerPersistentKeepalive = 21;

// The configuration a tunnel writes for a `Config`: its private key (no
// public key, no listen port: the driver's), and exactly one peer with the
// peer's key, its endpoint, keepalive 21 s and 0.0.0.0/0 as the networks it
// may send from; the peer list replaces the adapter's.
InterfaceConfig adapter_configuration(const Config& config);

}  // namespace manager::wireguard
