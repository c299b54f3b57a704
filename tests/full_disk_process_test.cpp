// The built agent on a full disk: its base folder (the database and the key
// file) on a small file system of its own, filled up while the agent runs,
// its logs on another. What the tray was told lasts: a logout stays a
// logout and switches that were not stored are not shown, through restarts
// on the full disk and after space is freed.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tests::support::Tray;

class FullDiskProcessTest : public tests::support::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture's mount namespace is the test's own: nothing outside it
    // sees these.
    std::filesystem::create_directories(harness().base_dir());
    ASSERT_EQ(::mount("tmpfs", harness().base_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
        << std::strerror(errno);
    base_mounted_ = true;
    std::filesystem::create_directories(logs());
    ASSERT_EQ(::mount("tmpfs", logs().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0) << std::strerror(errno);
    logs_mounted_ = true;
  }

  void TearDown() override {
    filling_ = {};
    if (agent_running()) harness().stop_agent();
    if (logs_mounted_) ::umount2(logs().c_str(), MNT_DETACH);
    if (base_mounted_) ::umount2(harness().base_dir().c_str(), MNT_DETACH);
  }

  // The tray's own switches. The control policy beside them is the
  // service's and may arrive after the sign-in was answered.
  static std::array<bool, 4> switches(const ipc::Settings& settings) {
    return {settings.disconnect_on_quit, settings.launch_on_login, settings.wifi_protection,
            settings.desktop_notifications};
  }

  std::filesystem::path logs() const { return harness().base_dir() / "logs"; }
  std::filesystem::path filler() const { return harness().base_dir() / "filler"; }

  // Takes every byte left in the base folder's file system, and goes on
  // taking what the agent frees (a journal of a write that was on its way)
  // until free_disk, so that no write of the agent's finds room by chance.
  void fill_disk() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto full = [fd] {
      const std::vector<char> block(4096, '\0');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
    };
    full();
    filling_ = std::jthread([fd, full](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        full();
        std::this_thread::sleep_for(1ms);
      }
      ::close(fd);
    });
  }

  void free_disk() {
    filling_ = {};
    std::filesystem::remove(filler());
  }

  // Leaves the base folder's file system without a free inode (its blocks
  // stay free), as a full inode table or an inode quota does; the limit
  // raised again frees them.
  // A file the agent had open for a moment (a journal) frees its inode
  // again: the limit is set until none is free after a while.
  void use_every_inode() const {
    for (int i = 0; i < 100; ++i) {
      struct statvfs fs {};
      ASSERT_EQ(::statvfs(harness().base_dir().c_str(), &fs), 0) << std::strerror(errno);
      if (i > 0 && fs.f_ffree == 0) return;
      // The agent may take an inode between the count and the remount, which
      // then refuses a limit below the inodes in use: count again.
      if (!try_remount_base("nr_inodes=" + std::to_string(fs.f_files - fs.f_ffree))) {
        ASSERT_EQ(errno, EINVAL) << std::strerror(errno);
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "inodes kept being freed";
  }
  void free_inodes() const { remount_base("nr_inodes=100000"); }
  bool try_remount_base(const std::string& options) const {
    return ::mount("tmpfs", harness().base_dir().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   ("size=4m," + options).c_str()) == 0;
  }
  void remount_base(const std::string& options) const {
    ASSERT_TRUE(try_remount_base(options)) << std::strerror(errno);
  }
  // The session rows the database holds, as the shell prints them.
  std::string session_rows() const {
    const auto rows = query("SELECT count(*) FROM session;\n");
    EXPECT_EQ(rows.exit_code, 0) << rows.err;
    return rows.out;
  }

  // The State of a new tray of a restarted agent.
  ipc::State state_after_restart() {
    harness().stop_agent();
    start_agent();
    auto tray = this->tray();
    EXPECT_TRUE(tray);
    if (!tray) return {};
    auto state = tray->request_state();
    EXPECT_TRUE(state) << state.error().message();
    return state.value_or(ipc::State{});
  }

 private:
  std::jthread filling_;
  bool base_mounted_ = false;
  bool logs_mounted_ = false;
};

TEST_F(FullDiskProcessTest, ALogoutOnAFullDiskStaysALogout) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray = this->tray();
  ASSERT_TRUE(tray);
  ASSERT_NO_FATAL_FAILURE(log_in(*tray));
  fill_disk();

  ASSERT_TRUE(tray->client().send({ipc::msg::Logout{}, tray->next_id()}));
  auto logged_out = tray->next<ipc::msg::Logout>({}, 30s);
  ASSERT_TRUE(logged_out) << logged_out.error().message();
  EXPECT_GE(log_count("ERROR manager::storage::db: delete_session"), 1u);
  tray.reset();

  EXPECT_FALSE(state_after_restart().identity.logged_in) << "signed in again on the full disk";
  free_disk();
  EXPECT_FALSE(state_after_restart().identity.logged_in) << "signed in again once space was freed";
  harness().stop_agent();
  const auto rows = query("SELECT count(*) FROM session;\n");
  ASSERT_EQ(rows.exit_code, 0) << rows.err;
  EXPECT_EQ(rows.out, "ok\n0\n") << "the session row outlived the logout";
}

// No free inode: the database cannot make its journal, nor the folder a
// new mark, yet the logout the tray was told of lasts.
TEST_F(FullDiskProcessTest, ALogoutWithoutAFreeInodeStaysALogout) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray = this->tray();
  ASSERT_TRUE(tray);
  ASSERT_NO_FATAL_FAILURE(log_in(*tray));
  ASSERT_NO_FATAL_FAILURE(use_every_inode());

  ASSERT_TRUE(tray->client().send({ipc::msg::Logout{}, tray->next_id()}));
  auto logged_out = tray->next<ipc::msg::Logout>({}, 30s);
  ASSERT_TRUE(logged_out) << logged_out.error().message();
  EXPECT_GE(log_count("ERROR manager::storage::db: delete_session"), 1u);
  EXPECT_EQ(log_count("The sign-out is not final"), 0u);
  tray.reset();

  EXPECT_FALSE(state_after_restart().identity.logged_in) << "signed in again without a free inode";
  ASSERT_NO_FATAL_FAILURE(free_inodes());
  EXPECT_FALSE(state_after_restart().identity.logged_in) << "signed in again once inodes were freed";
  harness().stop_agent();
  EXPECT_EQ(session_rows(), "ok\n0\n") << "the session row outlived the logout";
}

// Without a free inode and without the spare mark (a second logout while
// the file system stays so), the sign-out lasts only while the agent runs:
// the tray and the log say so, and it is made final once the file system
// takes it.
TEST_F(FullDiskProcessTest, ASignOutThatCannotBeStoredIsToldAsNotFinalUntilItIs) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray = this->tray();
  ASSERT_TRUE(tray);
  ASSERT_NO_FATAL_FAILURE(log_in(*tray));
  std::filesystem::remove(harness().base_dir() / "logout-due-spare");
  ASSERT_NO_FATAL_FAILURE(use_every_inode());

  ASSERT_TRUE(tray->client().send({ipc::msg::Logout{}, tray->next_id()}));
  auto logged_out = tray->next<ipc::msg::Logout>({}, 30s);
  ASSERT_TRUE(logged_out) << logged_out.error().message();
  auto notice = tray->next<ipc::msg::LoginResult>({}, 30s);
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_THAT(notice->value.error.value_or(""), ::testing::HasSubstr("signed in again"));
  EXPECT_EQ(log_count("The sign-out is not final"), 1u);

  ASSERT_NO_FATAL_FAILURE(free_inodes());
  // Nothing the tray does is needed for the deletion to be made.
  const auto deleted = [&] { return log_count("whose logout was due") >= 1; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!deleted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(deleted()) << "the due deletion was not made once the file system took it";
  tray.reset();
  EXPECT_FALSE(state_after_restart().identity.logged_in) << "signed in again after the file system took the logout";
  harness().stop_agent();
  EXPECT_EQ(session_rows(), "ok\n0\n") << "the session row outlived the logout";
}

TEST_F(FullDiskProcessTest, SettingsThatCouldNotBeStoredAreNotShown) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray = this->tray();
  ASSERT_TRUE(tray);
  ASSERT_NO_FATAL_FAILURE(log_in(*tray));
  auto before = tray->request_state();
  ASSERT_TRUE(before) << before.error().message();
  fill_disk();

  ipc::Settings wanted = before->settings;
  wanted.launch_on_login = !wanted.launch_on_login;
  wanted.desktop_notifications = !wanted.desktop_notifications;
  ASSERT_TRUE(tray->client().send({ipc::msg::Settings{wanted}, tray->next_id()}));
  const auto failed = [&] { return log_count("ERROR manager::storage::db: save_settings") >= 1; };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(failed()) << "the settings were stored on a full disk";
  auto shown = tray->request_state();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(switches(shown->settings), switches(before->settings)) << "switches that were not stored are shown";
  tray.reset();

  free_disk();
  EXPECT_EQ(switches(state_after_restart().settings), switches(shown->settings));
}

}  // namespace
