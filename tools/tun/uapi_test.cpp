// The configuration socket's text, both ways.
#include "uapi.hpp"

#include <gtest/gtest.h>

namespace tun {
namespace {

using manager::wireguard::PeerConfig;
using manager::wireguard::WireguardKey;

WireguardKey key(std::uint8_t fill) {
  WireguardKey k;
  k.fill(fill);
  return k;
}

TEST(Uapi, SetRequestWritesWhatTheConfigurationHolds) {
  InterfaceConfig config;
  config.private_key = key(0x01);
  config.replace_peers = true;
  PeerConfig peer;
  peer.public_key = key(0xab);
  peer.persistent_keepalive = 21;
  peer.endpoint = manager::wireguard::SocketAddress{boost::asio::ip::make_address("2001:db8::2"), 51820};
  peer.allowed_ips = {boost::asio::ip::make_network_v4("0.0.0.0/0"), boost::asio::ip::make_network_v6("::/0")};
  config.peers.push_back(peer);
  EXPECT_EQ(set_request(config),
            "set=1\n"
            "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
            "replace_peers=true\n"
            "public_key=abababababababababababababababababababababababababababababababab\n"
            "endpoint=[2001:db8::2]:51820\n"
            "persistent_keepalive_interval=21\n"
            "allowed_ip=0.0.0.0/0\n"
            "allowed_ip=::/0\n"
            "\n");
}

TEST(Uapi, GetAnswerGivesKeysCountersAndHandshake) {
  const std::string answer =
      "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
      "listen_port=40000\n"
      "public_key=abababababababababababababababababababababababababababababababab\n"
      "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
      "protocol_version=1\n"
      "endpoint=192.0.2.2:51820\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=500\n"
      "tx_bytes=1234\n"
      "rx_bytes=5678\n"
      "persistent_keepalive_interval=21\n"
      "allowed_ip=0.0.0.0/0\n"
      "errno=0\n"
      "\n";
  const auto config = parse_get_answer(answer);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->private_key, key(0x01));
  EXPECT_EQ(config->listen_port, 40000);
  ASSERT_EQ(config->peers.size(), 1u);
  const auto& peer = config->peers[0];
  EXPECT_EQ(peer.public_key, key(0xab));
  EXPECT_FALSE(peer.preshared_key);
  EXPECT_EQ(peer.endpoint->to_string(), "192.0.2.2:51820");
  EXPECT_EQ(peer.tx_bytes, 1234u);
  EXPECT_EQ(peer.rx_bytes, 5678u);
  EXPECT_EQ(peer.persistent_keepalive, 21);
  EXPECT_EQ(peer.last_handshake, (1700000000ULL + 11644473600ULL) * 10'000'000ULL + 5);
  ASSERT_EQ(peer.allowed_ips.size(), 1u);
  EXPECT_EQ(answer_errno(answer), 0);
  EXPECT_EQ(answer_errno("errno=22\n\n"), 22);
  EXPECT_EQ(answer_errno("noerrno=1\n\n"), -1);

  for (std::string_view bad : {"public_key=zz\n\n", "listen_port=70000\n\n", "garbage\n\n",
                           "public_key=abababababababababababababababababababababababababababababababab\n"
                               "endpoint=nowhere\n\n"}) {
    EXPECT_FALSE(parse_get_answer(bad)) << bad;
  }
}

}  // namespace
}  // namespace tun
