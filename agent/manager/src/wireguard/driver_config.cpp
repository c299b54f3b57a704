/*
 * Translates between the agent's tunnel configuration and the flat record buffer of the driver
 * library. Encoding sizes the buffer in a first pass and fills it in a second; decoding walks the
 * same order of interface, peer and that peer's allowed IPs, checking the remaining length before
 * each record. Optional values travel as a flag bit plus a field, so both directions must agree on
 * flags and order. A separate function builds the configuration that the tunnel's adapter is
 * given, ready for encoding.
 */
#include "manager/src/wireguard/driver_config.hpp"

#include <cstring>

#include <boost/endian/conversion.hpp>

#include "manager/src/wireguard/driver_abi.hpp"

namespace manager::wireguard {

namespace {

// Does no bounds check: the caller must have sized the buffer for the record at `at`.
template <class T>
void put(std::vector<std::byte>& buffer, std::size_t at, const T& record) {
  std::memcpy(buffer.data() + at, &record, sizeof(T));
}

template <class T>
std::optional<T> take(std::span<const std::byte> buffer, std::size_t at) {
  // The offset is compared first so that the subtraction cannot wrap below zero. With 100 bytes
  // and `at` 80, 20 are left, too few for a 136-byte peer, and the result is none.
  if (at > buffer.size() || buffer.size() - at < sizeof(T)) return std::nullopt;
  T record;
  std::memcpy(&record, buffer.data() + at, sizeof(T));
  return record;
}

// The address goes out as given, with host bits unmasked, and the family tells the reader which
// member of the union holds it.
abi::WgAllowedIp allowed_ip(const IpNetwork& network) {
  abi::WgAllowedIp out{};
  if (const auto* v4 = std::get_if<boost::asio::ip::network_v4>(&network)) {
    const auto bytes = v4->address().to_bytes();
    std::memcpy(out.address.v4, bytes.data(), 4);
    out.address_family = abi::kAfInet;
    out.cidr = static_cast<std::uint8_t>(v4->prefix_length());
  } else {
    const auto& v6 = std::get<boost::asio::ip::network_v6>(network);
    const auto bytes = v6.address().to_bytes();
    std::memcpy(out.address.v6, bytes.data(), 16);
    out.address_family = abi::kAfInet6;
    out.cidr = static_cast<std::uint8_t>(v6.prefix_length());
  }
  return out;
}

abi::SockaddrInet endpoint_record(const SocketAddress& endpoint) {
  abi::SockaddrInet out{};
  if (endpoint.address.is_v4()) {
    out.ipv4.family = abi::kAfInet;
    // The record wants network byte order: port 51820 is 0xCA6C and is stored as the bytes CA 6C.
    // The interface's listen port, by contrast, is copied in `encode_configuration` without a
    // swap.
    out.ipv4.port = boost::endian::native_to_big(endpoint.port);
    const auto bytes = endpoint.address.to_v4().to_bytes();
    std::memcpy(out.ipv4.address, bytes.data(), 4);
  } else {
    out.ipv6.family = abi::kAfInet6;
    out.ipv6.port = boost::endian::native_to_big(endpoint.port);
    const auto v6 = endpoint.address.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(out.ipv6.address, bytes.data(), 16);
    out.ipv6.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return out;
}

std::optional<SocketAddress> endpoint_from(const abi::SockaddrInet& record) {
  // The family is the first field of both address layouts, so it can be read before knowing which
  // one is there. Any other family gives none, which the decoder reports as an error.
  if (record.family == abi::kAfInet) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), record.ipv4.address, 4);
    return SocketAddress{IpAddress(boost::asio::ip::address_v4(bytes)), boost::endian::big_to_native(record.ipv4.port)};
  }
  if (record.family == abi::kAfInet6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), record.ipv6.address, 16);
    return SocketAddress{IpAddress(boost::asio::ip::address_v6(bytes, record.ipv6.scope_id)),
                         boost::endian::big_to_native(record.ipv6.port)};
  }
  return std::nullopt;
}

WireguardKey key_from(const std::uint8_t (&bytes)[32]) {
  WireguardKey key;
  std::memcpy(key.data(), bytes, key.size());
  return key;
}

}  // namespace

std::vector<std::byte> encode_configuration(const InterfaceConfig& config) {
  // Must add up exactly what the loop below writes, as `put` relies on it. One peer with one
  // allowed IP takes 80 + 136 + 24 = 240 bytes.
  std::size_t size = sizeof(abi::WgInterface);
  for (const auto& peer : config.peers) size += sizeof(abi::WgPeer) + peer.allowed_ips.size() * sizeof(abi::WgAllowedIp);
  std::vector<std::byte> buffer(size);

  // Zeroed first, so that a value the configuration lacks leaves both its flag and its field at 0.
  abi::WgInterface interface{};
  if (config.private_key) {
    interface.flags |= abi::kInterfaceHasPrivateKey;
    std::memcpy(interface.private_key, config.private_key->data(), 32);
  }
  if (config.public_key) {
    interface.flags |= abi::kInterfaceHasPublicKey;
    std::memcpy(interface.public_key, config.public_key->data(), 32);
  }
  if (config.listen_port) {
    interface.flags |= abi::kInterfaceHasListenPort;
    interface.listen_port = *config.listen_port;
  }
  if (config.replace_peers) interface.flags |= abi::kInterfaceReplacePeers;
  interface.peers_count = static_cast<std::uint32_t>(config.peers.size());
  put(buffer, 0, interface);

  // Moves by one record size after each write. The three sizes are multiples of 8, so every record
  // starts on the alignment the driver expects without padding in between.
  std::size_t at = sizeof(abi::WgInterface);
  for (const auto& peer : config.peers) {
    abi::WgPeer record{};
    record.flags = abi::kPeerHasPublicKey;
    std::memcpy(record.public_key, peer.public_key.data(), 32);
    if (peer.preshared_key) {
      record.flags |= abi::kPeerHasPresharedKey;
      std::memcpy(record.preshared_key, peer.preshared_key->data(), 32);
    }
    if (peer.persistent_keepalive) {
      record.flags |= abi::kPeerHasPersistentKeepalive;
      record.persistent_keepalive = *peer.persistent_keepalive;
    }
    if (peer.endpoint) {
      record.flags |= abi::kPeerHasEndpoint;
      record.endpoint = endpoint_record(*peer.endpoint);
    }
    if (peer.replace_allowed_ips) record.flags |= abi::kPeerReplaceAllowedIps;
    record.tx_bytes = peer.tx_bytes;
    record.rx_bytes = peer.rx_bytes;
    record.last_handshake = peer.last_handshake;
    // The reader has no other way to find the next peer, which starts right after this many
    // allowed IP records.
    record.allowed_ips_count = static_cast<std::uint32_t>(peer.allowed_ips.size());
    put(buffer, at, record);
    at += sizeof(abi::WgPeer);
    for (const auto& network : peer.allowed_ips) {
      put(buffer, at, allowed_ip(network));
      at += sizeof(abi::WgAllowedIp);
    }
  }
  return buffer;
}

// The counts in the buffer are not believed on their own: a `peers_count` of 1000 in a buffer with
// one peer fails at the second `take`. Bytes after the last counted record are ignored.
base::Result<InterfaceConfig> decode_configuration(std::span<const std::byte> buffer) {
  const auto interface = take<abi::WgInterface>(buffer, 0);
  if (!interface) return base::fail("configuration too short for its interface");
  InterfaceConfig out;
  if (interface->flags & abi::kInterfaceHasPrivateKey) out.private_key = key_from(interface->private_key);
  if (interface->flags & abi::kInterfaceHasPublicKey) out.public_key = key_from(interface->public_key);
  if (interface->flags & abi::kInterfaceHasListenPort) out.listen_port = interface->listen_port;
  out.replace_peers = (interface->flags & abi::kInterfaceReplacePeers) != 0;
  std::size_t at = sizeof(abi::WgInterface);
  for (std::uint32_t p = 0; p < interface->peers_count; ++p) {
    const auto record = take<abi::WgPeer>(buffer, at);
    if (!record) return base::fail("configuration too short for its peers");
    at += sizeof(abi::WgPeer);
    PeerConfig peer;
    peer.public_key = key_from(record->public_key);
    if (record->flags & abi::kPeerHasPresharedKey) peer.preshared_key = key_from(record->preshared_key);
    if (record->flags & abi::kPeerHasPersistentKeepalive) peer.persistent_keepalive = record->persistent_keepalive;
    if (record->flags & abi::kPeerHasEndpoint) {
      peer.endpoint = endpoint_from(record->endpoint);
      // With the endpoint flag set, an unreadable address is an error, so it cannot pass for a
      // peer that has no endpoint.
      if (!peer.endpoint) return base::fail("unknown endpoint address family");
    }
    peer.replace_allowed_ips = (record->flags & abi::kPeerReplaceAllowedIps) != 0;
    peer.tx_bytes = record->tx_bytes;
    peer.rx_bytes = record->rx_bytes;
    peer.last_handshake = record->last_handshake;
    for (std::uint32_t a = 0; a < record->allowed_ips_count; ++a) {
      const auto ip = take<abi::WgAllowedIp>(buffer, at);
      if (!ip) return base::fail("configuration too short for its allowed IPs");
      at += sizeof(abi::WgAllowedIp);
      // The prefix is checked before the network is built, because Boost's constructors throw on a
      // length beyond 32 or 128. An IPv4 record with cidr 33 therefore ends as "unknown allowed
      // IP".
      if (ip->address_family == abi::kAfInet && ip->cidr <= 32) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), ip->address.v4, 4);
        peer.allowed_ips.emplace_back(boost::asio::ip::network_v4(boost::asio::ip::address_v4(bytes), ip->cidr));
      } else if (ip->address_family == abi::kAfInet6 && ip->cidr <= 128) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), ip->address.v6, 16);
        peer.allowed_ips.emplace_back(boost::asio::ip::network_v6(boost::asio::ip::address_v6(bytes), ip->cidr));
      } else {
        return base::fail("unknown allowed IP");
      }
    }
    out.peers.push_back(std::move(peer));
  }
  return out;
}

InterfaceConfig adapter_configuration(const Config& config) {
  PeerConfig peer;
  peer.public_key = config.peer_public_key;
  peer.persistent_keepalive = kPeerPersistentKeepalive;
  peer.endpoint = config.endpoint;
  peer.allowed_ips = {boost::asio::ip::network_v4(boost::asio::ip::address_v4(0u), 0)};
  InterfaceConfig out;
  out.private_key = config.private_key;
  // Makes the driver drop the peers an adapter already has, which matters when an existing one is
  // reused: without it an earlier peer could stay beside the new one. The listen port and public
  // key are not set here.
  out.replace_peers = true;
  out.peers.push_back(std::move(peer));
  return out;
}

}  // namespace manager::wireguard
