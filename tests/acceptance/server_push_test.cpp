// What the company's policy and the service's pushes do to a connected
// device: the tray's Disconnect under a Pause policy (paused, back by itself
// when the deadline passes), a changed peer configuration (the tunnel takes
// it), a removed one (the tunnel goes), and an upgrade whose installer has
// the wrong signer (refused, nothing run).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include "manager/src/platform/linux/cms_signature.hpp"
#include "manager/src/platform/linux/signing_test_support.hpp"
#include "support/fake_mg/installer.hpp"
#include "support/local_time.hpp"
#include "support/world.hpp"
#include "support/flows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acceptance::kPatience;
using acceptance::World;
using ipc::ConnectionState;
using ::testing::AllOf;
using ::testing::HasSubstr;
namespace paths = fake_mg::paths;

std::string path(std::string_view p) { return std::string(p); }

class ServerPushTest : public acceptance::AcceptanceTest {
 protected:
  // The world with the test account signed in and its tunnel up.
  std::optional<acceptance::Tray> connected_tray() {
    auto tray = world().tray();
    if (!tray) return std::nullopt;
    if (!tray->login(world().email(), world().password())) return std::nullopt;
    if (!tray->wait_connection(ConnectionState::Connected)) return std::nullopt;
    if (!world().register_device_key()) ADD_FAILURE() << "no tunnel interface while connected";
    return tray;
  }
};

TEST_F(ServerPushTest, DisconnectUnderAPausePolicyPausesAndReconnectsAtTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  world().service().on("GET", path(paths::kControlPolicy),
                       fake_mg::Reply::json(R"({"wifi_protection":"default_false","launch_on_login":"default_true",)"
                                            R"("disconnect_on_quit":"default_false","allow_logout":true,)"
                                            R"("allow_disconnect":"Pause","device_exemptions":[]})"));
  auto tray = connected_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->wait_state(
      [](const ipc::State& s) {
        return s.settings.policy && s.settings.policy->allow_disconnect == ipc::DisconnectPolicy::Pause;
      },
      "the Pause policy"));

  const std::time_t asked = std::time(nullptr);
  ASSERT_TRUE(tray->send(ipc::msg::Disconnect{}));
  const auto paused = tray->wait_state(
      [](const ipc::State& s) {
        return s.connection.state == ConnectionState::Disconnected && s.connection.reconnect_deadline.has_value();
      },
      "paused with a deadline");
  ASSERT_TRUE(paused);
  const long ahead = tests::support::seconds_until(*paused->connection.reconnect_deadline, asked);
  EXPECT_GE(ahead, 29);
  EXPECT_LE(ahead, 32);
  EXPECT_TRUE(world().wait_for_log(" INFO manager::tenancies::tenancy: Tunnel paused for "));
  EXPECT_TRUE(tests::support::wait_until([&] { return world().tunnel_interface().empty(); }, kPatience));

  // Back by itself once the deadline has passed, the deadline gone.
  const auto back = tray->wait_state(
      [](const ipc::State& s) {
        return s.connection.state == ConnectionState::Connected && !s.connection.reconnect_deadline.has_value();
      },
      "reconnected after the pause", 3 * kPatience);
  ASSERT_TRUE(back);
  EXPECT_GE(std::time(nullptr) - asked, 29);
  EXPECT_TRUE(world().wait_for_log("Reconnecting ("));
  const std::regex reconnecting(R"(Reconnecting \((\d+)s/(\d+)s\))");
  std::smatch match;
  std::string line;
  for (const auto& l : world().log_lines()) {
    if (l.find("Reconnecting (") != std::string::npos) line = l;
  }
  ASSERT_TRUE(std::regex_search(line, match, reconnecting)) << line;
  EXPECT_GE(std::stoi(match[1]), 29) << line;
  EXPECT_THAT(match[2].str(), ::testing::AnyOf("29", "30", "31")) << line;
  EXPECT_TRUE(tests::support::ping(std::string(World::kPeerTunnelAddress)));
}

TEST_F(ServerPushTest, AChangedPeerConfigurationIsTakenByTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = connected_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(world().websocket().wait_for_type("promote", 1, kPatience));
  ASSERT_EQ(world().mtu(world().tunnel_interface()), World::kMtu);
  const auto key = acceptance::device_public_key(world().service());
  ASSERT_TRUE(key);
  const std::size_t fetched = world().service().requests_to(paths::kPeerConnect).size();

  // The key is already let into the peer; the zone now has a smaller MTU
  // and another search suffix.
  const acceptance::ZoneConfig changed{.mtu = 1380, .dns_suffix = "lab.example", .interface_public_key = key};
  world().service().on("POST", path(paths::kPeerConnect), fake_mg::Reply::json(acceptance::zone_config_json(changed)));
  world().websocket().send(acceptance::peer_config_changed_frame(changed));

  ASSERT_TRUE(world().wait_for_log(" INFO manager::adapters::websocket: Server changed peer config public_key=" + *key));
  EXPECT_TRUE(tests::support::wait_until([&] { return world().mtu(world().tunnel_interface()) == 1380; }, kPatience))
      << "the tunnel's MTU stayed " << world().mtu(world().tunnel_interface());
  EXPECT_TRUE(tests::support::wait_until(
      [&] {
        const auto dns = world().dns_text(world().tunnel_interface());
        return dns && dns->find("lab.example") != std::string::npos;
      },
      kPatience));
  ASSERT_TRUE(tray->wait_connection(ConnectionState::Connected));
  EXPECT_TRUE(tests::support::ping(std::string(World::kPeerTunnelAddress)));
  EXPECT_GT(world().service().requests_to(paths::kPeerConnect).size(), fetched);
}

TEST_F(ServerPushTest, ARemovedPeerConfigurationTakesTheTunnelDown) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = connected_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(world().websocket().wait_for_type("promote", 1, kPatience));
  const auto key = acceptance::device_public_key(world().service());
  ASSERT_TRUE(key);
  const std::size_t fetched = world().service().requests_to(paths::kPeerConnect).size();
  const std::size_t seen = tray->connections_seen().size();

  // The device is no longer in a zone: asked again, the service says so.
  world().service().on("POST", path(paths::kPeerConnect),
                       fake_mg::Reply::json(R"({"non_field_errors":["You are not attached to a zone"]})", 400));
  world().websocket().send(acceptance::peer_config_removed_frame(*key, World::kAgentTunnelAddress));

  ASSERT_TRUE(tray->wait_connection(ConnectionState::AccountPending));
  EXPECT_TRUE(world().wait_for_log(" INFO manager::adapters::websocket: Server removed peer config public_key=" + *key +
                                   " ip_address=" + std::string(World::kAgentTunnelAddress)));
  EXPECT_TRUE(tests::support::wait_until([&] { return world().tunnel_interface().empty(); }, kPatience));
  EXPECT_GT(world().service().requests_to(paths::kPeerConnect).size(), fetched);
  // One way down from Connected, none back up. Updates of the connected
  // state may still have been on their way when `seen` was counted: the way
  // down starts at the first state that is not Connected.
  const auto& states = tray->connections_seen();
  const auto connected = [](const ipc::Connection& c) { return c.state == ConnectionState::Connected; };
  const auto down = std::find_if_not(states.begin() + static_cast<std::ptrdiff_t>(seen), states.end(), connected);
  ASSERT_NE(down, states.end());
  EXPECT_FALSE(std::any_of(down, states.end(), connected));
}

// ---- the self-update ----

namespace pt = manager::platform::testing;

std::string installer_signed_by(const pt::TestIdentity& who) {
  auto out = manager::platform::append_cms_signature("MSI payload", who.cert_pem, who.key_pem);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

TEST_F(ServerPushTest, AnUpgradeWhoseInstallerHasTheWrongSignerIsRefusedAndNothingRuns) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  ASSERT_TRUE(world().websocket().wait_for_type("promote", 1, kPatience));
  // The installer comes from the service itself: its port is known only now.
  {
    std::ofstream toml(world().harness().bin_dir() / "agent.toml", std::ios::app);
    toml << "upgrade_url = \"127.0.0.1:" << world().service().port() << "\"\n";
  }
  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  ASSERT_NO_FATAL_FAILURE(world().start_agent());
  ASSERT_TRUE(world().websocket().wait_for_type("promote", 2, kPatience));
  // The agent acts on its configuration for a signed-in user.
  auto tray = connected_tray();
  ASSERT_TRUE(tray);

  // Signed, but by a certificate the build does not pin.
  const pt::TestPki pki = pt::make_test_pki();
  fake_mg::serve_installer(world().service(), installer_signed_by(pki.second_signer));
  world().websocket().send(
      R"({"payload_id":"up1","type":"agent.config","data":{"config":{"dirty":false,"requested_version":"99.0.0",)"
      R"("pending_diagnostics":false,"log_level":"Any","pending_pbr_update":false}}})");

  ASSERT_TRUE(world().websocket().wait_for_type("agent.config.ack", 1, 2 * kPatience));
  const auto acks = world().websocket().received_of_type("agent.config.ack");
  ASSERT_EQ(acks.size(), 1u);
  // A build that pins no signer refuses every installer before downloading
  // it; one that pins another refuses this one by name.
  const bool pinned = !std::string(MG_ACCEPTANCE_UPDATE_SIGNER).empty();
  const std::string reason =
      pinned ? "Installer signed by an unexpected signer: " : "No pinned installer signer is configured";
  EXPECT_THAT(acks[0], AllOf(HasSubstr(R"("type":"agent.config.ack","data":{"message":")" + reason),
                             HasSubstr(R"("success":false})")));
  EXPECT_EQ(world().service().requests_to(fake_mg::kInstallerPath).size(), pinned ? 1u : 0u);
  EXPECT_TRUE(world().wait_for_log(" WARN manager::updates: Error processing upgrade request from server: " + reason));
  EXPECT_TRUE(world().wait_for_log(
      " INFO manager::updates: Server requested version 99.0.0 which is higher than current (2.6.0), attempting upgrade"));
  EXPECT_EQ(world().count_log("Installer signature verified"), 0u);
  EXPECT_EQ(world().count_log("msiexec"), 0u);
  EXPECT_FALSE(fs::exists(world().harness().base_dir() / "logs" / "upgrade.log"));
}

}  // namespace
