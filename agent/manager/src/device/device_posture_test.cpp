// Posture: the schedule, the collection with its signature cache, the loop on
// the manual clock, and the post through the management-service client.
#include "manager/src/device/device_posture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/json/json.hpp"
#include "base/log/capture.hpp"
#include "manager/src/clients/marrowgate/test_fixture.hpp"
#include "manager/src/platform/fake/fake_device_sources.hpp"
#include "manager/src/platform/file_version.hpp"
#include "manager/src/platform/linux/cms_signature.hpp"
#include "manager/src/platform/linux/proc_processes.hpp"
#include "manager/src/platform/linux/signing_test_support.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/memory_registry.hpp"

extern char** environ;

namespace manager::device_posture {
namespace {

using namespace std::chrono_literals;
using base::async::ManualClock;
using data_model::DevicePosturePolicy;
using data_model::Posture;
using data_model::ProcessModel;
using platform::CodeSigner;
using platform::SignatureError;

constexpr std::string_view kFdeQuery = "SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'";
constexpr std::string_view kThumb = "0123456789abcdef0123456789abcdef01234567";

TEST(ScheduleInterval, AcceptsMinutesAndHoursOnly) {
  struct Case {
    std::string_view schedule;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"30m", 1800},
      {"+2h", 7200},
      {"1m", 60},
      {"007m", 420},
      {"5124095576030431h", 18446744073709551600u},
      {"5124095576030432h", std::nullopt},  // beyond 64 bits
      {"18446744073709551616m", std::nullopt},
      {"0m", std::nullopt},  // a period of zero: no schedule
      {"+0h", std::nullopt},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"+m", std::nullopt},
      {"-5m", std::nullopt},
      {"++5m", std::nullopt},
      {"12H", std::nullopt},
      {" 5m", std::nullopt},
      {"5 m", std::nullopt},
      {"5", std::nullopt},
      {"10s", std::nullopt},
      {"1.5h", std::nullopt},
      {"daily", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_schedule_interval(c.schedule), c.seconds) << c.schedule;
}

TEST(ScheduleInterval, LogTextsOfPeriodsAndDurations) {
  EXPECT_EQ(period_seconds_text(60), "60");
  EXPECT_EQ(period_seconds_text(3600), "3600");
  EXPECT_EQ(period_seconds_text(18446744073709551600u), "18446744073709551616");  // as a float shows it
  EXPECT_EQ(duration_text(3600s), "3600s");
  EXPECT_EQ(duration_text(3600s + 512us), "3600.000512s");
  EXPECT_EQ(duration_text(1ns), "0.000000001s");
  EXPECT_EQ(duration_text(0ns), "0s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
}

// Sources that answer from fakes, with a real file system for the files.
class PostureTest : public ::testing::Test {
 protected:
  PostureTest() {
    wmi_->answer(std::string(device::kVolumeEncryptionNamespace), std::string(kFdeQuery), {R"({"ProtectionStatus":1})"});
    registry_->set_value(platform::RegistryHive::LocalMachine, "SOFTWARE\\Acme", "Enabled",
                         {platform::kRegDword, {1, 0, 0, 0}});
  }

  // Collections time out on a clock of their own, which no test advances,
  // unless the test names another.
  PostureSources sources() { return sources(collection_clock_); }
  PostureSources sources(base::async::Clock& clock) const {
    return {{com_, wmi_}, registry_, processes_, signatures_, std::nullopt, clock};
  }

  template <class T>
  T run(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  Posture collect(DevicePosturePolicy policy) { return run(collect_posture(std::move(policy), sources())); }

  std::string write_file(std::string_view name, std::string_view content = "x") {
    const auto path = dir_.path() / name;
    std::ofstream(path) << content;
    return path.string();
  }

  base::log::LogCapture log_;
  platform::testing::TempDir dir_;
  // The clock outlives the runtime: sleepers go with the runtime.
  ManualClock clock_{ManualClock::Instant{}, ManualClock::WallTime(1700000000s)};
  ManualClock collection_clock_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<platform::fake::FakeCom> com_ = std::make_shared<platform::fake::FakeCom>();
  std::shared_ptr<platform::fake::FakeWmi> wmi_ = std::make_shared<platform::fake::FakeWmi>();
  std::shared_ptr<platform::MemoryRegistry> registry_ = std::make_shared<platform::MemoryRegistry>();
  std::shared_ptr<platform::fake::FakeProcessList> processes_ = std::make_shared<platform::fake::FakeProcessList>();
  std::shared_ptr<platform::fake::FakeSignatureVerifier> verifier_ =
      std::make_shared<platform::fake::FakeSignatureVerifier>();
  std::shared_ptr<SignatureCache> signatures_ = std::make_shared<SignatureCache>(verifier_);
};

TEST_F(PostureTest, AnEmptyPolicyStillMeasuresDiskEncryption) {
  processes_->processes = {{1, write_file("init")}};
  EXPECT_EQ(collect({}), (Posture{{}, {}, true, {}}));
  EXPECT_EQ(verifier_->calls(), 0);
}

TEST_F(PostureTest, ReportsExistingFilesAndReadableRegistryValues) {
  const std::string file = write_file("present.txt");
  const std::string missing = (dir_.path() / "missing.txt").string();
  const std::string link_to_missing = (dir_.path() / "dangling").string();
  std::filesystem::create_symlink(missing, link_to_missing);
  DevicePosturePolicy policy;
  policy.file_requirements = {missing, file, dir_.path().string(), link_to_missing, "C:\\Windows\\notepad.exe", file};
  policy.registry_key_requirements = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled",
                                      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Missing"};
  const Posture posture = collect(policy);
  EXPECT_EQ(posture.files, (std::vector<std::string>{file, dir_.path().string(), file}));
  EXPECT_EQ(posture.registry, (std::map<std::string, std::string>{
                                  {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", "0x0000000000000001"}}));
  EXPECT_TRUE(posture.full_disk_encryption);
  EXPECT_TRUE(posture.processes.empty());
  EXPECT_EQ(base::json::to_text(posture),
            R"({"files":[")" + file + R"(",")" + dir_.path().string() + R"(",")" + file +
                R"("],"registry":{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled":"0x0000000000000001"},)"
                R"("full_disk_encryption":true,"processes":[]})");
}

// A required file may lie in an account's folders, on a FUSE file system
// the account serves, whose server may hold any question asked of it and
// the blocking thread that asked: what lies on one counts as absent, asked
// nothing. (The type of file system comes from a stand-in.)
TEST_F(PostureTest, AFileOnAFileSystemAnAccountMayServeCountsAsAbsent) {
  std::filesystem::create_directories(dir_.path() / "served");
  const std::string served = write_file("served/tool");
  const std::string local = write_file("tool");
  const platform::testing::FuseAt fuse(dir_.path() / "served");
  DevicePosturePolicy policy;
  policy.file_requirements = {served, local};
  EXPECT_EQ(collect(policy).files, std::vector<std::string>{local});
}

TEST_F(PostureTest, ListsEveryProcessWithItsSigner) {
  const std::string signed_exe = write_file("signed");
  const std::string no_name = write_file("no-name");
  const std::string unsigned_exe = write_file("unsigned");
  const std::string broken = write_file("broken");
  verifier_->set(signed_exe, CodeSigner{"Acme Corp", std::string(kThumb)});
  verifier_->set(no_name, CodeSigner{std::nullopt, std::string(kThumb)});
  verifier_->set(broken, std::unexpected(SignatureError{SignatureError::Kind::LeafCertNotFound, {}}));
  processes_->processes = {{1, signed_exe}, {2, ""}, {3, unsigned_exe}, {4, signed_exe}, {5, no_name}, {6, broken}};
  DevicePosturePolicy policy;
  policy.process_requirements = {"anything"};
  EXPECT_EQ(collect(policy).processes, (std::vector<ProcessModel>{
                                           {signed_exe, "Acme Corp", std::string(kThumb)},
                                           {unsigned_exe, "", ""},
                                           {signed_exe, "Acme Corp", std::string(kThumb)},
                                           {no_name, "", std::string(kThumb)},
                                           {broken, "", ""},
                                       }));

  processes_->error = platform::OsError::of(platform::OsError::kAccessDenied);
  EXPECT_TRUE(collect(policy).processes.empty());
  EXPECT_TRUE(log_.contains("WARN manager::device_posture: Unable to list the running processes: Access is denied."));
}

// What the verifier keeps for verifications (the system's trust anchors)
// is released when a collection that verifies ends, however it ends.
TEST_F(PostureTest, ACollectionThatVerifiesReleasesTheVerifierWhenItEnds) {
  const std::string exe = write_file("tool");
  processes_->processes = {{1, exe}};
  DevicePosturePolicy files_only;
  files_only.file_requirements = {exe};
  DevicePosturePolicy with_processes;
  with_processes.process_requirements = {"x"};
  struct Case {
    std::string name;
    const DevicePosturePolicy& policy;
    std::optional<platform::OsError> listing_error;
    int releases;
  };
  const Case cases[] = {
      {"no process requirement", files_only, std::nullopt, 0},
      {"processes verified", with_processes, std::nullopt, 1},
      {"processes verified from the cache", with_processes, std::nullopt, 1},
      {"processes not listed", with_processes, platform::OsError::of(platform::OsError::kAccessDenied), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processes_->error = c.listing_error;
    const int before = verifier_->releases();
    collect(c.policy);
    EXPECT_EQ(verifier_->releases() - before, c.releases);
  }
  EXPECT_EQ(verifier_->calls_for(exe), 1);
}

TEST_F(PostureTest, SignaturesAreVerifiedOffTheRuntimeAndOncePerFileVersion) {
  const std::string exe = write_file("tool", "v1");
  const std::string gone = write_file("gone");
  verifier_->set(exe, CodeSigner{"Acme Corp", std::string(kThumb)});
  processes_->processes = {{1, exe}, {2, exe}, {3, gone}};
  DevicePosturePolicy policy;
  policy.process_requirements = {"x"};

  collect(policy);
  EXPECT_EQ(verifier_->calls_for(exe), 1);
  EXPECT_EQ(signatures_->size(), 2u);
  collect(policy);
  EXPECT_EQ(verifier_->calls_for(exe), 1);  // warm
  EXPECT_EQ(verifier_->calls_for(gone), 1);

  // A new version of the file is verified again.
  std::ofstream(exe) << "version 2, longer";
  collect(policy);
  EXPECT_EQ(verifier_->calls_for(exe), 2);

  // An executable that no longer runs is forgotten.
  processes_->processes = {{1, exe}};
  collect(policy);
  EXPECT_EQ(signatures_->size(), 1u);

  // I/O failures are not remembered.
  verifier_->set(exe, std::unexpected(SignatureError{SignatureError::Kind::IoError,
                                                     platform::OsError::of(platform::OsError::kAccessDenied)}));
  std::ofstream(exe) << "version 3";
  collect(policy);
  collect(policy);
  EXPECT_EQ(verifier_->calls_for(exe), 4);

  // The verifications ran on the blocking pool, not on the runtime's thread.
  struct ThreadRecorder final : platform::SignatureVerifier {
    base::Result<CodeSigner, SignatureError> signer(std::string_view, std::stop_token) const override {
      thread = std::this_thread::get_id();
      return std::unexpected(SignatureError{});
    }
    mutable std::thread::id thread;
  };
  auto recorder = std::make_shared<ThreadRecorder>();
  signatures_ = std::make_shared<SignatureCache>(recorder);
  const auto runtime_thread = run([]() -> base::async::Awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  collect(policy);
  EXPECT_NE(recorder->thread, std::thread::id{});
  EXPECT_NE(recorder->thread, runtime_thread);
}

// The cache must not hand out the signer of a file that was replaced: not
// when the new file has the old one's size and modification time, whether it
// took the old one's name (another inode) or was rewritten in place (the
// status change time moves, and cannot be set back).
TEST_F(PostureTest, AReplacedExecutableWithTheOldSizeAndTimeIsVerifiedAgain) {
  const std::string exe = write_file("tool", "signed-1");
  verifier_->set(exe, CodeSigner{"Acme Corp", std::string(kThumb)});
  processes_->processes = {{1, exe}};
  DevicePosturePolicy policy;
  policy.process_requirements = {"x"};
  collect(policy);
  ASSERT_EQ(verifier_->calls_for(exe), 1);
  const auto modified = std::filesystem::last_write_time(exe);

  const std::string replacement = write_file("tool.new", "unsigned");
  std::filesystem::last_write_time(replacement, modified);
  std::filesystem::rename(replacement, exe);
  collect(policy);
  EXPECT_EQ(verifier_->calls_for(exe), 2) << "replaced by another file";

  // Rewritten in place until the status change time has moved on (its clock
  // is coarse), the modification time put back each time.
  const auto changed = platform::file_version(exe)->changed_ns;
  ASSERT_TRUE(base::async::testing::eventually([&] {
    std::ofstream(exe) << "signed-2";
    std::filesystem::last_write_time(exe, modified);
    return platform::file_version(exe)->changed_ns != changed;
  }));
  collect(policy);
  EXPECT_EQ(verifier_->calls_for(exe), 3) << "rewritten in place";
}

// A collection has a time limit: a verification that never ends (a file
// that blocks its reader) cannot hold the posture back for ever.
TEST_F(PostureTest, ACollectionEndsAtItsTimeLimitWithWhatItMeasured) {
  struct Blocking final : platform::SignatureVerifier {
    base::Result<CodeSigner, SignatureError> signer(std::string_view path, std::stop_token) const override {
      if (path.ends_with("fast")) return CodeSigner{"Acme Corp", std::string(kThumb)};
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      return CodeSigner{"Too Late", std::string(kThumb)};
    }
    void unblock() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
    void release() const override { ++releases; }
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool entered = false;
    bool released = false;
    mutable std::atomic<int> releases{0};
  };
  auto blocking = std::make_shared<Blocking>();
  signatures_ = std::make_shared<SignatureCache>(blocking);
  const std::string fast = write_file("fast");
  const std::string stuck = write_file("stuck");
  const std::string never = write_file("never-reached-fast");
  processes_->processes = {{1, fast}, {2, stuck}, {3, never}};
  DevicePosturePolicy policy;
  policy.file_requirements = {fast};
  policy.process_requirements = {"x"};
  PostureSources with_clock = sources(clock_);

  auto collected = std::async(std::launch::async, [&] { return run(collect_posture(policy, with_clock)); });
  ASSERT_TRUE(base::async::testing::eventually([&] {
    std::lock_guard lock(blocking->mutex);
    return blocking->entered;
  }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(29s);
  EXPECT_EQ(collected.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(collected.wait_for(10s), std::future_status::ready);
  const Posture posture = collected.get();
  EXPECT_EQ(posture.files, (std::vector<std::string>{fast}));
  EXPECT_EQ(posture.processes, (std::vector<ProcessModel>{
                                   {fast, "Acme Corp", std::string(kThumb)}, {stuck, "", ""}, {never, "", ""}}));
  EXPECT_TRUE(log_.contains(" WARN manager::device_posture: Posture collection took longer than 30 s; reporting "
                            "what was measured by then"));
  EXPECT_EQ(blocking->releases, 0) << "released while a verification runs";
  blocking->unblock();  // the abandoned job ends without touching the answer
  EXPECT_EQ(posture.processes[1].publisher, "");
  // and lets the verifier release its anchors all the same.
  EXPECT_TRUE(base::async::testing::eventually([&] { return blocking->releases == 1; }));
}

// A signature that fails to verify costs one verification per version of
// the file, as a good one does: a planted file whose content takes long to
// check (a sparse file of terabytes behind a certificate that chains) is
// not read again by every collection. A file that did not read, or a
// verification stopped half-way, says nothing of the file: tried again.
TEST_F(PostureTest, EveryFindingIsRememberedPerFileVersionButNotAFailureToRead) {
  struct Case {
    std::string name;
    SignatureError error;
    int verifications;  // over two collections
  };
  const auto io = [](std::uint32_t code) { return SignatureError{SignatureError::Kind::IoError, platform::OsError(code, "x")}; };
  const std::vector<Case> cases = {
      {"unsigned", SignatureError{SignatureError::Kind::Unsigned, {}}, 1},
      {"bad digest", io(platform::kTrustBadDigest), 1},
      {"untrusted root", io(platform::kCertUntrustedRoot), 1},
      {"not for code signing", io(platform::kCertWrongUsage), 1},
      {"not a signature", io(platform::kCryptBadMessage), 1},
      {"too large to check", io(platform::kTrustSubjectFormUnknown), 1},
      {"access denied", io(platform::OsError::kAccessDenied), 2},
      {"stopped", io(platform::OsError::kOperationAborted), 2},
      {"device failure", io(platform::OsError::kGenFailure), 2},
  };
  DevicePosturePolicy policy;
  policy.process_requirements = {"x"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string exe = write_file("tool-" + std::to_string(i));
    verifier_->set(exe, std::unexpected(c.error));
    processes_->processes = {{1, exe}};
    collect(policy);
    const Posture second = collect(policy);
    EXPECT_EQ(verifier_->calls_for(exe), c.verifications);
    EXPECT_EQ(second.processes, (std::vector<ProcessModel>{{exe, "", ""}}));
  }
}

// Checking a file whose content never ends (until it is stopped), and
// counting the verifications that run at once.
struct EndlessFile final : platform::SignatureVerifier {
  base::Result<CodeSigner, SignatureError> signer(std::string_view path, std::stop_token stop) const override {
    std::unique_lock lock(mutex);
    max_inside = std::max(max_inside, ++inside);
    if (path.ends_with("endless")) {
      ++entries;
      changed.notify_all();
      changed.wait(lock, stop, [this] { return let_go; });
      stopped = stop.stop_requested();
    }
    --inside;
    changed.notify_all();
    if (!path.ends_with("endless")) return CodeSigner{"Acme Corp", std::string(kThumb)};
    return std::unexpected(SignatureError{SignatureError::Kind::IoError,
                                          platform::OsError::of(platform::OsError::kOperationAborted)});
  }
  // True once the endless file's check has begun `n` times.
  bool wait_entered(int n = 1) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entries >= n; });
  }
  // True once the endless verification has returned because it was stopped.
  bool wait_stopped() const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return stopped; });
  }
  // Ends the verification for good, so that a failing test still ends.
  void give_up() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  mutable std::mutex mutex;
  mutable std::condition_variable_any changed;
  mutable int inside = 0;
  mutable int max_inside = 0;
  mutable int entries = 0;
  mutable bool stopped = false;
  bool let_go = false;
};

// Collections ended by their time limit used to leave their verification
// reading, one pool thread each, until the pool was theirs: the agent's
// other blocking work (database, files) waited behind them. Now the limit
// stops the verification, and collections take turns for one thread.
TEST_F(PostureTest, AnAbandonedCollectionStopsReadingAndCollectionsTakeOneThreadInTurn) {
  auto endless = std::make_shared<EndlessFile>();
  const auto let_go = std::shared_ptr<void>(nullptr, [endless](void*) { endless->give_up(); });
  signatures_ = std::make_shared<SignatureCache>(endless);
  const std::string stuck = write_file("endless");
  const std::string tool = write_file("tool");
  processes_->processes = {{1, stuck}, {2, tool}};
  DevicePosturePolicy policy;
  policy.process_requirements = {"x"};
  const PostureSources first_sources = sources(clock_);
  PostureSources second_sources = sources(collection_clock_);
  second_sources.lane = first_sources.lane;  // one agent, one lane

  auto first = std::async(std::launch::async, [&] { return run(collect_posture(policy, first_sources)); });
  ASSERT_TRUE(endless->wait_entered());
  auto second = std::async(std::launch::async, [&] { return run(collect_posture(policy, second_sources)); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(30s);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(endless->wait_stopped()) << "the abandoned verification reads on";
  // The second collection's turn comes once the first one's work is done;
  // its own check of the endless file is what ends it.
  ASSERT_TRUE(endless->wait_entered(2));
  ASSERT_TRUE(collection_clock_.wait_for_sleepers(1));
  collection_clock_.advance(30s);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(endless->max_inside, 1) << "two collections' verifications ran at once";
}

// The agent's stop aborts a posture pass whatever it does: its verification
// stops reading, so the blocking pool can be joined by the stop's deadline.
TEST_F(PostureTest, AnAbortedCollectionStopsReading) {
  auto endless = std::make_shared<EndlessFile>();
  const auto let_go = std::shared_ptr<void>(nullptr, [endless](void*) { endless->give_up(); });
  signatures_ = std::make_shared<SignatureCache>(endless);
  processes_->processes = {{1, write_file("endless")}};
  DevicePosturePolicy policy;
  policy.process_requirements = {"x"};
  auto task = base::async::spawn(runtime_.executor(), "collection", collect_posture(policy, sources()));
  ASSERT_TRUE(endless->wait_entered());
  task.abort();
  EXPECT_TRUE(endless->wait_stopped()) << "the aborted collection's verification reads on";
}

// A user runs a signed copy of a program, deletes it and puts a FIFO where
// procfs says the program is ("<path> (deleted)"). The check reads the file
// the process runs, through procfs's own link: it never opens the FIFO
// (which would block the reader until a writer comes), and still finds the
// signer.
TEST_F(PostureTest, ADeletedExecutableReplacedByAFifoIsReadThroughItsProcess) {
  static const platform::testing::TestPki pki = platform::testing::make_test_pki();
  const std::filesystem::path exe = dir_.path() / "tool";
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto signed_program = platform::append_cms_signature(program, pki.signer.cert_pem, pki.signer.key_pem);
    ASSERT_TRUE(signed_program) << signed_program.error().message();
    std::ofstream(exe, std::ios::binary) << *signed_program;
  }
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  struct Child {
    pid_t pid = -1;
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child;
  std::string arg0 = exe.string();
  std::string arg1 = "1000";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&child.pid, arg0.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(base::async::testing::eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec) == exe;
  }));
  std::filesystem::remove(exe);
  const std::string fifo = exe.string() + " (deleted)";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto verifier = platform::CmsSignatureVerifier::from_pem(pki.root.cert_pem);
  ASSERT_TRUE(verifier);
  signatures_ = std::make_shared<SignatureCache>(std::make_shared<platform::CmsSignatureVerifier>(*verifier));
  processes_ = std::make_shared<platform::fake::FakeProcessList>();
  for (auto& process : *platform::ProcProcessList().snapshot()) {
    if (process.pid == static_cast<std::uint32_t>(child.pid)) processes_->processes.push_back(process);
  }
  ASSERT_EQ(processes_->processes.size(), 1u);
  DevicePosturePolicy policy;
  policy.process_requirements = {"x"};

  auto collected = std::async(std::launch::async, [&] { return collect(policy); });
  if (collected.wait_for(10s) != std::future_status::ready) {
    // A writer lets the stuck reader go, so that the test can end.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    collected.wait();
    ::close(writer);
    FAIL() << "the posture collection opened the FIFO";
  }
  const Posture posture = collected.get();
  ASSERT_EQ(posture.processes.size(), 1u);
  EXPECT_EQ(posture.processes[0].binary_path, fifo);
  EXPECT_EQ(posture.processes[0].publisher, "Marrowgate Release");
}

TEST_F(PostureTest, ACopyOfThePolicyEqualsIt) {
  const DevicePosturePolicy policy{"1h", {"C:"}, {"HKEY_USERS\\x"}, {"/etc"}, {"p"}};
  EXPECT_EQ(clone_posture_policy(policy), policy);
  EXPECT_EQ(base::codec::diagnostic(policy),
            R"(DevicePosturePolicy { schedule: "1h", disk_encryption_requirements: ["C:"], )"
            R"(registry_key_requirements: ["HKEY_USERS\\x"], file_requirements: ["/etc"], process_requirements: ["p"] })");
  EXPECT_EQ(base::json::to_text(policy),
            R"({"schedule":"1h","disk_encryption_requirements":["C:"],"registry_key_requirements":["HKEY_USERS\\x"],)"
            R"("file_requirements":["/etc"],"process_requirements":["p"]})");
}

// A reporter that records each post with the manual clock's time, fails the
// posts it is told to, and can hold a post for a while of manual time.
class RecordingReporter final : public PostureReporter {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::pair<ManualClock::Instant, Posture>> posts;
    std::vector<bool> failures;  // by post, in order
    ManualClock::Duration post_takes{};
    std::optional<std::string> user = "alice@example.com";
  };

  RecordingReporter(std::shared_ptr<Shared> shared, ManualClock& clock) : shared_(std::move(shared)), clock_(clock) {}

  base::async::Awaitable<std::optional<std::string>> user_name() override {
    std::lock_guard lock(shared_->mutex);
    co_return shared_->user;
  }

  base::async::Awaitable<base::Result<void>> post(Posture posture) override {
    ManualClock::Duration takes;
    {
      std::lock_guard lock(shared_->mutex);
      takes = shared_->post_takes;
    }
    if (takes > takes.zero()) co_await base::async::sleep(clock_, takes);
    std::lock_guard lock(shared_->mutex);
    const std::size_t index = shared_->posts.size();
    shared_->posts.emplace_back(clock_.now(), std::move(posture));
    if (index < shared_->failures.size() && shared_->failures[index]) co_return base::fail("Server error: 503");
    co_return base::Result<void>{};
  }

 private:
  std::shared_ptr<Shared> shared_;
  ManualClock& clock_;
};

class PostureLoopTest : public PostureTest {
 protected:
  // Destroying the owner aborts the task.
  ~PostureLoopTest() override { check_.reset(); }

  void start(std::string schedule) {
    DevicePosturePolicy policy;
    policy.schedule = std::move(schedule);
    policy.registry_key_requirements = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled"};
    check_.emplace(spawn_posture_check(runtime_.executor(), std::move(policy),
                                       std::make_unique<RecordingReporter>(reported_, clock_), sources(), clock_));
  }

  // Waits (real time, bounded) until the task has ended by itself.
  bool ended() {
    return base::async::testing::eventually([this] { return !check_->running(); });
  }

  std::size_t posts() {
    std::lock_guard lock(reported_->mutex);
    return reported_->posts.size();
  }
  ManualClock::Instant post_time(std::size_t i) {
    std::lock_guard lock(reported_->mutex);
    return reported_->posts.at(i).first;
  }

  // Waits (in real time, bounded) until `n` posts were made and the loop
  // sleeps on the clock again.
  void wait_for_posts(std::size_t n, std::size_t sleepers = 1) {
    (void)base::async::testing::eventually([&] { return posts() >= n; });
    ASSERT_EQ(posts(), n);
    ASSERT_TRUE(clock_.wait_for_sleepers(sleepers));
  }

  std::vector<std::string> loop_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_.without_time()) {
      if (line.find(" manager::device_posture:") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<RecordingReporter::Shared> reported_ = std::make_shared<RecordingReporter::Shared>();
  std::optional<PostureCheck> check_;
};

TEST_F(PostureLoopTest, ReportsAtOnceThenEveryPeriod) {
  start("1m");
  wait_for_posts(1);
  EXPECT_EQ(post_time(0), ManualClock::Instant{});
  {
    std::lock_guard lock(reported_->mutex);
    EXPECT_EQ(reported_->posts[0].second.registry.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled"),
              "0x0000000000000001");
    EXPECT_TRUE(reported_->posts[0].second.full_disk_encryption);
  }
  clock_.advance(59s);
  EXPECT_EQ(posts(), 1u);
  clock_.advance(1s);
  wait_for_posts(2);
  EXPECT_EQ(post_time(1), ManualClock::Instant{} + 60s);
  clock_.advance(60s);
  wait_for_posts(3);
  EXPECT_EQ(post_time(2), ManualClock::Instant{} + 120s);

  const std::vector<std::string> lines = loop_lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with(
      "DEBUG manager::device_posture: Current posture for alice@example.com: Posture { files: [], registry: "
      "{\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Acme\\\\Enabled\": \"0x0000000000000001\"}, full_disk_encryption: true, "
      "processes: [] }"))
      << lines[0];
  EXPECT_EQ(lines[1], "DEBUG manager::device_posture: Successfully updated posture");
  EXPECT_EQ(lines[2], " INFO manager::device_posture: Next posture check for alice@example.com in 60s");
  EXPECT_EQ(lines[3], " INFO manager::device_posture: Updating posture after 60s/Ok(60s)");
}

TEST_F(PostureLoopTest, AFailedPostKeepsThePeriod) {
  reported_->failures = {false, true, false};
  reported_->user.reset();
  start("+1m");
  wait_for_posts(1);
  clock_.advance(60s);
  wait_for_posts(2);
  clock_.advance(60s);
  wait_for_posts(3);
  EXPECT_EQ(post_time(2), ManualClock::Instant{} + 120s);
  EXPECT_TRUE(log_.contains(" WARN manager::device_posture: Error sending posture: Server error: 503"));
  // Without a session the name is empty: two blanks.
  EXPECT_TRUE(log_.contains(" INFO manager::device_posture: Next posture check for  in 60s"));
}

TEST_F(PostureLoopTest, AnOverrunStartsTheNextPassAtOnceThenWaitsAFullPeriod) {
  start("1m");
  wait_for_posts(1);
  {
    std::lock_guard lock(reported_->mutex);
    reported_->post_takes = 90s;
  }
  clock_.advance(60s);  // tick at 60 s; this pass's post takes until 150 s
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  {
    std::lock_guard lock(reported_->mutex);
    reported_->post_takes = {};
  }
  clock_.advance(90s);
  // The tick due at 120 s was missed: the next pass starts at once.
  wait_for_posts(3);
  EXPECT_EQ(post_time(1), ManualClock::Instant{} + 150s);
  EXPECT_EQ(post_time(2), ManualClock::Instant{} + 150s);
  clock_.advance(59s);
  EXPECT_EQ(posts(), 3u);
  clock_.advance(1s);
  wait_for_posts(4);
  EXPECT_EQ(post_time(3), ManualClock::Instant{} + 210s);
  EXPECT_TRUE(log_.contains(" INFO manager::device_posture: Updating posture after 60s/Ok(60s)"));
  EXPECT_TRUE(log_.contains(" INFO manager::device_posture: Updating posture after 60s/Ok(0s)"));
}

TEST_F(PostureLoopTest, WithoutAScheduleTheTaskEndsSilently) {
  for (const std::string schedule : {"", "daily", "0m"}) {
    start(schedule);
    EXPECT_TRUE(ended()) << schedule;
  }
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(loop_lines().empty());
}

TEST_F(PostureLoopTest, StopEndsTheTaskWhileItWaitsForATick) {
  start("1h");
  wait_for_posts(1);
  run(check_->stop(clock_.now() + 10s));  // no clock advance needed: it ends at once
  EXPECT_FALSE(check_->running());
  EXPECT_FALSE(log_.contains("aborted"));
  clock_.advance(2h);
  EXPECT_EQ(posts(), 1u);
}

// The post itself, through the management-service client, at the fake service.
class PosturePostTest : public clients::marrowgate::testing::ClientTest {};

TEST_F(PosturePostTest, PostsTheJsonOfThePostureToTheDevicesPath) {
  auto reporter = api_posture_reporter(signed_in_client());
  EXPECT_EQ(run(reporter->user_name()), "alice@example.com");
  const Posture posture{{"C:\\marker"},
                        {{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", "0x0000000000000001"}},
                        false,
                        {{"C:\\Windows\\explorer.exe", "Acme Corp", std::string(kThumb)}}};
  ASSERT_TRUE(run(reporter->post(posture)));
  const std::string path = std::string(fake_mg::paths::kPosture) + std::string(clients::marrowgate::testing::kUuid) + "/";
  auto requests = server_.requests_to(path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            R"({"files":["C:\\marker"],"registry":{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled":"0x0000000000000001"},)"
            R"("full_disk_encryption":false,"processes":[{"binary_path":"C:\\Windows\\explorer.exe",)"
            R"("publisher":"Acme Corp","hash":"0123456789abcdef0123456789abcdef01234567"}]})");

  server_.on("POST", path, fake_mg::Reply::text("unavailable", 503));
  auto failed = run(reporter->post(posture));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().empty());
}

}  // namespace
}  // namespace manager::device_posture
