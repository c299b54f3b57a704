// An upgrade pushed over the server channel, run by the built agent under
// mg-scm against the fake service: the signed installer downloaded from the
// fake service, checked against the pinned signer, the tray stopped, the
// installer run with the agent's arguments, and the acknowledgement sent
// back on the channel; an installer by another signer is refused before
// anything runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "manager/src/platform/linux/cms_signature.hpp"
#include "manager/src/platform/linux/signing_test_support.hpp"
#include "support/agent_harness.hpp"
#include "support/folder_swapper.hpp"
#include "support/fake_mg/installer.hpp"
#include "support/fake_mg/websocket.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace pt = manager::platform::testing;

const pt::TestPki& pki() {
  static const pt::TestPki made = pt::make_test_pki();
  return made;
}

std::string signed_installer(const pt::TestIdentity& who) {
  auto out = manager::platform::append_cms_signature("MSI payload", who.cert_pem, who.key_pem);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

constexpr const char* kUpgradeFrame =
    R"({"payload_id":"up1","type":"agent.config","data":{"config":{"dirty":false,"requested_version":"2.7.0",)"
    R"("pending_diagnostics":false,"log_level":"Any","pending_pbr_update":false}}})";

class UpgradeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(updates_dir());
    write_fake_msiexec();
    write_file(pins() / "signer", pt::sha256_fingerprint(pki().signer.cert_pem) + "\n");
    write_file(pins() / "anchors.pem", pki().root.cert_pem);
    ASSERT_NO_FATAL_FAILURE(start_dummy_tray());

    // The agent's own folder for its temporary work, or the one the test names.
    const auto temporary = tmpdir_.empty() ? std::pair<std::string, fs::path>{"MG_TEST_UPDATE_TEMP_DIR", updates_dir()}
                                           : std::pair<std::string, fs::path>{"TMPDIR", tmpdir_};
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(
        tests::support::clean_environment()
            .set("SSL_CERT_FILE", server_.ca_file().string())
            .set("MARROWGATE_PIPE_DIR", (harness_.dir() / "pipes").string())
            .set("MG_TEST_UPDATE_INSTALLER", (bin() / "msiexec").string())
            .set("MG_FAKE_MSIEXEC_ARGS", args_file().string())
            .set("MG_TEST_UPDATE_SIGNER_FILE", (pins() / "signer").string())
            .set("MG_TEST_UPDATE_ANCHORS_FILE", (pins() / "anchors.pem").string())
            .set(temporary.first, temporary.second.string())
            .set("MG_TEST_TRAY_PREFIX", tray_name_)));
    const std::string toml = "log_filter = \"Debug\"\n"
                             "api = \"127.0.0.1:" + std::to_string(server_.port()) + "\"\n"
                             "upgrade_url = \"127.0.0.1:" + std::to_string(server_.port()) + "\"\n"
                             "telemetry_enabled = false\n";
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(UPGRADE_TEST_AGENT, toml));
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
    ASSERT_TRUE(ws_.wait_for_type("promote", 1));
  }

  void TearDown() override {
    if (tray_ > 0 && tray_alive()) {
      ::kill(tray_, SIGKILL);
      ::waitpid(tray_, nullptr, 0);
    }
  }

  fs::path bin() const { return harness_.dir() / "fakebin"; }
  fs::path pins() const { return harness_.dir(); }
  fs::path updates_dir() const { return harness_.dir() / "updates"; }
  fs::path args_file() const { return harness_.dir() / "msiexec.args"; }

  // Writes its arguments, and the content of the installer it was given to
  // "<args>.installer"; when the test asks it to ("<args>.wait" exists),
  // then waits for "<args>.go" and writes "<args>.done", as an installer that
  // goes on after stopping the agent would.
  void write_fake_msiexec() const {
    const fs::path script = bin() / "msiexec";
    write_file(script,
               "#!/bin/sh\n"
               "cat \"$3\" > \"$MG_FAKE_MSIEXEC_ARGS.installer\"\n"
               "printf '%s\\n' \"$@\" > \"$MG_FAKE_MSIEXEC_ARGS.part\"\n"
               "mv \"$MG_FAKE_MSIEXEC_ARGS.part\" \"$MG_FAKE_MSIEXEC_ARGS\"\n"
               "[ -e \"$MG_FAKE_MSIEXEC_ARGS.wait\" ] || exit 0\n"
               "while [ ! -e \"$MG_FAKE_MSIEXEC_ARGS.go\" ]; do sleep 0.05; done\n"
               "echo installed > \"$MG_FAKE_MSIEXEC_ARGS.done\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // A process named like the tray application, under a name of this test's
  // own so that no other process on the machine is taken for it.
  void start_dummy_tray() {
    const fs::path exe = harness_.dir() / (tray_name_ + ".exe");
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string arg0 = exe.string();
    std::string arg1 = "1000";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&tray_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(tests::support::wait_until([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(tray_) + "/exe", ec) == exe;
    }));
  }

  bool tray_alive() {
    if (tray_reaped_) return false;
    int status = 0;
    tray_reaped_ = ::waitpid(tray_, &status, WNOHANG) == tray_;
    return !tray_reaped_;
  }

  // The acknowledgement the agent sent for the upgrade record.
  std::string ack() const {
    EXPECT_TRUE(ws_.wait_for_type("agent.config.ack", 1, 60s));
    const auto acks = ws_.received_of_type("agent.config.ack");
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? std::string() : acks.front();
  }

  std::vector<fs::path> attempt_dirs() const {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(updates_dir())) dirs.push_back(entry.path());
    return dirs;
  }

  // The service's TMPDIR, when a test gives one (set before SetUp).
  fs::path tmpdir_;
  fake_mg::FakeMg server_;
  fake_mg::FakeWebSocket ws_{server_};
  const std::string tray_name_ = "Marrowgate Agent " + std::to_string(std::random_device{}());
  pid_t tray_ = -1;
  bool tray_reaped_ = false;
  // Last, so that the agent ends before the service it talks to.
  tests::support::AgentHarness harness_{"mg-upgrade", MG_SCM};
};

TEST_F(UpgradeProcessTest, SignedInstallerRunsAfterTheTrayIsStoppedAndSuccessIsAcknowledged) {
  fake_mg::serve_installer(server_, signed_installer(pki().signer));
  ws_.send(kUpgradeFrame);

  EXPECT_THAT(ack(), MatchesRegex(R"(\{"payload_id":"[A-Za-z0-9]+","type":"agent\.config\.ack",)"
                                  R"("data":\{"message":"this success is fake","success":true\}\})"));
  ASSERT_EQ(server_.requests_to(fake_mg::kInstallerPath).size(), 1u);
  const auto dirs = attempt_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_file(args_file()), "/qn\n/i\n" + (dirs[0] / "Installer.msi").string() + "\n/L*V\n" +
                                        (harness_.base_dir() / "logs" / "upgrade.log").string() + "\n");
  EXPECT_FALSE(tray_alive());
  EXPECT_THAT(harness_.log_lines(),
              Contains(HasSubstr(" INFO manager::updates: Server requested version 2.7.0 which is higher than "
                                 "current (2.6.0), attempting upgrade")));
}

// The installer stops the agent to replace it; the stop must not end the
// installer half-way. The installer here goes on only once the agent has
// stopped, and then still writes its file.
TEST_F(UpgradeProcessTest, TheInstallerOutlivesTheAgentsStop) {
  write_file(args_file().string() + ".wait", "");
  fake_mg::serve_installer(server_, signed_installer(pki().signer));
  ws_.send(kUpgradeFrame);
  ASSERT_TRUE(tests::support::wait_until([&] { return fs::exists(args_file()); }, 30s));

  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  write_file(args_file().string() + ".go", "");
  const fs::path done = args_file().string() + ".done";
  ASSERT_TRUE(tests::support::wait_until([&] { return fs::exists(done); }, 30s))
      << "the installer ended with the agent";
  EXPECT_EQ(read_file(done), "installed\n");
  // Its folder stays for it.
  EXPECT_EQ(attempt_dirs().size(), 1u);
}

// The service's TMPDIR is a folder another account may write to.
class UpgradeUnderASharedTmpdirTest : public UpgradeProcessTest {
 protected:
  UpgradeUnderASharedTmpdirTest() {
    for (const fs::path& folder : {shared_.path(), theirs_.path()}) {
      EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
      EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    write_file(theirs_.path() / "Installer.msi", "another installer");
    EXPECT_EQ(::chmod((theirs_.path() / "Installer.msi").c_str(), 0644), 0);
    tmpdir_ = shared_.path();
  }

  static constexpr uid_t kNobody = 65534;
  tests::support::TempDir shared_{"mg-shared-tmp"};
  tests::support::TempDir theirs_{"mg-theirs"};
};

// That account takes every update folder made there and, once the agent
// has read (checked) the installer in it, puts a link to its own installer
// in its place: the installer that runs is still the one checked.
TEST_F(UpgradeUnderASharedTmpdirTest, AnotherAccountCannotSwapTheInstallerThatRuns) {
  auto swapper = tests::support::FolderSwapper::start(shared_.path(), "mg", theirs_.path() / "Installer.msi",
                                                      tests::support::FolderSwapper::After::Read, kNobody, kNobody);
  ASSERT_TRUE(swapper);
  const std::string installer = signed_installer(pki().signer);
  fake_mg::serve_installer(server_, installer);
  ws_.send(kUpgradeFrame);

  EXPECT_THAT(ack(), HasSubstr(R"("success":true)"));
  ASSERT_TRUE(tests::support::wait_until([&] { return fs::exists(args_file()); }, 30s));
  EXPECT_EQ(read_file(args_file().string() + ".installer"), installer)
      << "folders taken: " << swapper->folders_taken() << ", files replaced: " << swapper->files_replaced();
  EXPECT_EQ(swapper->folders_taken(), 0);
  EXPECT_TRUE(fs::is_empty(shared_.path()));
}

TEST_F(UpgradeProcessTest, InstallerOfAnotherSignerIsRefused) {
  fake_mg::serve_installer(server_, signed_installer(pki().second_signer));
  ws_.send(kUpgradeFrame);

  const std::string reason = "Installer signed by an unexpected signer: Name { common_name: Some(\\\"Other Release\\\")";
  EXPECT_THAT(ack(), AllOf(HasSubstr(R"("type":"agent.config.ack","data":{"message":")" + reason),
                           HasSubstr(R"("success":false})")));
  EXPECT_THAT(harness_.log_lines(),
              Contains(HasSubstr(" WARN manager::updates: Error processing upgrade request from server: Installer "
                                 "signed by an unexpected signer: Name { common_name: Some(\"Other Release\")")));
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_TRUE(tray_alive());
}

}  // namespace
