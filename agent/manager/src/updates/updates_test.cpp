/*
 * Runs the updater against a fake management service, with a shell script in place of msiexec and
 * a renamed copy of /bin/sleep as the tray application, so that downloads, signature checks,
 * process kills and folder removals really happen. Time limits and the cleanup delay run on a
 * manual clock: a test waits until something sleeps on it and then advances it. The fixture builds
 * the Updater at the first call of `updater()`, so settings must be changed before that call or
 * after a reset. Outcomes are read from the acknowledgements, the captured log, the script's
 * argument file and the folders left in "tmp".
 */
#include "manager/src/updates/updates.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/linux/cms_signature.hpp"
#include "manager/src/platform/linux/pidfd_process_control.hpp"
#include "manager/src/platform/linux/proc_processes.hpp"
#include "manager/src/platform/linux/signing_test_support.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/installer.hpp"

// POSIX leaves this declaration to the program; the dummy tray is spawned with the test's own
// environment.
extern char** environ;

namespace manager::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(InstallerFileNameTest, LastPathSegmentOrFallback) {
  // The query and the fragment are cut before the last segment is taken, so
  // "Agent-2.7.msi?sig=abc#x" gives "Agent-2.7.msi". Percent escapes are not decoded: "a%2F..%2Fb"
  // stays one harmless-looking segment with no real slash in it, while a bare ".." is no plain
  // file name and falls back.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://dl.example/windows/Installer.msi", "Installer.msi"},
      {"https://dl.example/windows/Agent-2.7.msi?sig=abc#x", "Agent-2.7.msi"},
      {"https://dl.example/windows/", "installer.bin"},
      {"https://dl.example", "installer.bin"},
      {"https://dl.example/a/..", "installer.bin"},
      {"https://dl.example/a%2F..%2Fb", "a%2F..%2Fb"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(installer_file_name(url), name) << url;
}

// ---- the tray ----

struct ListedProcesses final : platform::ProcessList {
  std::vector<platform::ProcessInfo> listed;
  base::Result<std::vector<platform::ProcessInfo>, platform::OsError> snapshot() const override { return listed; }
};

struct RecordingControl final : platform::ProcessControl {
  // Mutable because `terminate` is const in the interface and still has to record the pid.
  mutable std::vector<std::uint32_t> terminated;
  base::Result<void, platform::OsError> terminate(std::uint32_t pid, const std::string&) const override {
    terminated.push_back(pid);
    return {};
  }
};

TEST(KillTrayTest, KillsExactlyOneTrayByExecutableNamePrefix) {
  ListedProcesses processes;
  processes.listed = {{1, "/usr/sbin/init"},
                      {7, "/opt/Marrowgate Agen"},  // too short
                      {8, "/opt/marrowgate agent.exe"},  // case matters
                      {10, "/opt/mg/Marrowgate Agent.exe"},
                      {11, "/opt/mg/Marrowgate Agent.exe"}};
  RecordingControl control;
  ASSERT_TRUE(kill_tray_app(processes, control, "Marrowgate Agent"));
  // Pids 10 and 11 both match; the first in the list's order is ended and the second is left
  // alone.
  EXPECT_EQ(control.terminated, std::vector<std::uint32_t>{10});

  // Keeps pids 1, 7 and 8, none of which matches: a name one letter short and one in lower case do
  // not count.
  processes.listed.resize(3);
  auto none = kill_tray_app(processes, control, "Marrowgate Agent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Unable to find tray process");
}

// ---- the whole record, against the fake service ----

const platform::testing::TestPki& pki() {
  // One set for the whole test process: the trusted root, the pinned fingerprint and the
  // signatures made in different helpers must all come from the same keys.
  static const platform::testing::TestPki made = platform::testing::make_test_pki();
  return made;
}

std::string signed_installer(const platform::testing::TestIdentity& who, std::string content = "MSI payload") {
  auto out = platform::append_cms_signature(content, who.cert_pem, who.key_pem);
  // Throws because gtest's ASSERT macros need a function that returns void.
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

// A file that cannot be opened gives an empty string, so a comparison with the expected text fails
// instead of the read throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the processes this test started: another test's dummy tray must not
// be taken for ours.
struct OwnProcesses final : platform::ProcessList {
  std::set<std::uint32_t> own;
  base::Result<std::vector<platform::ProcessInfo>, platform::OsError> snapshot() const override {
    auto all = platform::ProcProcessList().snapshot();
    if (!all) return all;
    // Filters a real snapshot, so the executable paths are still those the system reports. With
    // `own` empty, no process is left.
    std::erase_if(*all, [this](const platform::ProcessInfo& p) { return !own.contains(p.pid); });
    return all;
  }
};

// The acknowledgements the updater sent.
class AckRecorder {
 public:
  // The sender refers to this recorder, which must outlive every use of it. Payloads other than
  // acknowledgements are dropped but still reported as sent.
  SendPayload sender() {
    return [this](data_model::MgPayload payload) -> base::async::Awaitable<base::Result<void>> {
      std::lock_guard lock(mutex_);
      if (auto* ack = std::get_if<data_model::mg_payload::AgentConfigAck>(&payload)) acks_.push_back(*ack);
      changed_.notify_all();
      co_return base::Result<void>{};
    };
  }
  // Blocks the test's thread until `n` acknowledgements came (10 s at most).
  std::vector<data_model::mg_payload::AgentConfigAck> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On a timeout this returns what has come so far, so callers check the size themselves. The
    // list holds all acknowledgements since the recorder was made: a test that loops over cases
    // waits for `before + 1`, not for 1.
    changed_.wait_for(lock, 10s, [&] { return acks_.size() >= n; });
    return acks_;
  }
  // Enough after `handle`, which returns once the record is dealt with and its acknowledgement
  // sent.
  std::vector<data_model::mg_payload::AgentConfigAck> now() {
    std::lock_guard lock(mutex_);
    return acks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<data_model::mg_payload::AgentConfigAck> acks_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // mkdtemp overwrites the X's in place, hence a writable string of its own and not a literal.
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    // "base" plays the agent's own folder. The records folder "base/updates" is not made here; the
    // updater starts without one.
    fs::create_directories(root_ / "base" / "logs");
    // The script takes its orders from environment variables, which belong to the whole process
    // and outlast a test. The lines after this one therefore also clear an exit code or a hang
    // that an earlier test asked for.
    write_fake_msiexec();
    ::setenv("MG_FAKE_MSIEXEC_ARGS", args_file().c_str(), 1);
    ::unsetenv("MG_FAKE_MSIEXEC_EXIT");
    ::unsetenv("MG_FAKE_MSIEXEC_HANG");

    config_ = std::make_shared<RuntimeConfig>(default_runtime_config());
    // Host and port without a scheme, pointing the download at the fake service.
    config_->upgrade_url = "127.0.0.1:" + std::to_string(server_.port());
    settings_.signer_sha256 = platform::testing::sha256_fingerprint(pki().signer.cert_pem);
    settings_.download_ca_file = server_.ca_file();
    settings_.temp_dir = root_ / "tmp";
    settings_.records_dir = root_ / "base" / "updates";
    settings_.upgrade_log = root_ / "base" / "logs" / "upgrade.log";
    settings_.installer_program = (root_ / "bin" / "msiexec").string();
    tray_ = start_dummy_tray();
  }

  ~UpdaterTest() override {
    // Goes first, so that the updater's tasks are aborted before the tray and the folders they
    // work on disappear.
    updater_.reset();
    // Once `tray_alive` has reaped the tray, its pid may belong to another process and must not be
    // signalled.
    if (!tray_reaped_) {
      ::kill(tray_, SIGKILL);
      ::waitpid(tray_, nullptr, 0);
    }
    // An aborted folder removal may still be deleting its folder.
    std::error_code ec;
    // The comma expression deletes and then tests `ec`, so the loop ends at the first deletion
    // without an error and gives up after three.
    for (int i = 0; i < 3 && (fs::remove_all(root_, ec), ec); ++i) ec.clear();
  }

  // Its presence is the tests' sign that the installer ran, and its absence that it did not.
  fs::path args_file() const { return root_ / "msiexec.args"; }

  void write_fake_msiexec() {
    const fs::path script = root_ / "bin" / "msiexec";
    // The arguments go to a ".part" file, one per line, and are renamed into place after the pid
    // is written. Whoever sees the argument file therefore finds it complete and the ".pid" file
    // beside it. For a hang, `exec` makes sleep take over the shell's process, so the recorded pid
    // stays the one to signal.
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$MG_FAKE_MSIEXEC_ARGS.part\"\n"
                             "echo $$ > \"$MG_FAKE_MSIEXEC_ARGS.pid\"\n"
                             "mv \"$MG_FAKE_MSIEXEC_ARGS.part\" \"$MG_FAKE_MSIEXEC_ARGS\"\n"
                             "[ -n \"$MG_FAKE_MSIEXEC_HANG\" ] && exec sleep 1000\n"
                             "exit ${MG_FAKE_MSIEXEC_EXIT:-0}\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // A process whose executable is named like the tray application.
  pid_t start_dummy_tray() {
    // A copied binary and not a script: /proc/<pid>/exe of a script would name its interpreter,
    // and the tray is found by its executable's name. "Marrowgate Agent.exe" starts with the
    // default tray prefix.
    const fs::path exe = root_ / "Marrowgate Agent.exe";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string arg0 = exe.string();
    std::string arg1 = "1000";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number directly; 0 is success.
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    // Listed as the tray once the exec has happened.
    (void)base::async::testing::eventually([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe;
    });
    return pid;
  }

  bool tray_alive() {
    if (tray_reaped_) return false;
    int status = 0;
    // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended. A mere
    // kill(pid, 0) would still succeed on an ended child that nobody has reaped. Asking also reaps
    // it, which is why the result is remembered for later calls and the destructor.
    tray_reaped_ = ::waitpid(tray_, &status, WNOHANG) == tray_;
    return !tray_reaped_;
  }

  // Each upgrade attempt has one folder directly under "tmp", so the size of this list is the
  // number of attempts not cleaned up yet.
  std::vector<fs::path> update_dirs() const {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) dirs.push_back(entry.path());
    return dirs;
  }

  void serve(std::string body, int status = 200) {
    fake_mg::serve_installer(server_, std::move(body), status);
  }

  // The argument, `settings_` and `with_verifier_` count only in the call that builds the updater;
  // later calls return the existing one unchanged. The runtime configuration is different: it is
  // shared by pointer, so a change to `*config_` reaches an updater already built.
  Updater& updater(bool with_tenancy = true) {
    if (!updater_) {
      auto own = std::make_shared<OwnProcesses>();
      // The dummy tray is the sole candidate, so a real or foreign process of that name cannot be
      // ended by a test.
      own->own = {static_cast<std::uint32_t>(tray_)};
      UpdaterDeps deps{
          .clock = clock_,
          .runtime_config = config_,
          .first_tenancy = [this, with_tenancy]() -> base::async::Awaitable<std::optional<AgentConfigTarget>> {
            if (!with_tenancy) co_return std::nullopt;
            AgentConfigTarget target;
            target.request_diagnostics = [this]() -> base::async::Awaitable<void> {
              ++diagnostics_;
              // Without a co_return the body would be no coroutine but a plain function that lacks
              // its return value.
              co_return;
            };
            target.invalidate_pbrs = [this]() -> base::async::Awaitable<void> {
              ++pbr_updates_;
              co_return;
            };
            co_return target;
          },
          .processes = own,
          .process_control = std::make_shared<platform::PidfdProcessControl>()};
      // Left null, the verifier stands for trust anchors that could not be read.
      if (with_verifier_) {
        // Trusts the test root alone, so an installer signed under the foreign root does not
        // verify.
        auto verifier = platform::CmsSignatureVerifier::from_pem(pki().root.cert_pem);
        deps.verifier = std::make_shared<platform::CmsSignatureVerifier>(std::move(*verifier));
      }
      // Construction also works through the records that an earlier updater left in the records
      // folder. The leftover tests call `updater()` for that effect alone.
      updater_ = std::make_unique<Updater>(runtime_.executor(), settings_, std::move(deps));
    }
    return *updater_;
  }

  void handle(AgentConfig config) {
    // Blocks the test's thread until the whole record is handled, upgrade included. A test that
    // has to move the clock meanwhile uses `start`; here it would wait for a limit that cannot run
    // out.
    runtime_.block_on(updater().handle_agent_config(std::move(config), acks_.sender()));
  }

  // Serves a signed installer and has the updater upgrade to it; gives the
  // first acknowledgement.
  data_model::mg_payload::AgentConfigAck upgrade_with_signed_installer() {
    serve(signed_installer(pki().signer));
    // Four parts are accepted, but the fourth is not shown: the log line expected for this request
    // says 2.7.1.
    handle(upgrade_to("2.7.1.40"));
    auto acks = acks_.wait(1);
    EXPECT_EQ(acks.size(), 1u);
    // An empty acknowledgement stands in when none came, because this function must return a
    // value; the EXPECT above has already failed the test.
    return acks.empty() ? data_model::mg_payload::AgentConfigAck{} : acks[0];
  }

  // Handles the record in a task, while the test moves the clock.
  base::async::Task<void> start(AgentConfig config) {
    return base::async::spawn(runtime_.executor(), "agent config",
                              updater().handle_agent_config(std::move(config), acks_.sender()));
  }

  static AgentConfig upgrade_to(std::string version) {
    AgentConfig config;
    config.requested_version = std::move(version);
    return config;
  }

  // Waits until the fake installer has written its arguments (10 s at most).
  bool installer_started() const {
    return base::async::testing::eventually([this] { return fs::exists(args_file()); });
  }

  // Members are destroyed in reverse order, so the capture, declared first, still takes what the
  // others log on their way out.
  base::log::LogCapture log_;
  // Outlives the runtime: tasks still sleeping on it are destroyed with it.
  base::async::ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  fake_mg::FakeMg server_;
  fs::path root_;
  std::shared_ptr<RuntimeConfig> config_;
  UpdateSettings settings_;
  bool with_verifier_ = true;
  pid_t tray_ = -1;
  bool tray_reaped_ = false;
  AckRecorder acks_;
  // Atomic because the requests may run on a runtime thread while the test's thread reads the
  // counts.
  std::atomic<int> diagnostics_{0};
  std::atomic<int> pbr_updates_{0};
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, SignedInstallerIsRunAfterTheTrayIsStoppedAndItsFolderGoesLater) {
  const auto ack = upgrade_with_signed_installer();
  EXPECT_TRUE(ack.success) << ack.message;
  EXPECT_EQ(ack.message, "this success is fake");

  const auto dirs = update_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  // The folder's name is "mg" and six more characters, eight in all.
  EXPECT_EQ(dirs[0].filename().string().substr(0, 2), "mg");
  EXPECT_EQ(dirs[0].filename().string().size(), 8u);
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path installer = dirs[0] / "Installer.msi";
  // One argument per line: quiet mode, the installer to run, then the verbose log and its path.
  EXPECT_EQ(read_file(args_file()), "/qn\n/i\n" + installer.string() + "\n/L*V\n" +
                                        (root_ / "base" / "logs" / "upgrade.log").string() + "\n");
  // The folder is 0700 and the file 0600, so no other user can exchange the installer between its
  // check and its run.
  EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(tray_alive());
  EXPECT_TRUE(log_.contains(" INFO manager::updates: Server requested version 2.7.1 which is higher than current "
                            "(2.6.0), attempting upgrade"));
  EXPECT_TRUE(log_.contains("Installer signature verified: Name { common_name: Some(\"Marrowgate Release\"), "
                            "organization: Some(\"Marrowgate Inc\"), organization_unit: None, country: Some(\"US\") }"));

  // The removal starts in the background, after the acknowledgement. The clock may move only once
  // it sleeps: a delay begun after the 599 s step would end at 1199 s and not at 600 s.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(599s);
  EXPECT_EQ(update_dirs().size(), 1u);
  // 599 s + 1 s reaches the delay of 600 s exactly. The deletion then happens on another thread,
  // hence the polling.
  clock_.advance(1s);
  EXPECT_TRUE(base::async::testing::eventually([&] { return update_dirs().empty(); }));
}

// The agent's stop (which the installer causes when it replaces the agent)
// ends the removal still waiting and leaves its folder to the installer.
TEST_F(UpdaterTest, StopEndsAWaitingFolderRemovalAndLeavesTheFolder) {
  const auto ack = upgrade_with_signed_installer();
  ASSERT_TRUE(ack.success) << ack.message;
  ASSERT_EQ(update_dirs().size(), 1u);
  // The removal has to be waiting already, or the stop would have nothing to end.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));

  // The deadline is on the manual clock, which stands still here, so it cannot pass during the
  // stop.
  runtime_.block_on(updater().stop(clock_.now() + 10s));
  EXPECT_EQ(updater().running(), 0u);
  // The removal's own task is aborted as its parent unwinds, not awaited:
  // its timer leaves the clock once that abort has reached it.
  EXPECT_TRUE(base::async::testing::eventually([&] { return clock_.sleepers() == 0u; }));
  // The whole delay goes by: a removal that had survived the stop would delete the folder now.
  clock_.advance(600s);
  EXPECT_EQ(update_dirs().size(), 1u);
  // A second stop has nothing left to do.
  runtime_.block_on(updater().stop(clock_.now()));
}

TEST_F(UpdaterTest, RedirectedDownloadIsSavedUnderItsFinalName) {
  fake_mg::Reply moved = fake_mg::Reply::empty(302);
  // A relative target, resolved against the address of the first request.
  moved.headers = {{"Location", "/files/Agent-2.7.0.msi"}};
  server_.on("GET", std::string(fake_mg::kInstallerPath), moved);
  fake_mg::serve_installer(server_, signed_installer(pki().signer), 200, "/files/Agent-2.7.0.msi");
  handle(upgrade_to("2.7.0"));
  auto acks = acks_.wait(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].success) << acks[0].message;
  const auto dirs = update_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  // The name comes from the address the redirect led to, not from the one first requested, and the
  // installer is started with it.
  EXPECT_NE(read_file(args_file()).find((dirs[0] / "Agent-2.7.0.msi").string()), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(dirs[0])->path().filename(), "Agent-2.7.0.msi");
}

TEST_F(UpdaterTest, RefusedInstallersAreNeverRun) {
  std::string tampered = signed_installer(pki().signer);
  // Turns the "I" of "MSI" (0x49) into "H" (0x48). Length and signature block stay intact, so this
  // case fails on the content and not for lack of a signature.
  tampered[2] ^= 0x01;
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  // The second signer passes the trust anchors and fails on the pinned fingerprint; the foreign
  // one already fails on the anchors. Both checks are needed, and the different reasons show which
  // one refused.
  const Case cases[] = {
      {"unsigned", "MSI payload without a signature", "Unable to read signature Unsigned"},
      {"wrong signer", signed_installer(pki().second_signer),
       "Installer signed by an unexpected signer: Name { common_name: Some(\"Other Release\")"},
      {"foreign root", signed_installer(pki().foreign_signer), "Unable to read signature IoError("},
      {"tampered", tampered, "Unable to read signature IoError("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "foreign root" and "tampered" expect the same text, so a line from one must not satisfy the
    // other.
    log_.clear();
    serve(c.body);
    const std::size_t before = acks_.now().size();
    handle(upgrade_to("2.7.0"));
    auto acks = acks_.wait(before + 1);
    ASSERT_EQ(acks.size(), before + 1);
    EXPECT_FALSE(acks.back().success);
    EXPECT_NE(acks.back().message.find(c.reason), std::string::npos) << acks.back().message;
    EXPECT_TRUE(log_.contains(" WARN manager::updates: Error processing upgrade request from server: " + c.reason));
    EXPECT_FALSE(fs::exists(args_file()));
    // The signature is checked before the tray is stopped, so a refused installer costs the user
    // nothing. Its folder goes at once, with no step of the clock.
    EXPECT_TRUE(tray_alive());
    EXPECT_TRUE(update_dirs().empty());
  }
}

TEST_F(UpdaterTest, FailedDownloadsAndInstallsAreReported) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
    bool installer_ran;
  };
  const Case cases[] = {
      {"not found", [&] { serve(signed_installer(pki().signer), 404); }, "answered status 404", false},
      {"too large",
       [&] {
         // The payload alone has 11 bytes; the appended signature takes the body past 16.
         settings_.max_installer_size = 16;
         serve(signed_installer(pki().signer));
       },
       "answer body too large", false},
      {"installer fails",
       [&] {
         serve(signed_installer(pki().signer));
         ::setenv("MG_FAKE_MSIEXEC_EXIT", "67", 1);
       },
       "msiexec failed with exit code: 67", true},
      // Whatever the service's PATH holds, a bare name is not looked up.
      {"bare name on PATH",
       [&] {
         serve(signed_installer(pki().signer));
         settings_.installer_program = "msiexec";
         // With the fake's folder first on PATH, a lookup by name would find the script and run
         // it, and the case would fail.
         const std::string path = (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
         ::setenv("PATH", path.c_str(), 1);
       },
       "msiexec failed to start", false},
  };
  // The cases change `settings_`, so each begins from this copy.
  const UpdateSettings original = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old updater holds its own settings. Dropping it makes `handle` build a new one, after
    // `arrange` has made its changes.
    updater_.reset();
    settings_ = original;
    // The case where the installer fails leaves this file behind, which would look like a run in
    // the next case.
    fs::remove(args_file());
    c.arrange();
    const std::size_t before = acks_.now().size();
    handle(upgrade_to("3.0.0"));
    auto acks = acks_.wait(before + 1);
    ASSERT_EQ(acks.size(), before + 1);
    EXPECT_FALSE(acks.back().success);
    EXPECT_NE(acks.back().message.find(c.reason), std::string::npos) << acks.back().message;
    EXPECT_TRUE(log_.contains(" WARN manager::updates: Error processing upgrade request from server: "));
    EXPECT_EQ(fs::exists(args_file()), c.installer_ran);
    // An installer that ran keeps its folder for the cleanup delay even when it failed. In the
    // other cases the folder must go without the clock moving.
    if (c.installer_ran) {
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(600s);
    }
    EXPECT_TRUE(base::async::testing::eventually([&] { return update_dirs().empty(); }));
  }
}

TEST_F(UpdaterTest, SilentServerAndHangingInstallerRunOutOfTime) {
  server_.on("GET", std::string(fake_mg::kInstallerPath), fake_mg::Reply::hang());
  auto download = start(upgrade_to("3.0.0"));
  // Moving the clock before the download's limit is set would leave the full 600 s still to wait,
  // and the test would stall.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(settings_.download_timeout);
  auto acks = acks_.wait(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_NE(acks[0].message.find("timed out after 600 s"), std::string::npos) << acks[0].message;
  // True means that the task came to its own end; an aborted one gives false, as the tests of an
  // interrupted install expect.
  EXPECT_TRUE(runtime_.block_on(download.join()));
  EXPECT_TRUE(update_dirs().empty());

  // The same updater takes the next upgrade, so a download that timed out does not keep its place.
  serve(signed_installer(pki().signer));
  ::setenv("MG_FAKE_MSIEXEC_HANG", "1", 1);
  auto install = start(upgrade_to("3.0.0"));
  // The script must be running before the clock moves, or the step could hit the download's limit
  // instead of the installer's.
  ASSERT_TRUE(installer_started());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(settings_.installer_timeout);
  acks = acks_.wait(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_FALSE(acks[1].success);
  EXPECT_EQ(acks[1].message, "msiexec did not finish within 1800 s and was stopped");
  EXPECT_TRUE(runtime_.block_on(install.join()));
}

TEST_F(UpdaterTest, RecordWithoutUpgradeIsAppliedAndAcknowledged) {
  // The same version as the running one: it is ignored like a lower one, with the same log text,
  // and counts as success.
  AgentConfig config = upgrade_to("2.6.0");
  config.pending_diagnostics = true;
  config.pending_pbr_update = true;
  config.log_level = data_model::LogLevel::Debug;
  handle(config);
  auto acks = acks_.now();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].success);
  EXPECT_EQ(diagnostics_.load(), 1);
  EXPECT_EQ(pbr_updates_.load(), 1);
  EXPECT_TRUE(log_.contains(" INFO manager::updates: Server published agent config: AgentConfig { dirty: false, "
                            "requested_version: \"2.6.0\", pending_diagnostics: true, log_level: Debug, "
                            "pending_pbr_update: true }"));
  EXPECT_TRUE(log_.contains("Server requested 2.6.0 which is lower than current (2.6.0), ignoring"));

  // A pre-release of the current version is no upgrade either and is acknowledged as success.
  // "2.7" has too few parts to be read as a version, which makes the acknowledgement a failure.
  handle(upgrade_to("2.6.0-rc.1"));
  handle(upgrade_to("2.7"));
  acks = acks_.now();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_TRUE(acks[1].success);
  EXPECT_FALSE(acks[2].success);
  EXPECT_EQ(acks[2].message, "Unable to parse requested version: '2.7'");
  EXPECT_TRUE(log_.contains(
      " WARN manager::updates: Error processing upgrade request from server: Unable to parse requested version: '2.7'"));
  EXPECT_EQ(server_.requests_to(fake_mg::kInstallerPath).size(), 0u);
}

TEST_F(UpdaterTest, FailedLogLevelAndUnsentAckAreReported) {
  config_->log_reload_handle = base::log::LogReloadHandle();  // no logging behind it
  AgentConfig config;
  config.log_level = data_model::LogLevel::Info;
  config.pending_diagnostics = true;
  handle(config);
  auto acks = acks_.now();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(acks[0].success);
  EXPECT_EQ(acks[0].message, "Error applying log level Info: subscriber no longer exists");
  EXPECT_TRUE(log_.contains(" WARN manager::updates: Error applying log level Info: subscriber no longer exists"));
  // The failed log level does not stop the rest of the record: diagnostics are still requested,
  // and the failure shows in the acknowledgement.
  EXPECT_EQ(diagnostics_.load(), 1);

  // `handle_agent_config` returns nothing to its caller, so a failed send can show only in the
  // log.
  SendPayload unconnected = [](data_model::MgPayload) -> base::async::Awaitable<base::Result<void>> {
    co_return std::unexpected(base::Error("Not connected!"));
  };
  runtime_.block_on(updater().handle_agent_config(AgentConfig{}, unconnected));
  EXPECT_TRUE(log_.contains(" WARN manager::updates: Error acking config Not connected!"));
}

TEST_F(UpdaterTest, NoTenancyMeansNoActionAndNoAcknowledgement) {
  // Must come before `handle`, which would otherwise build an updater that has a tenancy.
  updater(false);
  // A version that would start an upgrade, so the absence of a download shows that the tenancy is
  // checked first.
  AgentConfig config = upgrade_to("9.0.0");
  config.log_level = data_model::LogLevel::Debug;
  handle(config);
  EXPECT_TRUE(acks_.now().empty());
  EXPECT_TRUE(log_.contains(" WARN manager::updates: Agent config ignored because no tenancies exist"));
  EXPECT_EQ(server_.requests_to(fake_mg::kInstallerPath).size(), 0u);
}

// A build that pins no signer (or whose anchors did not read) accepts no
// installer: the refusal comes before the download, not after it.
TEST_F(UpdaterTest, WithoutAPinnedSignerNothingIsDownloadedOrInstalled) {
  struct Case {
    std::string name;
    std::string signer;
    bool verifier;
  };
  const std::string pinned = settings_.signer_sha256;
  // ": :" holds no hex digit and so pins nothing; it must be refused like an empty fingerprint and
  // not be compared with anything.
  const Case cases[] = {{"no fingerprint", "", true}, {"only separators", ": :", true}, {"no anchors", pinned, false}};
  // The installer on offer is correctly signed, so the missing pin or verifier is the one reason
  // left to refuse it.
  serve(signed_installer(pki().signer));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.reset();
    log_.clear();
    settings_.signer_sha256 = c.signer;
    with_verifier_ = c.verifier;
    const std::size_t before = acks_.now().size();
    handle(upgrade_to("3.0.0"));
    auto acks = acks_.wait(before + 1);
    ASSERT_EQ(acks.size(), before + 1);
    EXPECT_FALSE(acks.back().success);
    EXPECT_EQ(acks.back().message, "No pinned installer signer is configured");
    EXPECT_TRUE(log_.contains(
        " WARN manager::updates: Error processing upgrade request from server: No pinned installer signer is configured"));
    EXPECT_EQ(server_.requests_to(fake_mg::kInstallerPath).size(), 0u);
    EXPECT_TRUE(update_dirs().empty());
    EXPECT_FALSE(fs::exists(args_file()));
    EXPECT_TRUE(tray_alive());
  }
}

// The installer stops the agent to replace it: the agent's stop (here the
// upgrade's task aborted) leaves it running in a session of its own, with
// its folder in place.
TEST_F(UpdaterTest, AnInstallerOutlivesTheUpdaterThatStartedIt) {
  serve(signed_installer(pki().signer));
  ::setenv("MG_FAKE_MSIEXEC_HANG", "1", 1);
  auto install = start(upgrade_to("3.0.0"));
  ASSERT_TRUE(installer_started());
  // The shell's own pid, which sleep has kept; the file is complete because it was written before
  // the argument file appeared.
  const pid_t installer = std::stoi(read_file(args_file().string() + ".pid"));
  install.abort();
  EXPECT_FALSE(runtime_.block_on(install.join()));

  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(installer, 0), 0) << "the installer was ended with the agent's upgrade";
  // The installer leads its own session and process group, so a signal sent to the agent's group
  // does not reach it.
  EXPECT_EQ(::getsid(installer), installer);
  EXPECT_EQ(::getpgid(installer), installer);
  EXPECT_EQ(update_dirs().size(), 1u);
  ::kill(installer, SIGKILL);
  // Reaped by the thread that the abandoned run left behind.
  EXPECT_TRUE(base::async::testing::eventually([&] { return ::kill(installer, 0) != 0; }));
}

// The agent stops while its installer hangs: the wait that held the
// installer to its limit ends with it.
class LeftoverTest : public UpdaterTest {
 protected:
  // Starts a hanging installer and stops the updater; gives the installer's pid.
  pid_t hang_installer_and_stop() {
    serve(signed_installer(pki().signer));
    ::setenv("MG_FAKE_MSIEXEC_HANG", "1", 1);
    auto install = start(upgrade_to("3.0.0"));
    EXPECT_TRUE(installer_started());
    const pid_t installer = std::stoi(read_file(args_file().string() + ".pid"));
    // The install task belongs to the test and not to the updater, so it is aborted here on its
    // own before the updater is stopped.
    install.abort();
    EXPECT_FALSE(runtime_.block_on(install.join()));
    stop_updater();
    EXPECT_EQ(::kill(installer, 0), 0) << "the installer was ended with the agent";
    return installer;
  }

  // The clock must be empty afterwards: a later `wait_for_sleepers(1)` is meant to see the next
  // updater's timer and not one left from this updater.
  void stop_updater() {
    runtime_.block_on(updater().stop(clock_.now() + 10s));
    updater_.reset();
    // Whatever the stopped updater slept on has left the clock.
    EXPECT_TRUE(base::async::testing::eventually([&] { return clock_.sleepers() == 0u; }));
  }

  // Gone, and reaped by the thread that the abandoned run left behind.
  static bool ended(pid_t pid) {
    // kill fails only when the process has been reaped; one that has ended but is still unreaped
    // counts as existing.
    return base::async::testing::eventually([&] { return ::kill(pid, 0) != 0; });
  }
};

TEST_F(LeftoverTest, TheNextStartEndsAnInstallerPastItsLimitAndRemovesItsFolder) {
  const pid_t installer = hang_installer_and_stop();
  // The whole limit passes while no updater is alive. The new one goes by the deadline on record
  // and does not give the installer a fresh 1800 s.
  clock_.advance(settings_.installer_timeout);

  updater();  // the next start
  EXPECT_TRUE(ended(installer));
  // The clock has not moved since the start, so there is no cleanup delay for a leftover folder.
  EXPECT_TRUE(base::async::testing::eventually([&] { return update_dirs().empty(); }));
  EXPECT_TRUE(log_.contains(" WARN manager::updates: msiexec did not finish within 1800 s and was stopped"));
}

TEST_F(LeftoverTest, TheNextStartHoldsAnInstallerToWhatIsLeftOfItsLimit) {
  const pid_t installer = hang_installer_and_stop();
  // 1740 of the 1800 s are used up, which leaves the next start 60 s to wait.
  clock_.advance(settings_.installer_timeout - 60s);

  updater();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Checked once the new updater sleeps, so it has already read the record and decided to let the
  // installer go on.
  EXPECT_EQ(::kill(installer, 0), 0);
  EXPECT_EQ(update_dirs().size(), 1u);
  clock_.advance(60s);
  EXPECT_TRUE(ended(installer));
  EXPECT_TRUE(base::async::testing::eventually([&] { return update_dirs().empty(); }));
}

// A folder whose removal was waiting for its delay when the agent stopped.
TEST_F(LeftoverTest, AFolderWaitingForItsRemovalGoesAtTheNextStart) {
  const auto ack = upgrade_with_signed_installer();
  ASSERT_TRUE(ack.success) << ack.message;
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  stop_updater();
  ASSERT_EQ(update_dirs().size(), 1u);

  // The clock has not moved since the install, so the folder goes at the start itself and not
  // after the rest of its 600 s. Its record must go too.
  updater();
  EXPECT_TRUE(base::async::testing::eventually(
      [&] { return update_dirs().empty() && fs::is_empty(settings_.records_dir); }));
}

// A folder whose installer ended while the agent was down.
TEST_F(LeftoverTest, AFolderWhoseInstallerEndedGoesAtTheNextStart) {
  const pid_t installer = hang_installer_and_stop();
  ::kill(installer, SIGKILL);
  // Waits until the process is reaped, so that the next start cannot still find it under its pid.
  ASSERT_TRUE(ended(installer));

  updater();
  EXPECT_TRUE(base::async::testing::eventually(
      [&] { return update_dirs().empty() && fs::is_empty(settings_.records_dir); }));
  // The installer ended by itself, so the start must not report that it was stopped at its limit.
  EXPECT_FALSE(log_.contains("did not finish"));
}

// A record names a folder that a start deletes as root: one reached through
// a folder someone else may change (a link on the way, a folder others may
// write to) could be anyone's, and nothing in it is acted on.
TEST_F(UpdaterTest, RecordsInAFolderOthersCouldSwapAreNotActedOn) {
  // Stands for a folder that the records' forger could not delete alone; the file inside shows
  // whether a start deleted it for them.
  const fs::path victim = root_ / "root-only";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms::owner_all);
  std::ofstream(victim / "kept") << "kept";
  const auto forge = [&](const fs::path& records) {
    fs::create_directories(records);
    // "mgForged" has the shape of an attempt folder's name, "mg" and six characters. Pid 0 and
    // deadline 0 describe no running installer, so a start that acted on this record would delete
    // the named folder at once.
    std::ofstream(records / "mgForged") << R"({"folder":")" << victim.string()
                                        << R"(","installer_pid":0,"installer_start_time":0,)"
                                        << R"("installer_boot_id":"","installer_deadline":0})";
  };
  forge(root_ / "elsewhere" / "updates");
  // In both cases the fault lies in a parent folder, while "updates" itself is an ordinary
  // directory. Checking the last folder alone would miss it.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  forge(root_ / "open" / "updates");
  fs::permissions(root_ / "open", fs::perms::all);
  const struct {
    const char* what;
    fs::path records;
    std::string refusal;
  } cases[] = {
      {"a link on the way", root_ / "linked" / "updates",
       "' on the way to it is a symbolic link"},
      {"a folder others may write to on the way", root_ / "open" / "updates",
       "' on the way to it is writable by group or others"},
  };
  for (const auto& c : cases) {
    settings_.records_dir = c.records;
    log_.clear();
    updater();  // the next start
    EXPECT_TRUE(base::async::testing::eventually([&] {
      return log_.contains(" WARN manager::updates: Ignoring the update folder records: The update records folder '" +
                           c.records.string() + "' cannot be trusted: '");
    })) << c.what;
    EXPECT_TRUE(log_.contains(c.refusal)) << c.what;
    EXPECT_TRUE(fs::exists(victim / "kept")) << c.what;
    // The record stays as well: the folder is left as it was found, not cleaned up.
    EXPECT_TRUE(fs::exists(c.records / "mgForged")) << c.what;
    // Makes the next case's `updater()` a new start that reads the changed records folder.
    updater_.reset();
  }
}

}  // namespace
}  // namespace manager::updates
