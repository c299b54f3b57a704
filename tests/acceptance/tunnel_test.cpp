// The built agent's main job end to end: a tray signs in with a one-time
// code, connects over a real WireGuard tunnel to the peer, and disconnects,
// checked in the kernel of the agent's namespace and at the peer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::World;
using ::testing::HasSubstr;
using tests::support::wait_until;

class TunnelTest : public acceptance::AcceptanceTest {};

std::string str(std::string_view text) { return std::string(text); }

// A route of `ip route` whose destination and next hop are `wanted` (the
// protocol, scope and metric after them do not matter).
bool has_route(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line == wanted || line.starts_with(wanted + " "); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST_F(TunnelTest, LoginWithAOneTimeCodeConnectsTheRealTunnelAndDisconnectRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(start_world({.mfa = true, .extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->state().identity.logged_in);
  EXPECT_EQ(tray->state().connection.state, ipc::ConnectionState::Disconnected);
  const auto routes_before = world().routes();

  // The password, then a wrong code, then the right one.
  auto challenged = tray->password_login(world().email(), world().password());
  ASSERT_TRUE(challenged);
  ASSERT_TRUE(challenged->challenge);
  EXPECT_EQ(challenged->challenge->mode, "sms");
  EXPECT_EQ(challenged->challenge->last_four_phone_number, "4242");
  const std::string wrong_code = world().mfa_code() == "31415926" ? "27182818" : "31415926";
  world().secrets().add("wrong one-time code", wrong_code);
  auto wrong = tray->verify_mfa(wrong_code);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->error, "Wrong code. Try again.");
  EXPECT_FALSE(tray->state().identity.logged_in);
  auto right = tray->verify_mfa(world().mfa_code());
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, ipc::LoginResult{});
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.identity.logged_in; }, "logged in"));
  auto codes = world().service().requests_to(fake_mg::paths::kLoginMfa);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_THAT(codes[1].body, HasSubstr("\"code\":\"" + world().mfa_code() + "\""));

  ASSERT_TRUE(tray->connect());
  const auto connected = tray->state().connection;
  EXPECT_EQ(connected.iface_ip, str(World::kAgentTunnelAddress));
  EXPECT_EQ(connected.zone_name, "Main");

  const std::string iface = world().tunnel_interface();
  ASSERT_FALSE(iface.empty()) << "no tunnel interface";
  EXPECT_TRUE(world().register_device_key());
  EXPECT_THAT(world().addresses(iface), HasSubstr("inet " + str(World::kAgentTunnelAddress) + "/32"));
  EXPECT_EQ(world().mtu(iface), World::kMtu);
  const auto routes = world().routes();
  EXPECT_TRUE(has_route(routes, "0.0.0.0/1 dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, "128.0.0.0/1 dev " + iface)) << joined(routes);
  // Host routes into the tunnel for the private probe and the name server.
  EXPECT_TRUE(has_route(routes, str(World::kPeerTunnelAddress) + " dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, str(World::kNameServer) + " dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, str(World::kEndpointAddress) + " via " + str(World::kGateway) + " dev " +
                                   str(World::kLanInterface)))
      << joined(routes);
  EXPECT_EQ(world().dns_text(iface),
            "nameserver " + str(World::kNameServer) + "\nsearch " + str(World::kDnsSuffix) + "\n");

  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress), 20s)) << "no answer through the tunnel";
  EXPECT_TRUE(wait_until([&] { return world().wg_show(iface).find("latest handshake") != std::string::npos; }))
      << world().wg_show(iface);
  EXPECT_THAT(world().peer().show(), HasSubstr("latest handshake"));

  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return world().tunnel_interface().empty(); })) << "the interface stayed";
  EXPECT_TRUE(wait_until([&] { return world().routes() == routes_before; })) << joined(world().routes());
  EXPECT_FALSE(world().dns_text(iface).has_value());
  EXPECT_EQ(world().wg_show(iface), "");
}

TEST_F(TunnelTest, ARouteChangeLeadsToOneDebouncedReconnectThroughTheNewGateway) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->connect());
  EXPECT_TRUE(world().register_device_key());
  const std::size_t seen_before = tray->connections_seen().size();
  const std::size_t healthy_before = world().count_log("Tunnel is healthy");

  // The LAN's router moves to another address: the old gateway no longer
  // answers, and the default route changes in a burst (removed, added).
  const std::string new_gateway = "192.0.2.3";
  const std::string peer_ns = std::string(tests::support::TunnelPeer::kNamespace);
  tests::support::sh({"ip", "-n", peer_ns, "addr", "del", str(World::kGateway) + "/24", "dev", "mgveth1"});
  tests::support::sh({"ip", "-n", peer_ns, "addr", "add", new_gateway + "/24", "dev", "mgveth1"});
  tests::support::sh({"ip", "neigh", "flush", "dev", str(World::kLanInterface)});
  tests::support::sh({"ip", "route", "del", "default"});
  tests::support::sh({"ip", "route", "add", "default", "via", new_gateway, "dev", str(World::kLanInterface)});

  ASSERT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected && s.connection.local_gateway == new_gateway &&
               world().count_log("Tunnel is healthy") > healthy_before;
      },
      "Connected through the new gateway", 90s));
  const std::string iface = world().tunnel_interface();
  const auto routes = world().routes();
  EXPECT_TRUE(has_route(routes, str(World::kEndpointAddress) + " via " + new_gateway + " dev " +
                                   str(World::kLanInterface)))
      << joined(routes);
  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress), 20s));
  // One reconnect for the whole burst: the tunnel came up once more, and
  // the tray saw it leave Connected once.
  EXPECT_EQ(world().count_log("Tunnel is healthy"), healthy_before + 1);
  std::size_t left_connected = 0;
  const auto& seen = tray->connections_seen();
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    if (seen[i - 1].state == ipc::ConnectionState::Connected && seen[i].state != ipc::ConnectionState::Connected) {
      ++left_connected;
    }
  }
  EXPECT_EQ(left_connected, 1u);
}

}  // namespace
