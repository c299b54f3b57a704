// Two people signed in to the machine at once (logons written to the event
// log stand-in's feed, the session stand-in listing both): neither gets a
// tunnel, and both trays say so; once one signs off, the other connects.
// The users are existing system accounts (nobody and daemon), so nothing is
// added to the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "manager/src/platform/user.hpp"
#include "support/event_feed.hpp"
#include "support/flows.hpp"

namespace {

namespace fs = std::filesystem;
using acceptance::kPatience;
using acceptance::World;
using ipc::ConnectionState;
namespace paths = fake_mg::paths;


struct Account {
  std::string name;
  std::string sid;
};

// A Security log record of a logon (4624) or logoff (4647).
std::string security_event(std::uint32_t id, const Account& who, int logon_type) {
  return R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)"
         R"(<Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>)" +
         std::to_string(id) + R"(</EventID><TimeCreated SystemTime="2026-12-14T13:00:00.0000000Z"/></System>)"
         R"(<EventData><Data Name="TargetUserSid">)" + who.sid + R"(</Data><Data Name="TargetUserName">)" +
         who.name + R"(</Data><Data Name="TargetDomainName">WORKGROUP</Data><Data Name="LogonType">)" +
         std::to_string(logon_type) + R"(</Data></EventData></Event>)";
}

class SessionsTest : public acceptance::AcceptanceTest {
 protected:
  fs::path platform_dir() { return world().harness().base_dir() / "platform"; }

  void set_sessions(const std::string& json) {
    std::ofstream(platform_dir() / "sessions.json.tmp") << json;
    fs::rename(platform_dir() / "sessions.json.tmp", platform_dir() / "sessions.json");
  }

  std::string feed(const std::string& xml) { return tests::support::feed_event(platform_dir(), "Security", xml); }
};

TEST_F(SessionsTest, TwoUsersSignedInDisableConnectionsUntilOneSignsOff) {
  auto accounts = manager::platform::make_accounts();
  const auto nobody_sid = accounts->uid_to_sid(World::kTrayUid);
  const auto daemon_sid = accounts->uid_to_sid(World::kDaemonUid);
  if (!nobody_sid || !daemon_sid) GTEST_SKIP() << "this machine has no machine id, so its accounts have no SID";
  const Account nobody{"nobody", *nobody_sid};
  const Account daemon{"daemon", *daemon_sid};
  ASSERT_NO_FATAL_FAILURE(start_world());
  // Nobody is signed in when the agent's start-up pass has looked.
  set_sessions(R"({"sessions": []})");
  ASSERT_TRUE(tests::support::wait_until(
      [&] { return world().count_log(" INFO manager::tenancies::tenancy_collection: ") > 0; }, kPatience));

  set_sessions(R"({"sessions": [{"id": 1, "station": "Console", "user": "nobody"},)"
               R"( {"id": 2, "station": "RDP-Tcp#0", "user": "daemon"}]})");
  ASSERT_EQ(feed(security_event(4624, nobody, 2)), "ok");
  ASSERT_EQ(feed(security_event(4624, daemon, 10)), "ok");
  ASSERT_TRUE(tests::support::wait_until(
      [&] { return world().count_log("Logged on user=OsUser { name: \"daemon\"") == 1; }, kPatience));

  // Both sign in to the service: each wants its tunnel, neither may have it.
  auto first = world().tray();
  auto second = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->login(world().email(), world().password()));
  ASSERT_TRUE(second->login(world().email(), world().password()));
  ASSERT_TRUE(first->wait_connection(ConnectionState::Disabled));
  ASSERT_TRUE(second->wait_connection(ConnectionState::Disabled));
  EXPECT_EQ(first->state().connection.active_users.size(), 2u);
  EXPECT_TRUE(world().service().requests_to(paths::kPeerConnect).empty());
  EXPECT_EQ(world().tunnel_interface(), "");

  // daemon signs off: nobody is alone, and connects; daemon's tenancy is
  // told to let go of its tunnel.
  set_sessions(R"({"sessions": [{"id": 1, "station": "Console", "user": "nobody"}]})");
  ASSERT_EQ(feed(security_event(4647, daemon, 0)), "ok");
  EXPECT_TRUE(world().wait_for_log("Last logged in user user=OsUser { name: \"nobody\""));
  ASSERT_TRUE(first->wait_connection(ConnectionState::Connected));
  EXPECT_EQ(first->state().connection.active_users.size(), 1u);
  EXPECT_TRUE(tests::support::ping(std::string(World::kPeerTunnelAddress)));
  EXPECT_TRUE(second->wait_connection(ConnectionState::Disconnected));
  EXPECT_EQ(world().service().requests_to(paths::kPeerConnect).size(), 1u);
}

}  // namespace
