// What another account, or another program, puts in the agent's way costs
// the others nothing: a tray log on a file system the account serves holds
// up neither another account's package nor the agent's stop, and neither
// does a runtime folder it serves when its screen is unlocked; a tray log of
// any size goes into a package as its tail, once; a package the storage
// service refused answers no later request; a listener that took the tunnel
// adapter's socket name before the first bring-up is sent nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "manager/src/platform/user.hpp"
#include "support/event_feed.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/zip_reader.hpp"
#include "support/fuse_server.hpp"
#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::kPatience;
using acceptance::World;
using tests::support::wait_until;

namespace fs = std::filesystem;

class AccountBoundsTest : public acceptance::AcceptanceTest {
 protected:
  std::size_t uploads() { return world().service().requests_to(fake_mg::paths::kUpload).size(); }
  bool wait_for_uploads(std::size_t n) {
    return wait_until([&] { return uploads() >= n; }, kPatience);
  }
  // Waits until the tray's requests so far were handled: its tenancy
  // answers a State after them.
  static bool handled(acceptance::Tray& tray) {
    return tray.send(ipc::msg::RequestState{}) &&
           tray.receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); })
               .has_value();
  }
};

// The account database of the test's mount namespace, with `user`'s home
// moved to `home` (nothing changes outside the namespace).
void move_home(const fs::path& scratch, const std::string& user, const fs::path& home) {
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(user + ":")) {
      // name:password:uid:gid:gecos:home:shell
      std::size_t at = 0;
      for (int field = 0; field < 5; ++field) at = line.find(':', at) + 1;
      const std::size_t end = line.find(':', at);
      line = line.substr(0, at) + home.string() + line.substr(end);
    }
    out << line << "\n";
  }
  const fs::path copy = scratch / "passwd";
  std::ofstream(copy) << out.str();
  ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
  ASSERT_EQ(::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

// Daemon's home, moved into the run's folder (in the test's mount namespace
// only), with its tray log folder, all daemon's own; gives that folder.
void make_daemons_home(const fs::path& scratch, fs::path& logs) {
  const fs::path home = scratch / "daemon-home";
  logs = home / ".local" / "state" / "Marrowgate" / "logs";
  fs::create_directories(logs);
  for (fs::path at = logs; at != home.parent_path(); at = at.parent_path()) {
    ASSERT_EQ(::chown(at.c_str(), World::kDaemonUid, World::kDaemonGid), 0) << at;
  }
  ASSERT_NO_FATAL_FAILURE(move_home(scratch, "daemon", home));
}

// An account serves its own tray log folder with a FUSE file system that
// takes every open of the log and never answers. Its package is built
// without the log (with a WARN), another account's package arrives, and the
// agent stops when told: nothing of the agent's ever waits on that server.
TEST_F(AccountBoundsTest, ATrayLogOnAFileSystemItsAccountServesHoldsUpNobody) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  fs::path logs;
  ASSERT_NO_FATAL_FAILURE(make_daemons_home(world().dir(), logs));
  auto mounted = tests::support::HangingFuse::mount(logs, "agent-tray.log", World::kDaemonUid, World::kDaemonGid);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << "cannot mount a FUSE file system: " << *why;
  const auto& fuse = *std::get<std::unique_ptr<tests::support::HangingFuse>>(mounted);

  auto theirs = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(theirs->login(world().email(), world().password()));
  ASSERT_TRUE(theirs->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(world().wait_for_log("Compiling diagnostics package"));

  auto ours = world().tray();
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->login(world().email(), world().password()));
  ASSERT_TRUE(ours->send(ipc::msg::UploadDiagnosticPackage{}));
  EXPECT_TRUE(wait_for_uploads(2)) << uploads() << " package(s) arrived; the file system took " << fuse.opens()
                                   << " open(s)";
  EXPECT_EQ(fuse.opens(), 0);
  EXPECT_GE(world().count_log("Leaving out the tray log " + (logs / "agent-tray.log").string()), 1u);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  std::cout << "the agent stopped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms after it was told; the file system took " << fuse.requests() << " request(s)\n";
}

// A Security log record of a screen unlock (a logon of type 7) of `sid`.
std::string unlock_event(const std::string& sid, const std::string& name) {
  return R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)"
         R"(<Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>4624</EventID>)"
         R"(<TimeCreated SystemTime="2026-12-14T13:00:00.0000000Z"/></System><EventData>)"
         R"(<Data Name="TargetUserSid">)" +
         sid + R"(</Data><Data Name="TargetUserName">)" + name +
         R"(</Data><Data Name="TargetDomainName">WORKGROUP</Data><Data Name="LogonType">7</Data>)"
         R"(</EventData></Event>)";
}

// Daemon, signed in at the console, serves its runtime folder /run/user/1
// (in the test's private /run) with a FUSE file system that answers nothing.
// Each screen unlock starts its tray: the launch asks that file system
// nothing, root's tray is answered after four of them, and the agent stops
// when told.
TEST_F(AccountBoundsTest, ARuntimeFolderItsAccountServesHoldsUpNeitherTrayLaunchesNorTheStop) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
  const auto sid = manager::platform::make_accounts()->uid_to_sid(World::kDaemonUid);
  if (!sid) GTEST_SKIP() << "this machine has no machine id, so its accounts have no SID";
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  const fs::path runtime = fs::path("/run/user") / std::to_string(World::kDaemonUid);
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), World::kDaemonUid, World::kDaemonGid), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  auto mounted = tests::support::HangingFuse::mount(runtime, "bus", World::kDaemonUid, World::kDaemonGid,
                                                     tests::support::HangingFuse::Answers::Nothing);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << "cannot mount a FUSE file system: " << *why;
  const auto& fuse = *std::get<std::unique_ptr<tests::support::HangingFuse>>(mounted);
  world().set_sessions(R"([{"id": 2, "station": "Console", "user": "daemon"}])");

  constexpr std::size_t kUnlocks = 4;
  for (std::size_t unlock = 1; unlock <= kUnlocks; ++unlock) {
    ASSERT_EQ(tests::support::feed_event(world().platform_dir(), "Security", unlock_event(*sid, "daemon")), "ok");
    // The launch goes to the blocking pool after this line.
    ASSERT_TRUE(wait_until([&] { return world().count_log("attempting launch as daemon") >= unlock; }, kPatience))
        << "unlock " << unlock << " started no launch";
  }
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root) << "root's tray got no State; the file system left " << fuse.unanswered()
                    << " request(s) unanswered";
  EXPECT_TRUE(root->ask<ipc::msg::AzClientId>(ipc::msg::FetchAzClientId{}));
  EXPECT_TRUE(world().wait_for_log("tray app pid")) << "no tray was started";
  EXPECT_EQ(fuse.unanswered(), 0);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  std::cout << "the agent stopped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms after it was told; the file system left " << fuse.unanswered() << " request(s) unanswered\n";
}

// Daemon's tray log is a sparse file of 4.4 GiB, which costs it no disk.
// Its package is built with the log's last bytes, its latest line among
// them, and its requests meanwhile and after are answered by that one
// package: nothing is built back to back.
TEST_F(AccountBoundsTest, AnOversizedTrayLogGoesIntoOnePackageAsItsTail) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  fs::path logs;
  ASSERT_NO_FATAL_FAILURE(make_daemons_home(world().dir(), logs));
  const fs::path log = logs / "agent-tray.log";
  const std::string latest = "the tray's latest line\n";
  constexpr std::uintmax_t kSize = (std::uintmax_t{44} << 30) / 10;
  {
    std::ofstream out(log, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kSize - latest.size()));
    out << latest;
  }
  ASSERT_EQ(fs::file_size(log), kSize);
  ASSERT_EQ(::chown(log.c_str(), World::kDaemonUid, World::kDaemonGid), 0);

  auto tray = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
    ASSERT_TRUE(handled(*tray));
  }
  ASSERT_TRUE(wait_for_uploads(1)) << world().count_log("Unable to compile diagnostics package")
                                   << " build(s) failed";
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
    ASSERT_TRUE(handled(*tray));
  }
  std::cout << world().count_log("Compiling diagnostics package...") << " package(s) built, "
            << world().count_log("Unable to compile diagnostics package") << " failed, for " << 2 * kRequests
            << " requests\n";
  EXPECT_EQ(world().count_log("Compiling diagnostics package..."), 1u);
  EXPECT_EQ(world().count_log("Unable to compile diagnostics package"), 0u);
  const auto uploaded = world().service().requests_to(fake_mg::paths::kUpload);
  ASSERT_EQ(uploaded.size(), 1u);
  const auto file = fake_mg::uploaded_file(uploaded.front());
  ASSERT_TRUE(file);
  const auto entries = fake_mg::read_zip(*file);
  ASSERT_TRUE(entries) << entries.error();
  const auto* tail = fake_mg::find_entry(*entries, "agent-tray.log");
  ASSERT_NE(tail, nullptr) << "the package holds no tray log";
  std::cout << "the package took " << tail->content.size() << " bytes of the tray log\n";
  EXPECT_TRUE(tail->content.ends_with(latest));
  EXPECT_LE(tail->content.size(), std::size_t{64} << 20);
}

// The storage service refused the package: it reached nobody, so the user's
// next request, made at once, builds and sends another. The one taken then
// answers the account's requests for a while, as before.
TEST_F(AccountBoundsTest, AFailedUploadIsFollowedByANewPackage) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  world().service().push("POST", std::string(fake_mg::paths::kUpload), fake_mg::Reply::text("storage down", 500));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(world().wait_for_log("Error sending diagnostics"));
  ASSERT_TRUE(wait_until([&] { return world().count_log("Sending diagnostic package...") == 1; }, kPatience));

  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  EXPECT_TRUE(wait_for_uploads(2)) << "the refused package answered the request";
  ASSERT_TRUE(wait_until([&] { return world().count_log("Sending diagnostic package...") == 2; }, kPatience));

  // The package just taken answers the next request.
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(handled(*tray));
  EXPECT_EQ(world().count_log("Compiling diagnostics package..."), 2u);
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(world().count_log("Error sending diagnostics"), 1u);
}

// A listener at wireguard-go's socket path: answers every "get=1" as an
// adapter would, and keeps every byte it is sent.
class ForeignListener {
 public:
  explicit ForeignListener(const fs::path& path) : path_(path) {
    fs::create_directories(path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener_, 16), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~ForeignListener() {
    stop_ = true;
    server_.join();
    ::close(listener_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::string received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      std::string request;
      char chunk[512];
      for (;;) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 500) <= 0) break;
        const ssize_t got = ::read(connection, chunk, sizeof chunk);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
        if (request.ends_with("\n\n")) {
          const std::string answer = request.starts_with("get=1") ? "listen_port=51820\nerrno=0\n\n" : "errno=0\n\n";
          (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      {
        const std::lock_guard lock(mutex_);
        received_ += request;
      }
      ::close(connection);
    }
  }

  fs::path path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread server_;
};

// The kernel's name of the agent's adapter ("Marrowgate Secure Connection"
// is no interface name): "mg" and its FNV-1a hash.
std::string adapter_interface_name() {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : std::string_view("Marrowgate Secure Connection")) {
    hash ^= c;
    hash *= 16777619u;
  }
  char name[16];
  std::snprintf(name, sizeof name, "mg%08x", hash);
  return name;
}

// A program bound the adapter's socket name before the first Connect: the
// bring-up finds no adapter there, says the name is taken, and sends that
// listener nothing, the device's private key least of all.
TEST_F(AccountBoundsTest, AListenerAtTheAdaptersNameBeforeTheFirstConnectGetsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  const ForeignListener foreign(fs::path("/run/wireguard") / (adapter_interface_name() + ".sock"));
  ASSERT_TRUE(tray->send(ipc::msg::Connect{}));
  EXPECT_TRUE(world().wait_for_log("another program holds the name")) << "no bring-up refused the name";
  EXPECT_EQ(foreign.received().size(), 0u) << "the listener got: " << foreign.received();
}

}  // namespace
