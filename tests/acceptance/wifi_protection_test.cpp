// Wi-Fi protection switched by the company's control policy, pushed over the
// server channel to the built agent: with the firewall driver beside the
// agent, the driver is started and told to block, and a new connection from
// the LAN goes unanswered while the agent's own traffic (a connection it
// makes, a ping through the tunnel, IPv6 to its neighbours) still gets its
// replies; without a working driver, the system firewall blocks instead and
// the driver's failure reaches the telemetry sink.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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
// IPv6 on the LAN, where a test adds it.
constexpr std::string_view kAgentLanAddress6 = "2001:db8:1::1";
constexpr std::string_view kPeerLanAddress6 = "2001:db8:1::2";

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
  // the agent's namespace (at its IPv4 address unless told).
  bool lan_connects_in(std::string_view address = kAgentLanAddress) {
    bool connected = false;
    tests::support::in_named_network(str(tests::support::TunnelPeer::kNamespace), [&] {
      connected = static_cast<bool>(TcpSocket::connect_to(str(address), kPort));
    });
    return connected;
  }

  // IPv6 addresses on both ends of the LAN, usable at once.
  void add_lan_ipv6() {
    tests::support::sh({"ip", "-6", "addr", "add", str(kAgentLanAddress6) + "/64", "dev", str(World::kLanInterface),
                        "nodad"});
    tests::support::sh({"ip", "-n", str(tests::support::TunnelPeer::kNamespace), "-6", "addr", "add",
                        str(kPeerLanAddress6) + "/64", "dev", "mgveth1", "nodad"});
  }

  // Whether a telemetry batch the service received holds the DriverLoad
  // event that begins with `fields` (its error and os_code).
  bool driver_load_reported(std::string_view fields) {
    const std::string event = R"({"event_type":"ErrorEvent","code":"DriverLoad",)" + str(fields);
    return tests::support::wait_until(
        [&] {
          for (const auto& batch : world().telemetry().batches()) {
            if (batch.json.find(event) != std::string::npos) return true;
          }
          return false;
        },
        acceptance::kPatience);
  }

  // Protection switched on through a driver that fails with
  // `driver_failure`: the warning names it, the system firewall blocks in
  // every profile and in the namespace, and once the agent stops the
  // telemetry holds the DriverLoad event with `telemetry_fields`.
  void expect_system_firewall_blocks_after(std::string_view driver_failure, std::string_view telemetry_fields) {
    const TcpSocket here = TcpSocket::listen_on(str(kAgentLanAddress), kPort);
    ASSERT_TRUE(here);
    ASSERT_TRUE(lan_connects_in());
    auto tray = signed_in_tray();
    ASSERT_TRUE(tray);

    ASSERT_NO_FATAL_FAILURE(publish_policy("enforce_true"));
    ASSERT_TRUE(world().wait_for_log(
        " WARN manager::platform_impl::platform::firewall: Unable to use mg firewall, falling back to windows " +
        str(driver_failure)));
    ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.settings.wifi_protection; },
                                 "Wi-Fi protection on"));
    const fs::path profiles = world().platform_dir() / "firewall_profiles";
    ASSERT_TRUE(tests::support::wait_until(
        [&] { return tests::support::read_lines(profiles) == std::vector<std::string>{"1 1", "2 1", "4 1"}; },
        acceptance::kPatience))
        << ::testing::PrintToString(tests::support::read_lines(profiles));
    EXPECT_FALSE(lan_connects_in()) << "a new inbound connection was answered under protection";
    EXPECT_EQ(world().count_log("Error setting wifi protection"), 0u);

    // Stopping the agent uploads what telemetry holds.
    ASSERT_NO_FATAL_FAILURE(world().stop_agent());
    EXPECT_TRUE(driver_load_reported(telemetry_fields))
        << "no DriverLoad event in " << world().telemetry().batches().size() << " batches";
  }

  // Whether a connection made from the agent's namespace to the peer's side
  // hears the peer's answer.
  bool own_connection_answered(const TcpSocket& peer_listener) {
    const TcpSocket outbound = TcpSocket::connect_to(str(World::kGateway), kPort);
    return outbound && tests::support::reply_arrives(peer_listener, outbound);
  }

  // Whether the driver's nftables table stands in the agent's namespace.
  static bool driver_table_present() {
    return tests::support::try_sh({"nft", "list", "table", "inet", "mg_firewall_driver"}).exit_code == 0;
  }

  // The company enforces protection and the driver beside the agent has put
  // its block in force; the tray that signed in.
  std::optional<acceptance::Tray> enforced_protection() {
    fs::copy_file(MG_FIREWALL_DRIVER, world().harness().bin_dir() / "ostra_wfp.sys");
    auto tray = signed_in_tray();
    if (!tray) return std::nullopt;
    publish_policy("enforce_true");
    if (!tray->wait_state(
            [](const ipc::State& s) {
              return s.settings.wifi_protection && s.settings.policy &&
                     s.settings.policy->wifi_protection == ipc::PolicySetting::EnforceTrue;
            },
            "Wi-Fi protection enforced on")) {
      return std::nullopt;
    }
    if (!tests::support::wait_until([] { return driver_table_present(); }, acceptance::kPatience)) {
      ADD_FAILURE() << "the driver's table never stood";
      return std::nullopt;
    }
    return tray;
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
  // The table goes with the stop; the service's deletion follows it.
  EXPECT_TRUE(tests::support::wait_until(
      [&] { return world().harness().manager().scm({"query", "MarrowgateFirewall"}).exit_code != 0; },
      acceptance::kPatience))
      << "the driver's service was left behind";
}

TEST_F(WifiProtectionTest, WithoutTheDriverTheSystemFirewallBlocksAndTheFailureIsReported) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  ASSERT_NO_FATAL_FAILURE(
      expect_system_firewall_blocks_after("start service", R"("error":"start service","os_code":2,)"));
  EXPECT_FALSE(fs::exists(world().platform_dir() / "OstraWfpDevice.log"));
}

// IPv6 on the LAN as well: under protection the agent's side still finds
// its neighbours and reaches them (ping, a TCP connection) while a new
// connection from the LAN gets no answer over either family; once
// protection is lifted, both connect again.
TEST_F(WifiProtectionTest, WithIpv6OnTheLanOutboundWorksAndNewInboundIsRefusedOverBothFamilies) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  fs::copy_file(MG_FIREWALL_DRIVER, world().harness().bin_dir() / "ostra_wfp.sys");
  ASSERT_NO_FATAL_FAILURE(add_lan_ipv6());
  const TcpSocket here = TcpSocket::listen_on(str(kAgentLanAddress), kPort);
  const TcpSocket here6 = TcpSocket::listen_on(str(kAgentLanAddress6), kPort);
  TcpSocket there6;
  tests::support::in_named_network(str(tests::support::TunnelPeer::kNamespace),
                                   [&] { there6 = TcpSocket::listen_on(str(kPeerLanAddress6), kPort); });
  ASSERT_TRUE(here && here6 && there6);
  ASSERT_TRUE(lan_connects_in() && lan_connects_in(kAgentLanAddress6)) << "the LAN reaches the agent before protection";

  auto tray = signed_in_tray();
  ASSERT_TRUE(tray);
  ASSERT_NO_FATAL_FAILURE(publish_policy("enforce_true"));
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.settings.wifi_protection; }, "Wi-Fi protection on"));
  const fs::path device_log = world().platform_dir() / "OstraWfpDevice.log";
  ASSERT_TRUE(tests::support::wait_until([&] { return !tests::support::read_lines(device_log).empty(); },
                                         acceptance::kPatience));
  EXPECT_EQ(world().count_log("Unable to use mg firewall"), 0u);

  // Neighbour entries made anew under the block.
  tests::support::sh({"ip", "-6", "neigh", "flush", "dev", str(World::kLanInterface)});
  tests::support::sh({"ip", "-n", str(tests::support::TunnelPeer::kNamespace), "-6", "neigh", "flush", "dev",
                      "mgveth1"});
  EXPECT_TRUE(tests::support::ping6(str(kPeerLanAddress6))) << "no IPv6 ping to the LAN under protection";
  const TcpSocket outbound = TcpSocket::connect_to(str(kPeerLanAddress6), kPort);
  EXPECT_TRUE(outbound && tests::support::reply_arrives(there6, outbound))
      << "the agent's own IPv6 connection got no reply";
  EXPECT_FALSE(lan_connects_in(kAgentLanAddress6)) << "a new inbound IPv6 connection was answered under protection";
  EXPECT_FALSE(lan_connects_in()) << "a new inbound IPv4 connection was answered under protection";

  ASSERT_NO_FATAL_FAILURE(publish_policy("enforce_false"));
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return !s.settings.wifi_protection; },
                               "Wi-Fi protection off"));
  EXPECT_TRUE(tests::support::wait_until([&] { return lan_connects_in(kAgentLanAddress6) && lan_connects_in(); },
                                         acceptance::kPatience));
}

// The driver starts but cannot apply the block (its nft fails): its device
// write reports the failure, and the system firewall blocks instead, with
// the warning and the DriverLoad event.
TEST_F(WifiProtectionTest, ADriverThatCannotApplyTheBlockFallsBackToTheSystemFirewall) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  const fs::path broken_nft = world().dir() / "broken-nft";
  std::ofstream(broken_nft) << "#!/bin/sh\necho 'Error: Could not process rule: Operation not supported' >&2\nexit 1\n";
  // The driver beside the agent: the stand-in, told to use the broken nft.
  const fs::path driver = world().harness().bin_dir() / "ostra_wfp.sys";
  std::ofstream(driver) << "#!/bin/sh\nMG_FIREWALL_DRIVER_NFT='" << broken_nft.string() << "' exec '"
                        << MG_FIREWALL_DRIVER << "' \"$@\"\n";
  fs::permissions(broken_nft, fs::perms::owner_all);
  fs::permissions(driver, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      expect_system_firewall_blocks_after("writing message", R"("error":"writing message","os_code":0,)"));
  EXPECT_EQ(tests::support::read_lines(world().platform_dir() / "OstraWfpDevice.log"),
            std::vector<std::string>{"0601"});
}

// The company enforces protection; trays of the account send the settings
// as they stand (protection on) again and again, as fast as they are
// answered. A request that asks for what is in force changes nothing: the
// driver's table stands in every sample and no connection from the LAN is
// accepted meanwhile.
TEST_F(WifiProtectionTest, AFloodOfUnchangedSettingsNeverLiftsTheEnforcedBlock) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  const TcpSocket here = TcpSocket::listen_on(str(kAgentLanAddress), kPort);
  ASSERT_TRUE(here);
  ASSERT_TRUE(lan_connects_in()) << "the LAN reaches the agent's namespace before protection";
  auto tray = enforced_protection();
  ASSERT_TRUE(tray);
  ASSERT_FALSE(lan_connects_in()) << "a new inbound connection was answered under protection";

  constexpr int kTrays = 4;
  constexpr auto kFlood = std::chrono::seconds(10);
  std::vector<acceptance::Tray> trays;
  for (int i = 0; i < kTrays; ++i) {
    auto more = world().tray();
    ASSERT_TRUE(more);
    trays.push_back(std::move(*more));
  }
  const ipc::Settings unchanged = tray->state().settings;
  ASSERT_TRUE(unchanged.wifi_protection);
  std::atomic<bool> flooding{true};
  std::atomic<int> settings_sent{0};
  std::vector<std::thread> senders;
  for (auto& flooder : trays) {
    senders.emplace_back([&flooder, &flooding, &settings_sent, unchanged] {
      while (flooding.load()) {
        if (!flooder.send(ipc::msg::Settings{unchanged})) return;
        ++settings_sent;
        (void)flooder.receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); },
                              std::chrono::milliseconds(2000));
      }
    });
  }
  int samples = 0;
  int missing = 0;
  std::thread tables([&] {
    while (flooding.load()) {
      ++samples;
      if (!driver_table_present()) ++missing;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int attempts = 0;
  int accepted = 0;
  const auto end = std::chrono::steady_clock::now() + kFlood;
  while (std::chrono::steady_clock::now() < end) {
    ++attempts;
    tests::support::in_named_network(str(tests::support::TunnelPeer::kNamespace), [&] {
      if (TcpSocket::connect_to(str(kAgentLanAddress), kPort, std::chrono::milliseconds(200))) ++accepted;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  flooding = false;
  for (auto& sender : senders) sender.join();
  tables.join();
  std::cout << settings_sent.load() << " unchanged settings: the table missing in " << missing << " of " << samples
            << " samples, " << accepted << " of " << attempts << " inbound connections accepted\n";
  EXPECT_GE(settings_sent.load(), kTrays);
  EXPECT_EQ(missing, 0) << "the driver's table was missing in " << missing << " of " << samples << " samples";
  EXPECT_EQ(accepted, 0) << accepted << " of " << attempts << " inbound connections were accepted";
  EXPECT_THAT(world().harness().manager().scm({"query", "MarrowgateFirewall"}).out,
              ::testing::StartsWith("state=RUNNING"));
}

// Another program stops the driver under enforced protection: its table
// goes with it. The agent notices and starts it again, saying so, and the
// LAN is shut out once more.
TEST_F(WifiProtectionTest, ADriverStoppedByAnotherProgramIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  const TcpSocket here = TcpSocket::listen_on(str(kAgentLanAddress), kPort);
  ASSERT_TRUE(here);
  auto tray = enforced_protection();
  ASSERT_TRUE(tray);
  ASSERT_FALSE(lan_connects_in()) << "a new inbound connection was answered under protection";

  ASSERT_EQ(world().harness().manager().scm({"stop", "MarrowgateFirewall"}).exit_code, 0);
  EXPECT_TRUE(world().wait_for_log(
      " WARN manager::platform_impl::platform::firewall: The firewall driver was not running; started it again"));
  EXPECT_TRUE(tests::support::wait_until(
      [&] {
        return driver_table_present() &&
               world().harness().manager().scm({"query", "MarrowgateFirewall"}).out.starts_with("state=RUNNING");
      },
      acceptance::kPatience))
      << "the driver stayed stopped";
  EXPECT_FALSE(lan_connects_in()) << "a new inbound connection was answered after the driver came back";
  EXPECT_EQ(world().count_log("Unable to use mg firewall"), 0u);
  EXPECT_TRUE(tray->state().settings.wifi_protection);
}

}  // namespace
