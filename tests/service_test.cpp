// The agent's executable as the service manager and an administrator see it:
// the built `marrowgate-service` registered in its own `mg-scm serve`, with
// its base directory in the test's temporary folder. Covers the command line,
// the one status report, the control answers and the stop.

#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::clean_environment;
using tests::support::Outcome;

constexpr const char* kService = tests::support::kAgentService;
constexpr const char* kDriver = "MarrowgateFirewall";
constexpr const char* kRunningReport =
    "status type=0x10 state=4 accepts=0x01 win32=0 specific=0 checkpoint=0 wait=0\n";
constexpr const char* kShuttingDown = ": Shutting down...";

::testing::Matcher<const Outcome&> Succeeds(const std::string& out = "") {
  return AllOf(Field(&Outcome::exit_code, 0), Field(&Outcome::out, out), Field(&Outcome::err, ""));
}

::testing::Matcher<const Outcome&> FailsWith(int code) {
  return AllOf(Field(&Outcome::exit_code, 1),
               Field(&Outcome::err, StartsWith("mg-scm: error " + std::to_string(code) + ": ")));
}

std::string utc_date_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

enum class DriverState { Stopped, Running };
void PrintTo(DriverState state, std::ostream* os) { *os << (state == DriverState::Stopped ? "stopped" : "running"); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    day_at_start_ = utc_date_now();
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager());
  }

  fs::path base_dir() const { return harness_.base_dir(); }
  fs::path log_dir() const { return base_dir() / "logs"; }

  Outcome scm(const std::vector<std::string>& args) const { return harness_.manager().scm(args); }

  // Runs the agent by hand, as an administrator would, beside this manager.
  Outcome agent(const std::vector<std::string>& args) const {
    return tests::support::run(MARROWGATE_SERVICE, args, harness_.manager().environment());
  }

  void register_agent() const { harness_.register_agent(MARROWGATE_SERVICE); }

  void register_driver(DriverState state) const {
    const auto file = harness_.dir() / "firewall.sys";
    std::ofstream(file) << "driver";
    ASSERT_THAT(scm({"create", "--kernel-driver", kDriver, file.string()}), Succeeds());
    if (state == DriverState::Running) ASSERT_THAT(scm({"start", kDriver}), Succeeds());
  }

  // Starts the registered agent and waits for its report.
  void start_agent() const { harness_.start_agent(); }

  // Asks for STOP once and waits for the process to end.
  void stop_agent() const { harness_.stop_agent(); }

  bool wait_for_state(const std::string& prefix) const {
    return harness_.manager().wait_for_state(kService, prefix);
  }

  // Today's log file (the day the test began, when it ran across midnight UTC).
  fs::path log_file() const {
    const auto today = log_dir() / ("agent.log." + utc_date_now());
    if (fs::exists(today)) return today;
    return log_dir() / ("agent.log." + day_at_start_);
  }

  std::vector<std::string> log_lines() const { return harness_.log_lines(); }

  // The line of `mg-scm list` that describes `name`.
  std::string list_line(const std::string& name) const {
    const auto list = scm({"list"}).out;
    for (std::size_t at = 0; at < list.size();) {
      const auto end = list.find('\n', at);
      auto line = list.substr(at, end - at);
      if (line.starts_with(name + "\t")) return line;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return {};
  }

  tests::support::AgentHarness harness_{"mg-service", MG_SCM};
  std::string day_at_start_;
};

TEST_F(ServiceTest, ReportsRunningOnceAndAnswersControls) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto running = "state=RUNNING exit=-\n" + std::string(kRunningReport);
  EXPECT_THAT(scm({"query", kService}), Succeeds(running));

  // INTERROGATE and the service's own codes always reach the handler.
  for (const auto& [control, answer] : std::vector<std::pair<std::string, std::string>>{
           {"4", "0\n"}, {"128", "120\n"}, {"200", "120\n"}, {"255", "120\n"}, {"4", "0\n"}}) {
    EXPECT_THAT(scm({"control", kService, control}), Succeeds(answer)) << "control " << control;
  }
  // Only STOP is accepted: the manager itself refuses PAUSE.
  EXPECT_THAT(scm({"control", kService, "2"}), FailsWith(1052));

  EXPECT_THAT(scm({"query", kService}), Succeeds(running)) << "controls changed nothing";
  EXPECT_THAT(log_lines(), Not(Contains(HasSubstr(kShuttingDown))));
}

// The running service has its tenancies (real tunnels, Wi-Fi protection),
// so it serves their users' tray pipe, in the folder it was given.
TEST_F(ServiceTest, ServesTheTrayPipeForItsTenancies) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  EXPECT_TRUE(tests::support::wait_until(
      [&] { return std::filesystem::exists(harness_.dir() / "pipe" / "com.zelkorin.mg"); }));
}

TEST_F(ServiceTest, StopEndsTheProcessWithCodeZeroAfterShuttingDown) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  EXPECT_THAT(scm({"control", kService, "1"}), Succeeds("0\n"));
  ASSERT_TRUE(wait_for_state("state=STOPPED"));

  // Still the one report: the stop is learnt from the process's end.
  EXPECT_THAT(scm({"query", kService}), Succeeds("state=STOPPED exit=0\n" + std::string(kRunningReport)));
  EXPECT_THAT(log_file().filename().string(),
              AnyOf("agent.log." + utc_date_now(), "agent.log." + day_at_start_));
  EXPECT_THAT(log_lines(), Contains(AllOf(HasSubstr(" INFO "), EndsWith(kShuttingDown))));
  EXPECT_THAT(harness_.manager().log(), Contains("mg-scm: Marrowgate Service exited with code 0"));
}

TEST_F(ServiceTest, RepeatedStopsAreAllAnsweredAndStopOnce) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  std::vector<std::future<Outcome>> stops;
  for (int i = 0; i < 4; ++i) {
    stops.push_back(std::async(std::launch::async, [this] { return scm({"control", kService, "1"}); }));
  }
  // Each is answered NO_ERROR, or finds the service already gone or going.
  for (auto& stop : stops) EXPECT_THAT(stop.get(), AnyOf(Succeeds("0\n"), FailsWith(1061), FailsWith(1062)));

  ASSERT_TRUE(wait_for_state("state=STOPPED"));
  EXPECT_THAT(scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));
  int shutdowns = 0;
  for (const auto& line : log_lines()) shutdowns += line.ends_with(kShuttingDown) ? 1 : 0;
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(ServiceTest, LogsGoToAnOwnerOnlyDailyFile) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(stop_agent());

  ASSERT_TRUE(fs::exists(log_file())) << log_file();
  EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(base_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The agent reads its key and secrets from these folders: while someone else
// can write to one of them, it does not start, and writes nothing there.
TEST_F(ServiceTest, RefusesToStartOnFoldersOthersCanWriteTo) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  const auto platform_dir = base_dir() / "platform";
  const struct {
    fs::path folder;
    std::string refusal;
  } cases[] = {
      {base_dir(), "Refusing to start: The base directory '" + base_dir().string() +
                       "' (from MARROWGATE_BASE_DIR) is writable by group or others"},
      {platform_dir, "Refusing to start: The platform folder '" + platform_dir.string() +
                         "' (from MARROWGATE_BASE_DIR) is writable by group or others"},
  };
  fs::create_directories(platform_dir);
  fs::permissions(base_dir(), fs::perms::owner_all);
  fs::permissions(platform_dir, fs::perms::owner_all);
  for (const auto& c : cases) {
    fs::permissions(c.folder, fs::perms::owner_all | fs::perms::group_all);
    EXPECT_THAT(scm({"start", kService}), Succeeds());
    // The state of the earlier round reads the same: the refusal tells them apart.
    const auto refused = [&] {
      const auto log = harness_.manager().log();
      return std::find(log.begin(), log.end(), c.refusal) != log.end();
    };
    ASSERT_TRUE(tests::support::wait_until(refused)) << c.refusal;
    ASSERT_TRUE(wait_for_state("state=STOPPED exit=1")) << c.folder;
    EXPECT_FALSE(fs::exists(log_dir()));
    fs::permissions(c.folder, fs::perms::owner_all);
  }

  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  EXPECT_THAT(log_lines(), Contains(EndsWith(kShuttingDown)));
}

// Without agent.toml the agent talks to the production service and probes
// the internet; a private network holding only loopback keeps every attempt
// on this machine.
class ServiceWithoutConfigTest : public ServiceTest {
 protected:
  void SetUp() override {
    auto entered = tests::support::PrivateNetwork::enter();
    if (const auto* why = std::get_if<std::string>(&entered)) {
      GTEST_SKIP() << "needs a private network namespace: " << *why;
    }
    network_ = std::move(std::get<std::unique_ptr<tests::support::PrivateNetwork>>(entered));
    ServiceTest::SetUp();
  }

 private:
  std::unique_ptr<tests::support::PrivateNetwork> network_;
};

TEST_F(ServiceWithoutConfigTest, MissingAgentTomlGivesTheDefaults) {
  // A copy of the program in a folder of its own, so nothing lies beside it.
  ASSERT_NO_FATAL_FAILURE(harness_.install_agent(MARROWGATE_SERVICE));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(stop_agent());

  const auto lines = log_lines();
  EXPECT_THAT(lines,
              Contains(AllOf(HasSubstr(" INFO "), HasSubstr('"' + (harness_.bin_dir() / "agent.toml").string() + '"'))));
  EXPECT_THAT(lines, Contains(EndsWith(kShuttingDown)));
  // The default level is INFO.
  EXPECT_THAT(lines, Not(Contains(AnyOf(HasSubstr(" DEBUG "), HasSubstr(" TRACE ")))));
}

// --- The command line

// Arguments that name no action: nothing happens, whatever is registered.
class DoesNothing : public ServiceTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(DoesNothing, AndExitsZeroSilently) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(register_driver(DriverState::Running));
  const auto before = scm({"list"});
  ASSERT_THAT(before.out, HasSubstr(kDriver));

  EXPECT_THAT(agent(GetParam()), Succeeds());
  EXPECT_THAT(scm({"list"}), Succeeds(before.out));
}

INSTANTIATE_TEST_SUITE_P(
    OtherFirstArguments, DoesNothing,
    ::testing::Values(std::vector<std::string>{""}, std::vector<std::string>{"--Start"},
                      std::vector<std::string>{"--START"}, std::vector<std::string>{"-start"},
                      std::vector<std::string>{"--start "}, std::vector<std::string>{" --start"},
                      std::vector<std::string>{"start"}, std::vector<std::string>{"--Uninstall"},
                      std::vector<std::string>{"--UNINSTALL"}, std::vector<std::string>{"-uninstall"},
                      std::vector<std::string>{"--uninstall "}, std::vector<std::string>{"--install"},
                      std::vector<std::string>{"--help"}, std::vector<std::string>{"x", "--uninstall"},
                      std::vector<std::string>{"", "--start"}));

// Only the first argument counts.
class StartAction : public ServiceTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(StartAction, StartsTheServiceWhateverFollows) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(register_driver(DriverState::Running));
  EXPECT_THAT(agent(GetParam()), Succeeds());
  ASSERT_TRUE(wait_for_state("state=RUNNING"));
  EXPECT_THAT(scm({"query", kDriver}), Succeeds("state=RUNNING exit=-\n")) << "the driver is left alone";
}

INSTANTIATE_TEST_SUITE_P(Arguments, StartAction,
                         ::testing::Values(std::vector<std::string>{"--start"},
                                           std::vector<std::string>{"--start", "--uninstall"},
                                           std::vector<std::string>{"--start", "more", "", "arguments"}));

TEST_F(ServiceTest, StartWhenAlreadyRunningChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto before = scm({"list"});
  EXPECT_THAT(agent({"--start"}), Succeeds());
  EXPECT_THAT(scm({"list"}), Succeeds(before.out)) << "the same process";
  EXPECT_THAT(scm({"query", kService}), Succeeds("state=RUNNING exit=-\n" + std::string(kRunningReport)));
}

// Failures of the actions are swallowed: nothing printed, exit code 0.
TEST_F(ServiceTest, ActionsThatCannotBeDoneExitZeroSilently) {
  // Nothing registered: neither the agent's service nor the driver's.
  EXPECT_THAT(agent({"--start"}), Succeeds());
  EXPECT_THAT(agent({"--uninstall"}), Succeeds());
  EXPECT_THAT(scm({"list"}), Succeeds());

  // No manager at all, or nobody on its socket.
  const auto nobody = (harness_.dir() / "nobody.sock").string();
  for (const auto& environment : {clean_environment(), clean_environment().set("MG_SCM_SOCKET", nobody)}) {
    for (const auto& action : {"--start", "--uninstall"}) {
      EXPECT_THAT(tests::support::run(MARROWGATE_SERVICE, {action}, environment), Succeeds()) << action;
    }
  }
}

// The driver goes whether it was running or not (a stopped driver refuses
// the stop; the delete is still asked); the agent's own service stays.
class UninstallAction : public ServiceTest, public ::testing::WithParamInterface<DriverState> {};

TEST_P(UninstallAction, DeletesTheDriverServiceOnly) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(register_driver(GetParam()));
  const auto agent_line = list_line(kService);
  ASSERT_THAT(agent_line, StartsWith(std::string(kService) + "\tstate=RUNNING"));
  ASSERT_THAT(list_line(kDriver), Not(IsEmpty()));

  EXPECT_THAT(agent({"--uninstall"}), Succeeds());
  EXPECT_THAT(scm({"query", kDriver}), FailsWith(1060));
  EXPECT_THAT(scm({"list"}), Succeeds(agent_line + "\n"));
  EXPECT_THAT(scm({"query", kService}), Succeeds("state=RUNNING exit=-\n" + std::string(kRunningReport)));
}

INSTANTIATE_TEST_SUITE_P(DriverStates, UninstallAction,
                         ::testing::Values(DriverState::Stopped, DriverState::Running),
                         [](const auto& info) { return info.param == DriverState::Stopped ? "Stopped" : "Running"; });

// Without arguments the program is the service: started by anyone but the
// manager, the dispatcher fails at once.
TEST_F(ServiceTest, WithoutArgumentsOutsideTheManagerFails) {
  ASSERT_NO_FATAL_FAILURE(register_agent());
  const auto fails = AllOf(Field(&Outcome::exit_code, 1), Field(&Outcome::out, ""),
                           Field(&Outcome::err, AllOf(StartsWith("Error: "), HasSubstr("1063"), EndsWith("\n"))));

  // No manager at all.
  EXPECT_THAT(tests::support::run(MARROWGATE_SERVICE, {},
                                  clean_environment().set("MARROWGATE_BASE_DIR", base_dir().string())),
              fails);
  // A manager that did not start this process.
  EXPECT_THAT(agent({}), fails);

  EXPECT_THAT(scm({"query", kService}), Succeeds("state=STOPPED exit=-\n"));
  EXPECT_FALSE(fs::exists(base_dir())) << "nothing was set up";
}

}  // namespace
