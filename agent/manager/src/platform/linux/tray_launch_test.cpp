/*
 * Runs the real launcher against fake sessions and accounts, with a shell script standing in for
 * the tray. The script records its identity, folder, arguments, home and open descriptors in a
 * file, which the test polls for and checks line by line. The failure test follows the errors back
 * instead: no matching session, a program that cannot be executed, and a process not allowed to
 * change identity. Both tests need root and a system account named nobody, since forking,
 * switching user and exec really happen.
 */
#include "manager/src/platform/tray_launch.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/async/eventually.hpp"
#include "manager/src/platform/fake/fake_accounts.hpp"
#include "manager/src/platform/fake/fake_sessions.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace manager::platform {
namespace {

using namespace std::chrono_literals;
using fake::FakeAccounts;

// The test account: nobody, an account every Debian system has.
constexpr std::uint32_t kUid = 65534;

// A stub tray that writes down who it runs as, where, and with what.
class TrayLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "launching as another user needs root";
    // The temporary directory is made 0700, so without this the launched user could not reach the
    // script; out() is opened further because that user creates files in it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(out());
    ASSERT_EQ(::chmod(out().c_str(), 0777), 0);
    const auto stub = bin() / kTrayFileName;
    // The script writes record.tmp and renames it at the end, so a reader that sees the file named
    // record finds it complete.
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "{ id -u; id -g; pwd; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"$HOME\";"
                        << " ls /proc/$$/fd | tr '\\n' ' '; echo; } > '" << out().string() << "/record.tmp'\n"
                        << "mv '" << out().string() << "/record.tmp' '" << out().string() << "/record'\n";
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    // Only session and SID come from the fakes: the launcher looks the name up in the system's
    // account database for uid, gid, groups and home.
    accounts_->add(kUid, "nobody", "HOST");
    sessions_->set({{.id = 3, .station = "Console", .state = SessionState::Active, .user = "nobody", .domain = "HOST"}});
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path out() const { return dir_.path() / "out"; }
  std::shared_ptr<TrayLauncher> launcher(std::filesystem::path program = {}) {
    return make_tray_launcher({.sessions = sessions_,
                               .accounts = accounts_,
                               .program = program.empty() ? bin() / kTrayFileName : program});
  }
  // Gives nothing when the file never appears: the result of the wait is dropped, and the failed
  // open decides.
  std::optional<std::vector<std::string>> record() {
    const auto path = out() / "record";
    (void)base::async::testing::eventually([&] { return std::filesystem::exists(path); });
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempDir dir_{"mg-tray-launch"};
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<fake::FakeSessionSource> sessions_ = std::make_shared<fake::FakeSessionSource>();
};

TEST_F(TrayLaunchTest, StartsTheTrayAsTheSessionsUserInItsFolder) {
  // A descriptor the agent holds without close-on-exec.
  const int held = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(held, 57);
  auto launched = launcher()->launch(FakeAccounts::sid_of(kUid));
  ASSERT_TRUE(launched) << launched.error().debug();
  auto lines = record();
  ASSERT_TRUE(lines);
  // One argument makes seven lines: uid, gid, folder, argument count, the argument, home and
  // descriptor list, at indexes 0 to 6.
  ASSERT_GE(lines->size(), 7u);
  EXPECT_EQ((*lines)[0], "65534");
  EXPECT_EQ((*lines)[1], "65534");
  EXPECT_EQ((*lines)[2], bin().string());
  EXPECT_EQ((*lines)[3], "1");
  EXPECT_EQ((*lines)[4], "--silent");
  EXPECT_EQ((*lines)[5], "/nonexistent") << "the account's own environment";
  // Nothing of the agent's reaches the tray.
  std::istringstream fds((*lines)[6]);
  std::vector<std::string> open;
  for (std::string fd; fds >> fd;) open.push_back(fd);
  // Whole numbers are compared, so a descriptor such as 157 would not count as 57.
  EXPECT_EQ(std::count(open.begin(), open.end(), "57"), 0) << (*lines)[6];
  ::close(held);
}

TEST_F(TrayLaunchTest, Failures) {
  // No session of that SID.
  auto unknown = launcher()->launch(FakeAccounts::sid_of(4242));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Provided SID does not have an active session");
  // Without a SID the launcher takes the first active session, so the list must be empty for this
  // to fail.
  sessions_->set({});
  auto none = launcher()->launch(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Provided SID does not have an active session");
  sessions_->set({{.id = 3, .station = "Console", .state = SessionState::Active, .user = "nobody", .domain = "HOST"}});

  // A missing program fails as the process creation would.
  auto missing = launcher(bin() / "absent")->launch(std::nullopt);
  // The fork succeeds here and only execve fails; its ENOENT comes back through the report pipe.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_hresult(0x80070002)) << missing.error().debug();

  // An agent that may not take another identity lacks the privilege: the
  // launch task stops on that code, whichever of the launch's processes
  // reports first (a hundred tries).
  const pid_t child = ::fork();
  // The identity is given up in a child, as the test process could not regain root afterwards.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
    accounts_->add(0, "root", "HOST");
    sessions_->set({{.id = 1, .state = SessionState::Active, .user = "root", .domain = "HOST"}});
    for (int i = 0; i < 100; ++i) {
      auto denied = launcher()->launch(FakeAccounts::sid_of(0));
      // Setting root's groups is the first step refused, with EPERM, which launch_error turns into
      // the missing privilege. Exit code 1 means a wrong result, 2 a failed switch of identity.
      if (denied || !denied.error().is_hresult(kPrivilegeNotHeldHresult)) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace manager::platform
