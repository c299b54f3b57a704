// The service's refusals of a connect, as the tray, the service and the
// kernel see them: a connection limit that lifts, a device the service does
// not know (registered, then connected), a session the service no longer
// accepts (signed out, the peer deleted with the session's token, the tunnel
// gone), and a tunnel whose peer never answers (Retrying, then fetches held
// back 6 s and 9 s).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "support/world.hpp"
#include "support/flows.hpp"

namespace {

using acceptance::kPatience;
using acceptance::World;
using ipc::ConnectionState;
using ::testing::HasSubstr;
namespace paths = fake_mg::paths;

std::string path(std::string_view p) { return std::string(p); }

class RefusalsTest : public acceptance::AcceptanceTest {};

TEST_F(RefusalsTest, AConnectionLimitKeepsTheTunnelDownUntilItLifts) {
  // The tunnel manager's next pass asks again: soon, so the scenario is short.
  ASSERT_NO_FATAL_FAILURE(start_world({.mfa = false, .extra_toml = "probe_timer = 5\n"}));
  world().service().push("POST", path(paths::kPeerConnect),
                         fake_mg::Reply::json(R"({"non_field_errors":["Agent user connection limit exceeded"]})", 400));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));

  ASSERT_TRUE(tray->wait_connection(ConnectionState::ConnectionLimit));
  EXPECT_TRUE(world().wait_for_log(" INFO manager::tenancies::config_broker: Connection limit exceeded"));
  EXPECT_EQ(world().tunnel_interface(), "");

  // The service has a place again: the next pass connects.
  ASSERT_TRUE(tray->wait_connection(ConnectionState::Connected));
  EXPECT_GE(world().service().requests_to(paths::kPeerConnect).size(), 2u);
  EXPECT_TRUE(tests::support::ping(std::string(World::kPeerTunnelAddress)));
}

TEST_F(RefusalsTest, AnUnknownDeviceIsRegisteredAndThenConnects) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  world().service().push("POST", path(paths::kPeerConnect),
                         fake_mg::Reply::json(R"({"device":["Device with this uuid does not exist."]})", 400));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->wait_connection(ConnectionState::Connected));

  const auto registrations = world().service().requests_to(paths::kDevices);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].method, "POST");
  EXPECT_EQ(registrations[0].header("X-Agent-Uuid"), world().agent_uuid());
  const auto connects = world().service().requests_to(paths::kPeerConnect);
  ASSERT_GE(connects.size(), 2u);
  // Refused, registered, asked again.
  EXPECT_LT(connects[0].received_at, registrations[0].received_at);
  EXPECT_LT(registrations[0].received_at, connects[1].received_at);
  EXPECT_TRUE(world().wait_for_log(" INFO manager::tenancies::tenancy: Registering device: Ok"));
  EXPECT_FALSE(world().wg_show(world().tunnel_interface()).empty());
}

TEST_F(RefusalsTest, ASessionTheServiceRefusesSignsOutAndDeletesThePeerWithItsToken) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->wait_connection(ConnectionState::Connected));
  ASSERT_TRUE(world().register_device_key());
  ASSERT_TRUE(world().websocket().wait_for_type("promote", 1, kPatience));
  const auto key = acceptance::device_public_key(world().service());
  ASSERT_TRUE(key);
  const auto authorization = world().service().requests_to(paths::kPeerConnect).back().header("Authorization");
  ASSERT_TRUE(authorization);
  const std::size_t fetched = world().service().requests_to(paths::kPeerConnect).size();

  // The service has ended the session; the agent learns it on its next fetch,
  // which a change of its peer's configuration starts.
  world().service().push("POST", path(paths::kPeerConnect),
                         fake_mg::Reply::json(R"({"detail":"Given token not valid for any token type"})", 401));
  world().websocket().send(acceptance::peer_config_changed_frame({.interface_public_key = key}));

  // The tray is told the user is signed out once the tunnel is down.
  ASSERT_TRUE(tray->receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::Logout>(w.msg); }))
      << "the tray was never told of the sign-out";
  EXPECT_TRUE(tray->wait_connection(ConnectionState::Disconnected));
  ASSERT_TRUE(world().service().wait_for_requests_to(paths::kPeerDisconnect, 1, kPatience));
  const auto deletions = world().service().requests_to(paths::kPeerDisconnect);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].body, R"({"public_key":")" + *key + R"("})");
  EXPECT_EQ(deletions[0].header("Authorization"), authorization);
  EXPECT_TRUE(world().service().wait_for_requests_to(paths::kLogout, 1, kPatience));
  EXPECT_TRUE(world().wait_for_log(" INFO manager::tenancies::tenancy: Logging out"));

  EXPECT_TRUE(tests::support::wait_until([&] { return world().tunnel_interface().empty(); }, kPatience));
  // Nothing asks for the tunnel again once the user is signed out.
  EXPECT_EQ(world().service().requests_to(paths::kPeerConnect).size(), fetched + 1);
}

TEST_F(RefusalsTest, APeerThatNeverAnswersIsRetriedWithAGrowingPause) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  // The device's key is never let into the peer, so the tunnel comes up
  // locally and carries nothing; the outside check still answers, so the
  // agent knows the network itself works.
  acceptance::ZoneConfig dead;
  dead.public_probe = "http://" + std::string(tests::support::TunnelPeer::kOutsideCheck) + "/";
  world().service().on("POST", path(paths::kPeerConnect), fake_mg::Reply::json(acceptance::zone_config_json(dead)));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));

  ASSERT_TRUE(tray->wait_connection(ConnectionState::Retrying, 2 * kPatience));
  EXPECT_TRUE(world().wait_for_log("The system is online but the tunnel does not pass traffic", 2 * kPatience));
  ASSERT_TRUE(world().wait_for_log(
      "DEBUG manager::tenancies::config_broker: Delaying config fetch for 6s due to backoff", 2 * kPatience));
  ASSERT_TRUE(world().wait_for_log(
      "DEBUG manager::tenancies::config_broker: Delaying config fetch for 9s due to backoff", 2 * kPatience));
  ASSERT_TRUE(world().service().wait_for_requests_to(paths::kPeerConnect, 4, 2 * kPatience));

  // The held-back fetches reached the service no sooner than their pause.
  const auto gaps = acceptance::gaps_between(world().service().requests_to(paths::kPeerConnect));
  const auto six = std::find_if(gaps.begin(), gaps.end(), [](auto gap) { return gap >= std::chrono::seconds(6); });
  ASSERT_NE(six, gaps.end());
  EXPECT_TRUE(std::any_of(six + 1, gaps.end(), [](auto gap) { return gap >= std::chrono::seconds(9); }));
  const auto& seen = tray->connections_seen();
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(),
                           [](const ipc::Connection& c) { return c.state == ConnectionState::Connected; }));
}

}  // namespace
