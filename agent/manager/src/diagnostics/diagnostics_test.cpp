// The diagnostics package, opened by Python's zipfile and by unzip: its
// entries in order, what each holds, what never goes in, the failures that
// end it and those that do not, and that nothing stays behind.
#include "manager/src/diagnostics/diagnostics.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/async/runtime.hpp"
#include "base/codec/fake_random.hpp"
#include "base/json/json.hpp"
#include "base/log/capture.hpp"
#include "manager/src/device/device_registry.hpp"
#include "manager/src/platform/fake/fake_device_sources.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/memory_registry.hpp"

// Generated per test binary.
#include "testdata_dir.hpp"

namespace manager::diagnostics {
namespace {

using namespace std::chrono_literals;
using base::async::ManualClock;
using platform::testing::mode_of;
using platform::testing::TempDir;

// Shared by the fixture, which puts one program under this key, and by the failure test, which
// makes the listing of the same key fail.
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// 2024-02-29 13:45:59 UTC: the entries' time is 13:45:58 (two-second steps).
const ManualClock::WallTime kPackTime = ManualClock::WallTime(1709214359s);

// One entry as the inspecting script's JSON describes it. The tests compare these values instead
// of raw ZIP bytes, so a second reader has to agree with what the packer wrote.
struct ZipEntry {
  std::string name;
  bool dir = false;
  unsigned mode = 0;
  int system = 0;
  int method = 0;
  // Year, month, day, hour, minute and second, in that order.
  std::vector<int> date_time;
  std::uint64_t size = 0;
  // The last bytes; the whole text only up to a MiB (none above).
  std::string tail;
  std::string text;
};

// Runs a shell command and returns its standard output; standard error is included only when the
// command redirects it. `status` gets the raw wait status of `pclose`, which is 0 only for a
// normal exit with code 0. When the pipe cannot be opened, `status` is left as it was, so a caller
// should start it at a value other than 0.
std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int result = ::pclose(pipe);
  if (status) *status = result;
  return out;
}

// The archive as Python's zipfile reads it; fails the test when a CRC is bad.
std::vector<ZipEntry> read_zip(const std::filesystem::path& archive) {
  // The quotes keep an archive path with spaces one argument of the shell command.
  const std::string json = command_output(std::string(MG_PYTHON3) + " " + MG_TESTDATA_DIR + "/zip_inspect.py '" +
                                          archive.string() + "'");
  auto document = base::json::parse(json);
  // When the script fails, its output is not JSON; the raw output then becomes the failure
  // message, and the empty list makes the caller's own checks fail as well.
  if (!document) {
    ADD_FAILURE() << "zipfile: " << json;
    return {};
  }
  // An expectation, not an assertion: the entries are still returned after a bad one, so the test
  // can show further differences.
  EXPECT_TRUE(document->root().find("bad")->is_null()) << json;
  std::vector<ZipEntry> entries;
  for (const base::json::Value e : document->root().find("entries")->elements()) {
    ZipEntry entry;
    entry.name = std::string(e.find("name")->as_string());
    entry.dir = e.find("dir")->as_bool();
    entry.mode = static_cast<unsigned>(e.find("mode")->as_unsigned());
    entry.system = static_cast<int>(e.find("system")->as_unsigned());
    entry.method = static_cast<int>(e.find("method")->as_unsigned());
    for (const base::json::Value part : e.find("date_time")->elements()) {
      entry.date_time.push_back(static_cast<int>(part.as_unsigned()));
    }
    entry.size = e.find("size")->as_unsigned();
    entry.tail = std::string(e.find("tail")->as_string());
    // A null text leaves the field empty, so an empty `text` alone does not prove an empty entry.
    // For entries above a MiB, check `size` and `tail` instead.
    if (const auto text = e.find("text"); !text->is_null()) entry.text = std::string(text->as_string());
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

// The pointer points into the caller's vector and is valid only while that vector lives unchanged.
// With no such entry it is null, and with duplicates the first one is returned.
const ZipEntry* entry_named(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The order of a directory listing is unspecified, so this suits a count, an emptiness check or a
// folder with a single entry, not a comparison of several names.
std::vector<std::string> folder_content(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and the
// next line can already read it. Existing content is replaced.
void write(const std::filesystem::path& path, std::string_view content) { std::ofstream(path) << content; }

// Builds packages from real folders, with fakes for the events, the registry and the routes. A
// test changes the fixture's members first and then calls `compile`, which hands them over through
// `sources`.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in `SetUp` keeps the test body from running, so the bodies can use both tools
    // without checking again.
    if (std::string_view(MG_PYTHON3).empty() || std::string_view(MG_UNZIP).empty()) {
      GTEST_SKIP() << "python3 and unzip are needed to read the archives";
    }
  }

  PackageTest() {
    // Replaces the source made by the member initializer, whose senders are still open. With
    // those, the exports would wait for a quiet time on a clock that nobody moves.
    fresh_events();
    std::filesystem::create_directory(source_.path() / "logs");
    write(source_.path() / "agent.log", "a log line\n");
    write(source_.path() / "notes.txt", std::string(100000, 'n'));
    // Secrets of the base directory that never go into a package.
    for (const char* secret : {"key", "key.bak", "agent.db", "agent.db-journal", "agent.toml", "agent.bak",
                               "agent.20250301T120000Z-1.bak", "unencrypted-agent.db", "key.tmp-Ab12Cd"}) {
      write(source_.path() / secret, "secret");
    }
    // A registry string as Windows stores it, UTF-16 with the low byte first and a closing null:
    // four characters of two bytes and two null bytes, ten in all.
    registry_->set_value(platform::RegistryHive::LocalMachine, std::string(kUninstall) + "\\Acme", "DisplayName",
                         {platform::kRegSz, {'A', 0, 'c', 0, 'm', 0, 'e', 0, 0, 0}});
    // The fields are destination, prefix, gateway, interface index, LUID and metric. The first row
    // has index 12, LUID 3 and metric 0; the printed line puts the metric before the LUID.
    ip_helper_->set_routes({
        {boost::asio::ip::make_address("0.0.0.0"), 0, boost::asio::ip::make_address("192.0.2.1"), 12, 3, 0},
        {boost::asio::ip::make_address("2001:db8::"), 32, boost::asio::ip::make_address("::"), 7, 9, 256},
    });
    write(tray_dir_.path() / "agent-tray.log", "tray says hi\n");
    // The user name is expected in the packed configuration; the two values after it must not
    // appear there.
    config_.login_as = LoginAs{"alice", "hunter2-password", "492817"};
    config_.storage_path = source_.path().string();
  }

  // Built anew for each call, yet the parts behind it are shared: clock and random source are
  // passed by reference, and the lambda reads `tray_file_` and `tray_owner_` only when it is
  // called. So a test may change these members right up to `compile`.
  DiagnosticsSources sources() {
    return {.events = events_,
            .registry = registry_,
            .ip_helper = ip_helper_,
            .clock = clock_,
            .random = random_,
            .temp_root = temp_.path(),
            .tray_log = [this](std::string_view user) -> std::optional<platform::UserFile> {
              // No result stands for an account without a profile, which is how "bob" is treated
              // below.
              if (user != "alice") return std::nullopt;
              // The home folder, the log's path below it and the user id that must own the file.
              return platform::UserFile{tray_dir_.path(), tray_dir_.path() / tray_file_, tray_owner_};
            },
            .export_events = export_event_log_xml};
  }

  // New subscriptions that deliver these events and then end, so that the
  // exports end without their quiet wait.
  void fresh_events(std::vector<std::string> application = {}) {
    // Call this before each further `compile` of a test, since the streams of the earlier source
    // are used up. It replaces the whole source, so set errors such as `security_error` after it.
    events_ = std::make_shared<platform::fake::FakeEventExportSource>();
    for (auto& xml : application) ASSERT_TRUE(events_->application.try_send(std::move(xml)));
    // Moving the senders into locals closes them when the function returns. Events already queued
    // are still delivered, and then the stream ends. If a sender stayed open, `compile` would
    // block for good: the quiet time runs on the manual clock, and the test thread that could
    // advance it is waiting.
    auto end_application = std::move(events_->application);
    auto end_security = std::move(events_->security);
  }

  base::Result<DiagnosticsPackage> compile(std::optional<std::string> user = "alice",
                                           std::optional<DiagnosticsSources> with = std::nullopt) {
    // Blocks the test thread until the package is built or has failed. Sources given by the test
    // are moved in, and without any a fresh set is made.
    return runtime_.block_on(
        compile_diagnostics_package(std::move(user), config_, source_.path(), with ? std::move(*with) : sources()));
  }

  // The source folder's entries that go in, in the order of its listing.
  std::vector<std::string> source_entries() {
    std::vector<std::string> out;
    // Lists the folder the same way the package does, because the order is the file system's own.
    // Call it with the folder unchanged since the package was built, or the two orders may differ.
    for (const auto& entry : std::filesystem::directory_iterator(source_.path())) {
      const std::string name = entry.path().filename().string();
      // Names what may go in instead of asking `kept_out_of_package`, so a mistake in that
      // function shows up as a difference and is not repeated here.
      if (name == "agent.log" || name == "notes.txt") out.push_back(name);
      if (name == "logs") out.push_back("logs/");
    }
    return out;
  }

  std::vector<std::string> expected_names(std::vector<std::string> tail) {
    std::vector<std::string> all = source_entries();
    // The collected entries follow those of the source folder, in the order the caller gives.
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  }

  // Declared first, so it is built before the other members and destroyed after them, and captures
  // what they log in between.
  base::log::LogCapture log_;
  TempDir temp_{"mg-temp"};
  TempDir source_{"mg-source"};
  TempDir tray_dir_{"mg-tray"};
  // The files the test creates belong to its effective user, so by default the owner check passes.
  std::uint32_t tray_owner_ = ::geteuid();
  // The tray log's place in its user's home (`tray_dir_`).
  std::filesystem::path tray_file_ = "agent-tray.log";
  // The first value is the monotonic time that timers use, the second the wall time that the
  // entries carry.
  ManualClock clock_{ManualClock::Instant{}, kPackTime};
  base::codec::FakeRandom random_{7};
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<platform::fake::FakeEventExportSource> events_ =
      std::make_shared<platform::fake::FakeEventExportSource>();
  std::shared_ptr<platform::MemoryRegistry> registry_ = std::make_shared<platform::MemoryRegistry>();
  std::shared_ptr<platform::testing::FakeIpHelper> ip_helper_ = std::make_shared<platform::testing::FakeIpHelper>();
  RuntimeConfig config_ = default_runtime_config();
};

TEST_F(PackageTest, HoldsEveryEntryInOrderAndNothingElse) {
  fresh_events({"<Event>one</Event>", "<Event>two</Event>"});
  // Only the security subscription fails; the application events queued above must come through
  // unaffected.
  events_->security_error = 5;
  auto package = compile();
  ASSERT_TRUE(package) << package.error().diagnostic();
  const std::filesystem::path archive = package->archive();

  // The private folder holds the archive alone: the staging files are gone.
  EXPECT_EQ(folder_content(temp_.path()).size(), 1u);
  EXPECT_EQ(mode_of(archive.parent_path()), 0700u);
  EXPECT_EQ(mode_of(archive), 0600u);
  EXPECT_EQ(folder_content(archive.parent_path()), std::vector<std::string>{archive.filename().string()});
  // 36 characters of UUID and the 4 of ".zip".
  EXPECT_EQ(archive.filename().string().size(), 40u);

  int status = -1;
  // unzip's `-t` reads each entry and checks its CRC without extracting. Standard error is joined
  // in so that its complaints appear in the failure message.
  const std::string tested = command_output(std::string(MG_UNZIP) + " -t '" + archive.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

  const std::vector<ZipEntry> entries = read_zip(archive);
  EXPECT_EQ(names(entries), expected_names({"application.xml", "security.xml", "agent-tray.log", "agent.toml",
                                            "installed-software.json", "routing-table.txt"}));
  for (const ZipEntry& entry : entries) {
    EXPECT_EQ(entry.system, 3) << entry.name;  // made by Unix
    EXPECT_EQ(entry.date_time, (std::vector<int>{2024, 2, 29, 13, 45, 58})) << entry.name;
    // The upper digits are the Unix file type, 040000 for a directory and 0100000 for a regular
    // file. The rest is 0666 for both, although the staged files on disk are owner-only.
    EXPECT_EQ(entry.mode, entry.dir ? 040666u : 0100666u) << entry.name;
    // Method 0 is stored, as a directory has no data to shrink, and 8 is deflate.
    EXPECT_EQ(entry.method, entry.dir ? 0 : 8) << entry.name;
  }
  EXPECT_TRUE(entry_named(entries, "logs/")->dir);
  EXPECT_EQ(entry_named(entries, "agent.log")->text, "a log line\n");
  EXPECT_EQ(entry_named(entries, "notes.txt")->text, std::string(100000, 'n'));
  EXPECT_EQ(entry_named(entries, "application.xml")->text,
            std::string(kEventsHeader) + "<Event>one</Event><Event>two</Event></Events>");
  EXPECT_EQ(entry_named(entries, "security.xml")->text, "err subscribing 5");
  EXPECT_EQ(entry_named(entries, "agent-tray.log")->text, "tray says hi\n");
  EXPECT_EQ(entry_named(entries, "agent.toml")->text, runtime_config_to_toml(config_));
  // Finding the user name first shows that the login part was written at all; otherwise the two
  // searches below would also pass on a file that simply lacks it.
  EXPECT_NE(entry_named(entries, "agent.toml")->text.find("'alice'"), std::string::npos);
  EXPECT_EQ(entry_named(entries, "agent.toml")->text.find("hunter2"), std::string::npos);
  EXPECT_EQ(entry_named(entries, "agent.toml")->text.find("492817"), std::string::npos);
  // The expected text comes from the agent's own functions, so this checks that the list is packed
  // unchanged, not that its format is right.
  EXPECT_EQ(entry_named(entries, "installed-software.json")->text,
            device::installed_software_json(*device::installed_software(*registry_)));
  // One line for each route, in table order, and a line break after the last one too.
  EXPECT_EQ(entry_named(entries, "routing-table.txt")->text,
            "Route { destination: 0.0.0.0, prefix: 0, gateway: Some(192.0.2.1), ifindex: Some(12), metric: Some(0), "
            "luid: Some(3) }\n"
            "Route { destination: 2001:db8::, prefix: 32, gateway: Some(::), ifindex: Some(7), metric: Some(256), "
            "luid: Some(9) }\n");

  EXPECT_TRUE(log_.contains(" INFO manager::diagnostics: Compiling diagnostics package..."));
  EXPECT_TRUE(log_.contains("DEBUG manager::diagnostics: adding file " + (source_.path() / "agent.log").string() +
                            " as agent.log ..."));
  // The log names the folder without the slash that its entry in the archive ends with.
  EXPECT_TRUE(log_.contains("DEBUG manager::diagnostics: adding dir " + (source_.path() / "logs").string() +
                            " as logs ..."));

  runtime_.block_on(package->discard());
  EXPECT_TRUE(folder_content(temp_.path()).empty());
}

TEST_F(PackageTest, TheTrayLogGoesInOnlyAsItsUsersOwnRegularFile) {
  // One arrangement of the tray log and its outcome. `entry_is_dir` has three states: none means
  // no entry, true an empty directory entry in the log's place, false the file itself. A missing
  // log or profile is ordinary and gives no warning; a refused file does.
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::function<void()> arrange;
    std::optional<bool> entry_is_dir;  // none: no entry at all
    bool warned;
  };
  const std::filesystem::path tray = tray_dir_.path() / "agent-tray.log";
  const Case cases[] = {
      {"no user name", std::nullopt, [] {}, std::nullopt, false},
      {"an account without a profile", "bob", [] {}, true, false},
      {"no tray log", "alice", [tray] { std::filesystem::remove(tray); }, true, false},
      {"a link to a file", "alice",
       [this, tray] {
         // The target lies in the user's own folder and belongs to the right user, so only the
         // link itself can be the reason for the refusal.
         std::filesystem::remove(tray);
         write(tray_dir_.path() / "elsewhere", "secret of root");
         std::filesystem::create_symlink(tray_dir_.path() / "elsewhere", tray);
       },
       true, true},
      {"a folder", "alice",
       [tray] {
         std::filesystem::remove(tray);
         std::filesystem::create_directory(tray);
       },
       true, true},
      {"a FIFO", "alice",
       [tray] {
         std::filesystem::remove(tray);
         // Nobody writes to this FIFO, and a plain blocking open for reading would wait for a
         // writer. The case therefore also shows that the compilation does not hang on one.
         ASSERT_EQ(::mkfifo(tray.c_str(), 0600), 0);
       },
       true, true},
      {"another account's file", "alice", [this] { tray_owner_ = ::geteuid() + 1; }, true, true},
      // The user's own file, reached through a link the user put in place of
      // a folder on the way: root would read where the user cannot.
      {"a link in place of a folder on the way", "alice",
       [this] {
         std::filesystem::create_directories(tray_dir_.path() / "elsewhere-folder");
         write(tray_dir_.path() / "elsewhere-folder" / "agent-tray.log", "behind a link");
         std::filesystem::create_directory_symlink(tray_dir_.path() / "elsewhere-folder",
                                                   tray_dir_.path() / "logs");
         // The last part of this path is a regular file of the right owner; the link is one folder
         // above it. A check of the last part alone would accept it.
         tray_file_ = std::filesystem::path("logs") / "agent-tray.log";
       },
       true, true},
      {"the user's own folders on the way", "alice",
       [this] {
         // The counterpart to the case before: real folders on the way are accepted, so it was the
         // link and not the depth of the path that got the log refused.
         std::filesystem::create_directories(tray_dir_.path() / "state" / "logs");
         write(tray_dir_.path() / "state" / "logs" / "agent-tray.log", "tray says hi\n");
         tray_file_ = std::filesystem::path("state") / "logs" / "agent-tray.log";
       },
       false, false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // The last case may have left a link, a folder or a FIFO here. It has to go before the write
    // below, which would otherwise follow the link, fail on the folder or block on the FIFO.
    std::filesystem::remove_all(tray, ignored);
    write(tray, "tray says hi\n");
    tray_owner_ = ::geteuid();
    tray_file_ = "agent-tray.log";
    // These may be a folder or, for "logs", a link. `remove_all` deletes a link itself and leaves
    // its target alone.
    for (const char* made : {"logs", "elsewhere-folder", "state"}) std::filesystem::remove_all(tray_dir_.path() / made, ignored);
    // Runs after the reset, so each case starts from a good log of the right owner and changes
    // just what it is about.
    c.arrange();
    // Drops the lines of earlier cases, whose warnings would otherwise count for this one.
    log_.clear();
    auto package = compile(c.user);
    ASSERT_TRUE(package) << c.what << ": " << package.error().diagnostic();
    const auto entries = read_zip(package->archive());
    if (!c.entry_is_dir) {
      EXPECT_EQ(names(entries), expected_names({"application.xml", "security.xml", "agent.toml",
                                                "installed-software.json", "routing-table.txt"}))
          << c.what;
    } else {
      // The closing slash makes the name that of a directory entry.
      const std::string entry = *c.entry_is_dir ? "agent-tray.log/" : "agent-tray.log";
      EXPECT_EQ(names(entries), expected_names({"application.xml", "security.xml", entry, "agent.toml",
                                                "installed-software.json", "routing-table.txt"}))
          << c.what;
      if (!*c.entry_is_dir) EXPECT_EQ(entry_named(entries, entry)->text, "tray says hi\n") << c.what;
    }
    EXPECT_EQ(log_.contains(" WARN manager::diagnostics: Leaving out the tray log"), c.warned) << c.what;
    // The streams of this source have been read to their end; the next case needs new ones.
    fresh_events();
  }
}

// The user decides how large the tray log is: one past what a ZIP entry
// holds costs them no disk when it is sparse. The package takes its last
// bytes, the latest lines, up to the bound, and is built.
TEST_F(PackageTest, AnOversizedTrayLogGoesInAsItsTail) {
  // The same file is rewritten for each size, since `tray_log` points to this place by default.
  const std::filesystem::path tray = tray_dir_.path() / "agent-tray.log";
  const std::string last_line = "the latest line\n";
  struct Case {
    const char* what;
    std::uint64_t size;
  };
  // 9 << 29 is 4,831,838,208 bytes, more than the 4,294,967,295 a 32-bit ZIP size can hold. The
  // bound is 16 << 20, or 16,777,216 bytes; the other two sizes sit just above it and exactly on
  // it.
  for (const Case& c : {Case{"a sparse file of 4.5 GiB", (std::uint64_t{9} << 29)},
                        Case{"one byte over the bound", kTrayLogTail + 1},
                        Case{"the bound itself", kTrayLogTail}}) {
    {
      std::ofstream out(tray, std::ios::binary | std::ios::trunc);
      // Seeking past the end and writing there leaves a hole in front, so the file gets its full
      // size with little more than the last line on disk. The line's 16 bytes are subtracted to
      // make the end fall exactly on `c.size`.
      out.seekp(static_cast<std::streamoff>(c.size - last_line.size()));
      out << last_line;
    }
    // Checked outside the block above, whose end closes the stream and flushes the line.
    ASSERT_EQ(std::filesystem::file_size(tray), c.size) << c.what;
    auto package = compile();
    ASSERT_TRUE(package) << c.what << ": " << package.error().diagnostic();
    const auto entries = read_zip(package->archive());
    const ZipEntry* entry = entry_named(entries, "agent-tray.log");
    ASSERT_NE(entry, nullptr) << c.what;
    // The first two sizes are cut to 16,777,216 bytes; the third already has that size and goes in
    // whole.
    EXPECT_EQ(entry->size, std::min(c.size, kTrayLogTail)) << c.what;
    // The tail is compared because the script gives no full text for entries this large. It also
    // tells the end of the log from its beginning, which is all null bytes.
    EXPECT_TRUE(entry->tail.ends_with(last_line)) << c.what;
    runtime_.block_on(package->discard());
    fresh_events();
  }
}

TEST_F(PackageTest, ACollectionStepThatFailsIsLoggedAndThePackageGoesOn) {
  DiagnosticsSources with = sources();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the package's compilation owns the output and awaits the export
  with.export_events = [](ExportOutput& output, platform::EventSubscription,
                          base::async::ClockRef) -> base::async::Awaitable<base::Result<void, platform::OsError>> {
    (void)co_await output.write_all("<?xml half");
    // Fails after part of the text was written, to show that the partial file still goes in.
    co_return std::unexpected(platform::OsError::of(platform::OsError::kDiskFull));
  };
  // Fails the listing of the programs, while the key itself and its value stay as the fixture set
  // them.
  registry_->fail_enumeration(platform::RegistryHive::LocalMachine, kUninstall,
                              platform::OsError::of(platform::OsError::kAccessDenied));
  ip_helper_->script("forward_table", platform::win32::kNotFound);
  auto package = compile("alice", std::move(with));
  ASSERT_TRUE(package) << package.error().diagnostic();
  const auto entries = read_zip(package->archive());
  // No tray log after a failed export; no routing table when it was not read.
  EXPECT_EQ(names(entries), expected_names({"application.xml", "security.xml", "agent.toml",
                                            "installed-software.json"}));
  EXPECT_EQ(entry_named(entries, "application.xml")->text, "<?xml half");
  // Empty, not "<?xml half": after the first export failed, the second was not run, though its
  // file is still packed.
  EXPECT_EQ(entry_named(entries, "security.xml")->text, "");
  EXPECT_EQ(entry_named(entries, "installed-software.json")->text, "");
  const auto warnings = [this] {
    std::vector<std::string> out;
    // The time stamps are left out so that whole lines can be compared. Levels are padded to five
    // characters, hence the space before WARN.
    for (const auto& line : log_.without_time()) {
      if (line.starts_with(" WARN")) out.push_back(line);
    }
    return out;
  }();
  const std::string root = "HKEY_LOCAL_MACHINE\\" + std::string(kUninstall);
  // Comparing the full list also fixes the order and the number of warnings: one for the exports,
  // though both files are affected, and none for the tray log that was left out.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                " WARN manager::diagnostics: Non-fatal error compiling diagnostics: There is not enough space on the "
                "disk. (os error 112)",
                " WARN manager::diagnostics: Non-fatal error compiling installed software: Registry iter error: " +
                    root + ": Access is denied. (os error 5)",
                " WARN manager::diagnostics: Non-fatal error compiling routing table: Element not found. (os error "
                "1168)",
            }));
}

TEST_F(PackageTest, AFatalFailureLeavesNothingBehind) {
  {
    // Called directly because `compile` passes the fixture's source folder, and this case needs
    // one that does not exist.
    auto package = runtime_.block_on(
        compile_diagnostics_package("alice", config_, source_.path() / "missing", sources()));
    ASSERT_FALSE(package);
    EXPECT_TRUE(package.error().message().starts_with("Unable to list ")) << package.error().message();
    EXPECT_TRUE(folder_content(temp_.path()).empty());
  }
  {
    // A listed file that cannot be read (its first page is not mapped).
    std::filesystem::create_symlink("/proc/self/mem", source_.path() / "unreadable");
    auto package = compile();
    ASSERT_FALSE(package);
    // The folder can be listed and the link is found, so this failure comes while an entry is
    // being packed. The archive has been started by then and must be removed with its folder.
    EXPECT_EQ(package.error().message(), "reading unreadable") << package.error().diagnostic();
    EXPECT_TRUE(folder_content(temp_.path()).empty());
  }
  {
    // A folder others may change (a shared temporary folder) is no place
    // for the package.
    const auto open = temp_.path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // `mkdir` takes the process's umask off the mode, so the permissions are set again to make the
    // folder writable by others for certain.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    DiagnosticsSources shared = sources();
    shared.temp_root = open;
    auto package = compile("alice", std::move(shared));
    ASSERT_FALSE(package);
    // The full text is compared, so both the outer message and its cause, with the folder's path,
    // are fixed.
    EXPECT_EQ(package.error().diagnostic(),
              "Unable to create a folder for the package\n\nCaused by:\n    The temporary folder '" + open.string() +
                  "' is writable by group or others (os error 5)");
    EXPECT_TRUE(folder_content(open).empty());
  }
}

TEST_F(PackageTest, TwoPackagesGetTwoNamesAndTheirOwnFolders) {
  auto first = compile();
  // The first package has used up the event streams. It is still held, so its folder must outlast
  // the second compilation.
  fresh_events();
  auto second = compile();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->archive().filename(), second->archive().filename());
  EXPECT_NE(first->archive().parent_path(), second->archive().parent_path());
  EXPECT_EQ(folder_content(temp_.path()).size(), 2u);
  // Dropped without `discard`: the owner's destruction removes them too.
  { DiagnosticsPackage gone = std::move(*first); }
  // One folder is left, that of `second`. The moved-to object removed its own, and `first`, now
  // moved from, must not touch anything when it is destroyed later.
  EXPECT_EQ(folder_content(temp_.path()).size(), 1u);
}

TEST(DiagnosticsTexts, RouteLines) {
  using boost::asio::ip::make_address;
  // The initializers give the LUID before the metric, the text the other way round: 12,
  // 1688849860263936, 0 prints as index 12, metric 0 and that LUID.
  const std::pair<platform::RouteEntry, std::string_view> cases[] = {
      {{make_address("0.0.0.0"), 0, make_address("192.168.1.1"), 12, 1688849860263936, 0},
       "Route { destination: 0.0.0.0, prefix: 0, gateway: Some(192.168.1.1), ifindex: Some(12), metric: Some(0), "
       "luid: Some(1688849860263936) }"},
      {{make_address("fe80::"), 64, make_address("::"), 3, 7, 256},
       "Route { destination: fe80::, prefix: 64, gateway: Some(::), ifindex: Some(3), metric: Some(256), luid: "
       "Some(7) }"},
      {{make_address("::ffff:198.51.100.0"), 120, std::nullopt, 1, 2, 5},
       "Route { destination: ::ffff:198.51.100.0, prefix: 120, gateway: None, ifindex: Some(1), metric: Some(5), "
       "luid: Some(2) }"},
      {{make_address("2001:db8:0:0:1:0:0:1"), 128, make_address("2001:db8::1"), std::nullopt, std::nullopt,
        std::nullopt},
       "Route { destination: 2001:db8::1:0:0:1, prefix: 128, gateway: Some(2001:db8::1), ifindex: None, metric: "
       "None, luid: None }"},
  };
  // An unspecified gateway "::" prints as Some(::), and only an absent one as None. In the last
  // row the address has two zero runs of equal length, and the first is the one shortened, giving
  // 2001:db8::1:0:0:1.
  for (const auto& [row, line] : cases) EXPECT_EQ(route_line(row), line);
}

TEST(DiagnosticsTexts, FilesKeptOutOfThePackage) {
  // Covers the plain names, the database's -journal, -wal and -shm companions, and copies set
  // aside with a time and an optional counter such as "-2".
  for (const char* name : {"key", "key.tmp-x1Y2z3", "agent.db", "agent.db-journal", "agent.db-wal", "agent.db-shm",
                           "unencrypted-agent.db", "agent.bak", "agent.bak-journal", "agent.20250301T120000Z.bak",
                           "unencrypted-agent.20250301T120000Z-2.bak", "agent.toml", "key.bak",
                           "key.20250301T120000Z-1.bak"}) {
    EXPECT_TRUE(kept_out_of_package(name)) << name;
  }
  // Near misses that must still be packed: "keys" and "keyring.bak" only begin like the key file,
  // "agentXbak" has no dot where one is needed, and "agent.log.bak.txt" does not end in ".bak". A
  // looser match would silently drop such files from the package.
  for (const char* name : {"agent.log.2025-03-01", "keys", "agent.dbx", "agent", "logs", "platform", "agentXbak",
                           "agent-tray.log", "keyring.bak", "agent.log.bak.txt"}) {
    EXPECT_FALSE(kept_out_of_package(name)) << name;
  }
}

}  // namespace
}  // namespace manager::diagnostics
