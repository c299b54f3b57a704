// What the agent refuses at start, as a local account meets it: folders that
// an unprivileged account can swap for its own on the way to the agent's
// base and pipe folders, a pipe folder that names no usable place, and a
// second agent on a base directory already in use. The agent runs as root
// under mg-scm, in a private network, against a management service that
// answers nowhere; nothing it refuses may read or delete anything by a path
// that the account controls.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/agent_harness.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::AgentHarness;
using tests::support::Environment;
using tests::support::Outcome;

constexpr uid_t kNobody = 65534;
constexpr const char* kService = tests::support::kAgentService;

class StartRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent runs as root and folders are given to nobody";
    auto entered = tests::support::PrivateNetwork::enter();
    if (const auto* why = std::get_if<std::string>(&entered)) {
      GTEST_SKIP() << "needs a private network namespace: " << *why;
    }
    network_ = std::move(std::get<std::unique_ptr<tests::support::PrivateNetwork>>(entered));
    // The unprivileged account must reach its own folders inside the test's.
    ASSERT_EQ(::chmod(harness_.dir().c_str(), 0755), 0);
  }

  // A folder of the unprivileged account, as its home is.
  static void give_to_nobody(const fs::path& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }

  // Runs `args` as the unprivileged account.
  static Outcome as_nobody(const std::vector<std::string>& args) {
    std::vector<std::string> command{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    command.insert(command.end(), args.begin(), args.end());
    return tests::support::run("/usr/bin/setpriv", command, Environment::inherited());
  }

  void start_manager(Environment environment = tests::support::clean_environment()) {
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(std::move(environment)));
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(MARROWGATE_SERVICE, ""));
  }

  // Starts the agent and waits until it has ended with exit code 1 after
  // printing `refusal`.
  void expect_refusal(const tests::support::ScmServe& manager, const std::string& refusal) const {
    ASSERT_EQ(manager.scm({"start", kService}).exit_code, 0);
    const auto refused = [&] {
      const auto log = manager.log();
      return std::find(log.begin(), log.end(), refusal) != log.end();
    };
    EXPECT_TRUE(tests::support::wait_until(refused)) << refusal << "\n" << ::testing::PrintToString(manager.log());
    EXPECT_TRUE(manager.wait_for_state(kService, "state=STOPPED exit=1"));
    // Refused before it runs: the service manager never saw it RUNNING.
    EXPECT_THAT(manager.scm({"query", kService}).out, Not(HasSubstr(" state=4 ")));
  }

  AgentHarness harness_{"mg-start-refusals", MG_SCM};

 private:
  std::unique_ptr<tests::support::PrivateNetwork> network_;
};

TEST_F(StartRefusalsTest, AFolderAnotherAccountCanChangeAboveTheBaseDirectoryIsRefusedAndNothingInItIsActedOn) {
  // The test's folder is the account's (a HOME or an XDG_STATE_HOME of its
  // own that a service started with sudo kept); the base directory in it is
  // root's own, as an earlier start made it.
  const fs::path home = harness_.dir();
  const fs::path base = harness_.base_dir();
  fs::create_directories(base / "updates");
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  // A folder only root may enter, and a record that names it: what the
  // account can put in the base directory's place.
  const fs::path victim = home / "root-only";
  fs::create_directories(victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  std::ofstream(victim / "kept") << "root's";
  std::ofstream(base / "updates" / "mgForged") << R"({"folder":")" << victim.string()
                                                 << R"(","installer_pid":0,"installer_start_time":0,)"
                                                 << R"("installer_boot_id":"","installer_deadline":0})";
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(home));
  // The account can indeed move root's folder away and put another there.
  ASSERT_EQ(as_nobody({"mv", base.string(), (home / "moved").string()}).exit_code, 0);
  ASSERT_EQ(as_nobody({"mv", (home / "moved").string(), base.string()}).exit_code, 0);

  ASSERT_NO_FATAL_FAILURE(start_manager());
  expect_refusal(harness_.manager(), "Refusing to start: The base directory '" + base.string() +
                                         "' (from MARROWGATE_BASE_DIR) cannot be trusted: '" + home.string() +
                                         "' on the way to it is not owned by root or this account");
  EXPECT_TRUE(fs::exists(victim / "kept")) << "a record in the refused folder was acted on";
  EXPECT_TRUE(fs::exists(base / "updates" / "mgForged"));
  EXPECT_FALSE(fs::exists(base / "logs"));
  EXPECT_FALSE(fs::exists(base / "key"));
  EXPECT_FALSE(fs::exists(base / "agent.db"));
}

TEST_F(StartRefusalsTest, APipeFolderInAFolderAnotherAccountCanChangeIsRefused) {
  // The pipe folder is root's, in a folder of the account: the account could
  // swap it for one where it listens for the trays' passwords.
  const fs::path home = harness_.dir() / "home";
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(home));
  const fs::path pipes = home / "pipes";
  fs::create_directories(pipes);
  ASSERT_NO_FATAL_FAILURE(start_manager(tests::support::clean_environment().set("MARROWGATE_PIPE_DIR", pipes.string())));
  expect_refusal(harness_.manager(), "Refusing to start: The pipe folder '" + pipes.string() +
                                         "' (from MARROWGATE_PIPE_DIR) cannot be trusted: '" + home.string() +
                                         "' on the way to it is not owned by root or this account");
  EXPECT_TRUE(fs::is_empty(pipes));
  EXPECT_FALSE(fs::exists(harness_.base_dir() / "logs"));
}

// Each refusal is one line, its cause (the system's error) included.
TEST_F(StartRefusalsTest, APipeFolderThatNamesNoUsablePlaceIsRefused) {
  const fs::path file = harness_.dir() / "a-file";
  std::ofstream(file) << "x";
  // A name longer than any the file system takes.
  const fs::path too_long = harness_.dir() / std::string(300, 'p');
  const struct {
    std::string value;
    std::string refusal;
  } cases[] = {
      {"rel/pipes", "Refusing to start: MARROWGATE_PIPE_DIR is not an absolute path: 'rel/pipes'"},
      {(file / "pipes").string(), "Refusing to start: The pipe folder '" + (file / "pipes").string() +
                                      "' (from MARROWGATE_PIPE_DIR) cannot be trusted: '" + file.string() +
                                      "' on the way to it is not a directory"},
      {too_long.string(), "Refusing to start: The pipe folder '" + too_long.string() +
                              "' (from MARROWGATE_PIPE_DIR) cannot be used: The filename or extension is too long. (os error 206)"},
  };
  // A manager for each value: the environment is the manager's.
  for (const auto& c : cases) {
    AgentHarness manager{"mg-start-refusals", MG_SCM};
    ASSERT_NO_FATAL_FAILURE(manager.start_manager(tests::support::clean_environment().set("MARROWGATE_PIPE_DIR", c.value)));
    ASSERT_NO_FATAL_FAILURE(manager.install_agent(MARROWGATE_SERVICE, ""));
    expect_refusal(manager.manager(), c.refusal);
  }
}

TEST_F(StartRefusalsTest, ASecondAgentOnTheSameBaseDirectoryIsRefusedWhileTheFirstRuns) {
  ASSERT_NO_FATAL_FAILURE(start_manager());
  ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  // The folders are taken before the start line is written.
  ASSERT_TRUE(tests::support::wait_until([&] { return harness_.start_lines().size() == 1; }));
  // Another service manager whose agent is given the same base directory
  // (and a pipe folder of its own, so that only the base can clash).
  tests::support::TempDir other("mg-start-refusals");
  auto second = tests::support::ScmServe::start(
      MG_SCM, other.path(),
      tests::support::clean_environment()
          .set("MARROWGATE_BASE_DIR", harness_.base_dir().string())
          .set("MARROWGATE_PIPE_DIR", (other.path() / "pipe").string()));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->scm({"create", kService, (harness_.bin_dir() / fs::path(MARROWGATE_SERVICE).filename()).string()})
                .exit_code,
            0);
  expect_refusal(*second, "Refusing to start: another agent uses " + harness_.base_dir().string());
  EXPECT_TRUE(harness_.manager().wait_for_state(kService, "state=RUNNING")) << "the first agent runs on";
  EXPECT_EQ(harness_.start_lines().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  // Once the first has ended, the folder is free again.
  ASSERT_EQ(second->scm({"start", kService}).exit_code, 0);
  EXPECT_TRUE(second->wait_for_state(kService, "state=RUNNING"));
  EXPECT_TRUE(tests::support::wait_until([&] { return harness_.start_lines().size() == 2; }));
}

}  // namespace
