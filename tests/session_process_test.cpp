// Windows sessions in the running agent (the agent over fake tunnels, under
// mg-scm): logons written to the event-log stand-in's live feed, the session
// stand-in file listing who is signed in, and a stub tray beside the agent
// that writes down who it runs as, where, and with what.
//
// The test users are existing system accounts (nobody and daemon), so that
// nothing is added to the machine; launching the tray as them needs root,
// and without it these tests skip.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "manager/src/platform/secret_stores.hpp"
#include "manager/src/platform/user.hpp"
#include "manager/src/storage/keyring.hpp"
#include "support/agent_harness.hpp"
#include "support/event_feed.hpp"
#include "support/fake_mg/telemetry_sink.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kDaemon = 1;

std::string xml_event(std::uint32_t id, const std::string& sid, const std::string& logon_type) {
  return R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)"
         R"(<Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>)" +
         std::to_string(id) + R"(</EventID><TimeCreated SystemTime="2026-12-14T13:00:00.0000000Z"/></System>)"
         R"(<EventData><Data Name="TargetUserSid">)" + sid + R"(</Data><Data Name="TargetUserName">nobody</Data>)"
         R"(<Data Name="LogonType">)" + logon_type + R"(</Data></EventData></Event>)";
}

class SessionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the tray as a test account needs root";
    auto sid = manager::platform::make_accounts()->uid_to_sid(kNobody);
    if (!sid) GTEST_SKIP() << "this machine has no machine id, so its accounts have no SID";
    nobody_sid_ = *sid;
    daemon_sid_ = *manager::platform::make_accounts()->uid_to_sid(kDaemon);
    // The test accounts must reach the agent's folder and the record folder.
    ASSERT_EQ(::chmod(harness_.dir().c_str(), 0755), 0);
    std::filesystem::create_directories(platform_dir());
    ASSERT_EQ(::chmod(platform_dir().c_str(), 0700), 0);
    std::filesystem::create_directories(out_dir());
    ASSERT_EQ(::chmod(out_dir().c_str(), 0777), 0);
    ASSERT_NO_FATAL_FAILURE(
        harness_.start_manager(tests::support::clean_environment().set("SSL_CERT_FILE", server_.ca_file().string())));
  }

  std::filesystem::path platform_dir() const { return harness_.base_dir() / "platform"; }
  std::filesystem::path out_dir() const { return harness_.dir() / "out"; }

  void set_sessions(const std::string& json) const {
    std::ofstream(platform_dir() / "sessions.json.tmp") << json;
    std::filesystem::rename(platform_dir() / "sessions.json.tmp", platform_dir() / "sessions.json");
  }

  void install_and_start() {
    const std::string toml = "log_filter = \"Debug\"\n"
                             "api = \"127.0.0.1:" + std::to_string(server_.port()) + "\"\n"
                             "telemetry_endpoint = \"" + sink_.url() + "\"\n";
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(TRAY_TEST_AGENT, toml));
    const auto stub = harness_.bin_dir() / "Marrowgate Agent";
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "{ id -u; pwd; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; }"
                        << " > '" << out_dir().string() << "'/tray.$(id -u).tmp\n"
                        << "mv '" << out_dir().string() << "'/tray.$(id -u).tmp '" << out_dir().string()
                        << "'/tray.$(id -u)\n";
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  }

  // Writes one event through the live feed; its answer.
  std::string feed(const std::string& channel, const std::string& xml) const {
    return tests::support::feed_event(platform_dir(), channel, xml);
  }

  std::size_t count_lines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : harness_.log_lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool wait_for_line(const std::string& text, std::chrono::milliseconds patience = 20s) const {
    return tests::support::wait_until([&] { return count_lines(text) > 0; }, patience);
  }
  std::vector<std::string> tray_record(std::uint32_t uid) const {
    const auto path = out_dir() / ("tray." + std::to_string(uid));
    tests::support::wait_until([&] { return std::filesystem::exists(path); }, 20s);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string launch_lines() const {
    std::string out;
    for (const auto& line : harness_.log_lines()) {
      if (line.find("launch") != std::string::npos || line.find("tray") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  std::string lines_with(const std::string& text) const {
    std::string out;
    for (const auto& line : harness_.log_lines()) {
      if (line.find(text) != std::string::npos) out += line + "\n";
    }
    return out;
  }
  std::string uploaded() const {
    std::string all;
    for (const auto& batch : sink_.batches()) all += batch.json;
    return all;
  }

  fake_mg::FakeMg server_;
  fake_mg::TelemetrySink sink_{server_};
  tests::support::AgentHarness harness_{"mg-sessions", MG_SCM};
  std::string nobody_sid_;
  std::string daemon_sid_;
};

TEST_F(SessionProcessTest, LogonThroughTheFeedConnectsAndStartsTheTrayAsTheUser) {
  set_sessions(R"({"sessions": []})");
  ASSERT_NO_FATAL_FAILURE(install_and_start());
  ASSERT_TRUE(wait_for_line("No active users, enabled: true"));

  // Windows lists the new session when the logon event is written.
  set_sessions(R"({"sessions": [{"id": 1, "station": "Console", "user": "nobody"}]})");
  // A network logon and a logon of the system account change nothing.
  EXPECT_EQ(feed("Security", xml_event(4624, nobody_sid_, "3")), "ok");
  EXPECT_EQ(feed("Security", xml_event(4624, "S-1-5-18", "2")), "ok");
  EXPECT_EQ(feed("Security", xml_event(4624, nobody_sid_, "2")), "ok");
  ASSERT_TRUE(wait_for_line("INFO manager::adapters::win_event: Logged on user=OsUser { name: \"nobody\""));
  EXPECT_EQ(count_lines("Logged on"), 1u) << "the type 3 and S-1-5-18 logons were handled first and dropped";
  EXPECT_TRUE(wait_for_line("Attempting to connect user=OsUser { name: \"nobody\""));

  // The tray, about 5 seconds later, as that user, in the agent's folder.
  const auto record = tray_record(kNobody);
  ASSERT_EQ(record.size(), 4u) << ::testing::PrintToString(record) << "\n" << launch_lines();
  EXPECT_EQ(record[0], std::to_string(kNobody));
  EXPECT_EQ(record[1], harness_.bin_dir().string());
  EXPECT_EQ(record[2], "1");
  EXPECT_EQ(record[3], "--silent");
  EXPECT_TRUE(wait_for_line("attempting launch as nobody"));

  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  auto credentials = manager::platform::make_credential_store(platform_dir());
  EXPECT_EQ(manager::storage::read_last_active_user_id(*credentials), nobody_sid_);

  ASSERT_TRUE(sink_.wait_for_batches(1));
  EXPECT_THAT(uploaded(), HasSubstr(R"({"event_type":"WinEvent","event_id":4624,"logon_type":2,"target_user":")" +
                                    nobody_sid_ + R"(","total_active":1,"wants_connect":true,"wants_tray":true,)"));
  EXPECT_THAT(uploaded(), ::testing::Not(HasSubstr(R"("event_id":4624,"logon_type":3)")));
}

TEST_F(SessionProcessTest, TwoUsersSignedInAtStartDisableConnections) {
  set_sessions(R"({"sessions": [{"id": 1, "station": "Console", "user": "nobody"},)"
               R"( {"id": 2, "station": "RDP-Tcp#0", "state": 4, "user": "daemon"}]})");
  ASSERT_NO_FATAL_FAILURE(install_and_start());
  // The second push, once both tenancies exist and were asked to connect:
  // each tenancy reports its state (to the telemetry too) before it logs the
  // switch. These accounts are not signed in to the service, so a tenancy
  // whose configuration fetch was already refused is logged out, and so
  // Disconnected; one still wanting its tunnel must be Disabled. (A
  // tenancy that lets the machine's tunnel go before the first push has
  // the others told again: the lines after the last push count.)
  const auto switched_by_last_push = [&] {
    std::size_t pushes = 0;
    std::size_t switched = 0;
    for (const auto& line : harness_.log_lines()) {
      if (line.find("Active users: ") != std::string::npos) {
        ++pushes;
        switched = 0;
      } else if (line.find("Tunnel enabled: false, state: ") != std::string::npos) {
        ++switched;
      }
    }
    return pushes >= 2 && switched >= 2;
  };
  ASSERT_TRUE(tests::support::wait_until(switched_by_last_push, 20s)) << lines_with("tenancy");
  const std::regex switched(R"(Tunnel enabled: false, state: (\w+) tenancy=(\S+))");
  std::map<std::string, std::string> state_at_switch;
  for (const auto& line : harness_.log_lines()) {
    std::smatch match;
    if (std::regex_search(line, match, switched)) state_at_switch[match[2]] = match[1];
  }
  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  ASSERT_TRUE(sink_.wait_for_batches(1));
  const std::string json = uploaded();
  for (const auto& sid : {nobody_sid_, daemon_sid_}) {
    const std::string state = state_at_switch[sid];
    EXPECT_THAT(state, ::testing::AnyOf("Disabled", "Disconnected")) << sid;
    EXPECT_THAT(json,
                HasSubstr(R"({"event_type":"ConnectionState","state":")" + state + R"(","tenant":")" + sid + "\""))
        << sid;
    EXPECT_THAT(json, HasSubstr(R"({"event_type":"WinEvent","event_id":0,"logon_type":0,"target_user":")" + sid +
                                R"(","total_active":2,"wants_connect":true,"wants_tray":true,)"));
    EXPECT_THAT(json, ::testing::Not(HasSubstr(R"("state":"Connected","tenant":")" + sid)));
    EXPECT_THAT(json, ::testing::Not(HasSubstr(R"("state":"Connecting","tenant":")" + sid)));
  }
  // The last push, once both tenancies exist, again disables connections.
  EXPECT_EQ(count_lines(", enabled: false"), 2u);
}

}  // namespace
