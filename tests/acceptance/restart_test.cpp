// The built agent stopped and started again by the service manager: the
// device keeps its identity, the user stays signed in with the settings they
// chose, and a user who was connected is connected again without a word.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::World;

class RestartTest : public acceptance::AcceptanceTest {};

TEST_F(RestartTest, KeepsItsUuidSessionAndSettingsAndReconnects) {
  // The user sits at the machine: signed in to it, connected in the tray.
  ASSERT_NO_FATAL_FAILURE(start_world({.signed_in = true}));
  const auto first_uuid = world().agent_uuid(1);
  ASSERT_TRUE(first_uuid);
  std::optional<ipc::Settings> chosen;
  {
    auto tray = world().tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->state().identity.uuid, *first_uuid);
    ASSERT_TRUE(tray->login(world().email(), world().password()));
    auto with_policy =
        tray->wait_state([](const ipc::State& s) { return s.settings.policy.has_value(); }, "the control policy");
    ASSERT_TRUE(with_policy);
    // Switches the policy leaves to the user, each turned the other way.
    ipc::Settings settings = with_policy->settings;
    settings.desktop_notifications = !settings.desktop_notifications;
    settings.launch_on_login = !settings.launch_on_login;
    // The agent answers with the whole state, unsolicited.
    ASSERT_TRUE(tray->send(ipc::msg::Settings{settings}));
    auto after = tray->wait_state(
        [&](const ipc::State& s) {
          return s.settings.desktop_notifications == settings.desktop_notifications &&
                 s.settings.launch_on_login == settings.launch_on_login;
        },
        "the changed settings");
    ASSERT_TRUE(after);
    chosen = after->settings;
    ASSERT_TRUE(tray->connect());
    EXPECT_TRUE(world().register_device_key());
  }
  const auto logins = world().service().requests_to(fake_mg::paths::kLoginPassword).size();
  const auto lookups = world().service().requests_to(fake_mg::paths::kLoginAgent).size();

  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  ASSERT_NO_FATAL_FAILURE(world().start_agent());
  const auto second_uuid = world().agent_uuid(2);
  ASSERT_TRUE(second_uuid);
  EXPECT_EQ(*second_uuid, *first_uuid);

  auto tray = world().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->state().identity.uuid, *first_uuid);
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.identity.logged_in; }, "still logged in"));
  EXPECT_EQ(tray->state().identity.username, world().email());
  auto kept = tray->wait_state([](const ipc::State& s) { return s.settings.policy.has_value(); }, "the policy");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->settings.desktop_notifications, chosen->desktop_notifications);
  EXPECT_EQ(kept->settings.launch_on_login, chosen->launch_on_login);
  // Connected again on its own: the tray asks for nothing.
  ASSERT_TRUE(tray->wait_connection(ipc::ConnectionState::Connected, 60s));
  EXPECT_TRUE(tests::support::ping(std::string(World::kPeerTunnelAddress), 20s));
  EXPECT_EQ(world().service().requests_to(fake_mg::paths::kLoginPassword).size(), logins);
  EXPECT_EQ(world().service().requests_to(fake_mg::paths::kLoginAgent).size(), lookups);
}

}  // namespace
