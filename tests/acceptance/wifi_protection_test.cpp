// Wi-Fi protection switched by the company's control policy, pushed over the
// server channel to the built agent: with the firewall driver beside the
// agent, the driver is started and told to block, and a new connection from
// the LAN goes unanswered while the agent's own traffic (a connection it
// makes, a ping through the tunnel) still gets its replies; without the
// driver, the system firewall blocks instead and the driver's failure
// reaches the telemetry sink.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"
#include "support/netns.hpp"
#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::World;
using ::testing::HasSubstr;
using tests::support::TcpSocket;

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 8080;
constexpr std::string_view kAgentLanAddress = "192.0.2.1";

std::string str(std::string_view text) { return std::string(text); }

// The policy as the service publishes it and answers it.
std::string control_policy(std::string_view wifi_protection) {
  return R"({"wifi_protection":")" + str(wifi_protection) +
         R"(","launch_on_login":"default_true","disconnect_on_quit":"default_false","allow_logout":true,)"
         R"("allow_disconnect":"Unrestricted","device_exemptions":[]})";
}

class WifiProtectionTest : public acceptance::AcceptanceTest {
 protected:
  // Signs the tray in and waits until the tenancy has taken the policy
  // fetched at login, so that it cannot overtake the one pushed afterwards
  // (a tenancy handles its commands in order).
  std::optional<acceptance::Tray> signed_in_tray() {
    auto tray = world().tray();
    if (!tray) return std::nullopt;
    if (!tray->login(world().email(), world().password())) return std::nullopt;
    if (!world().wait_for_log("Message: AgentControlPolicy(Some(")) return std::nullopt;
    return tray;
  }

  // The service changes the user's policy and publishes it on the channel.
  void publish_policy(std::string_view wifi_protection) {
    const std::string policy = control_policy(wifi_protection);
    world().service().on("GET", str(fake_mg::paths::kControlPolicy), fake_mg::Reply::json(policy));
    ASSERT_TRUE(world().websocket().wait_for_connections(1, acceptance::kPatience));
    world().websocket().send(R"({"payload_id":"cpc)" + str(wifi_protection).substr(0, 4) +
                             R"(","type":"control.policy.changed","data":{"policy":)" + policy +
                             R"(,"user_id":)" + fake_mg::json_quote(world().service().account().user_id) + "}}");
  }

  // Whether a new TCP connection from the peer's side of the LAN reaches
  // the agent's namespace.
  bool lan_connects_in() {
    bool connected = false;
    tests::support::in_named_network(str(tests::support::TunnelPeer::kNamespace), [&] {
      connected = static_cast<bool>(TcpSocket::connect_to(str(kAgentLanAddress), kPort));
    });
    return connected;
  }

  // Whether a connection made from the agent's namespace to the peer's side
  // hears the peer's answer.
  bool own_connection_answered(const TcpSocket& peer_listener) {
    const TcpSocket outbound = TcpSocket::connect_to(str(World::kGateway), kPort);
    return outbound && tests::support::reply_arrives(peer_listener, outbound);
  }

  TcpSocket listen_at_peer() {
    TcpSocket socket;
    tests::support::in_named_network(str(tests::support::TunnelPeer::kNamespace),
                                     [&] { socket = TcpSocket::listen_on(str(World::kGateway), kPort); });
    return socket;
  }
};

TEST_F(WifiProtectionTest, PushedPolicyStartsTheDriverWhichRefusesNewInboundConnectionsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  // The driver file lies beside the agent, as the installer puts it.
  fs::copy_file(MG_FIREWALL_DRIVER, world().harness().bin_dir() / "ostra_wfp.sys");
  const TcpSocket here = TcpSocket::listen_on(str(kAgentLanAddress), kPort);
  const TcpSocket there = listen_at_peer();
  ASSERT_TRUE(here && there);
  ASSERT_TRUE(lan_connects_in()) << "the LAN reaches the agent's namespace before protection";

  auto tray = signed_in_tray();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->state().settings.wifi_protection);
  ASSERT_TRUE(tray->connect());
  EXPECT_TRUE(world().register_device_key());

  ASSERT_NO_FATAL_FAILURE(publish_policy("enforce_true"));
  ASSERT_TRUE(world().wait_for_log("Server published control policy: "));
  // The tray hears of the enforced setting.
  ASSERT_TRUE(tray->wait_state(
      [](const ipc::State& s) {
        return s.settings.wifi_protection && s.settings.policy &&
               s.settings.policy->wifi_protection == ipc::PolicySetting::EnforceTrue;
      },
      "Wi-Fi protection enforced on"));
  // Exactly the enabling request reached the driver's device.
  const fs::path device_log = world().platform_dir() / "OstraWfpDevice.log";
  ASSERT_TRUE(tests::support::wait_until([&] { return !tests::support::read_lines(device_log).empty(); },
                                         acceptance::kPatience));
  EXPECT_EQ(tests::support::read_lines(device_log), std::vector<std::string>{"0601"});
  EXPECT_THAT(world().harness().manager().scm({"query", "MarrowgateFirewall"}).out, ::testing::StartsWith("state=RUNNING"));

  EXPECT_FALSE(lan_connects_in()) << "a new inbound connection was answered under protection";
  EXPECT_TRUE(own_connection_answered(there)) << "the agent's own connection got no reply";
  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress))) << "no ping through the tunnel";
  EXPECT_EQ(tray->state().connection.state, ipc::ConnectionState::Connected);
  EXPECT_EQ(world().count_log("Unable to use mg firewall"), 0u);
  // The system firewall stays out of it while the driver works.
  EXPECT_NE(tests::support::try_sh({"nft", "list", "table", "inet", "mg_system_firewall"}).exit_code, 0);

  // Lifted again: the driver's service goes and the LAN gets in.
  ASSERT_NO_FATAL_FAILURE(publish_policy("enforce_false"));
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return !s.settings.wifi_protection; },
                               "Wi-Fi protection enforced off"));
  EXPECT_TRUE(tests::support::wait_until([&] { return lan_connects_in(); }, acceptance::kPatience));
  EXPECT_NE(world().harness().manager().scm({"query", "MarrowgateFirewall"}).exit_code, 0);
}

TEST_F(WifiProtectionTest, WithoutTheDriverTheSystemFirewallBlocksAndTheFailureIsReported) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  const TcpSocket here = TcpSocket::listen_on(str(kAgentLanAddress), kPort);
  ASSERT_TRUE(here);
  ASSERT_TRUE(lan_connects_in());
  auto tray = signed_in_tray();
  ASSERT_TRUE(tray);

  ASSERT_NO_FATAL_FAILURE(publish_policy("enforce_true"));
  ASSERT_TRUE(world().wait_for_log(
      " WARN manager::platform_impl::platform::firewall: Unable to use mg firewall, falling back to windows start "
      "service"));
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.settings.wifi_protection; },
                               "Wi-Fi protection on"));
  // Every profile of the system firewall blocks, and so does the namespace.
  ASSERT_TRUE(tests::support::wait_until(
      [&] { return tests::support::read_lines(world().platform_dir() / "firewall_profiles") ==
                   std::vector<std::string>{"1 1", "2 1", "4 1"}; },
      acceptance::kPatience))
      << ::testing::PrintToString(tests::support::read_lines(world().platform_dir() / "firewall_profiles"));
  EXPECT_FALSE(lan_connects_in()) << "a new inbound connection was answered under protection";
  EXPECT_EQ(world().count_log("Error setting wifi protection"), 0u);
  EXPECT_FALSE(fs::exists(world().platform_dir() / "OstraWfpDevice.log"));

  // Stopping the agent uploads what telemetry holds.
  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  const std::string driver_load = R"({"event_type":"ErrorEvent","code":"DriverLoad","error":"start service","os_code":2,)";
  const bool reported = tests::support::wait_until(
      [&] {
        for (const auto& batch : world().telemetry().batches()) {
          if (batch.json.find(driver_load) != std::string::npos) return true;
        }
        return false;
      },
      acceptance::kPatience);
  EXPECT_TRUE(reported) << "no DriverLoad event in " << world().telemetry().batches().size() << " batches";
}

}  // namespace
