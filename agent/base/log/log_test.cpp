/*
 * Runs the logging from the macros down to the finished lines, and compares these with the
 * expected text. The LogTest cases mostly install a LogCapture, which holds the process-wide
 * logging for its own lifetime and keeps the lines for inspection. The InitLoggingTest cases go
 * through init_logging or install_logging and look at files in a temporary directory. As there is
 * one logging per process, a test that installs its own first removes what may be left, and tests
 * cannot run side by side in one process. A fixed clock makes the time stamps and the daily file's
 * name predictable.
 */
#include "base/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log/capture.hpp"
#include "base/log/logging.hpp"
#include "base/log/span.hpp"

namespace base::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The macros pick this name up from the enclosing scope, so it is the target shown in every line
// not sent through MG_LOG_TO or log_message.
constexpr std::string_view kLogTarget = "base::log::log_test";

// Has a non-zero digit in each of the six microsecond places, so a line that cut or rounded the
// fraction would not match.
const TimePoint kTime = sys_days{2024y / 6 / 1} + 8h + 15min + 30s + 123456us;

// Two libraries whose chatter a program keeps at INFO whatever its level.
constexpr std::string_view kChattyLibrary = "lib::chatty";
constexpr std::string_view kWireLibrary = "lib::wire::proto";

// Two entries, a number that the reload tests check again through named_directives().
std::vector<Directive> library_directives() {
  return {{std::string(kChattyLibrary), Level::Info}, {std::string(kWireLibrary), Level::Info}};
}

// At the default Trace level nothing from the test's own target is filtered out, while the two
// libraries stay at INFO through their directives.
LogCapture::Options fixed_time(Level level = Level::Trace, std::vector<Directive> directives = library_directives()) {
  return {.default_level = level, .directives = std::move(directives), .clock = [] { return kTime; }};
}

struct LogDir {
  LogDir() {
    // mkdtemp replaces the six X's in place and returns a pointer into this string, so it needs a
    // writable buffer that lives until the path has been copied from it.
    std::string pattern = (std::filesystem::temp_directory_path() / "mg-log-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~LogDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// A file that cannot be opened reads as an empty string, so a missing log file shows up as a
// failed comparison in the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogTest, CapturedLineIsByteExact) {
  const LogCapture capture(fixed_time());
  const std::string version = "2.6.0";
  MG_INFO("Mg service started", field("version", version),
          field("uuid", "0b9c1d3e-0000-4000-8000-000000000001"), field("api", "api.example.test"));
  MG_WARN("Error cleaning up logs: {} ({} files)", "no such directory", 3);
  // This event names its own target, so "manager" stands where the others show kLogTarget. ERROR
  // fills the five-character level column; INFO and WARN get a leading space.
  MG_LOG_TO("manager", Level::Error, "Error initializing adapter {}", 7, field("quoted", quoted("a \"b\"\n")));
  EXPECT_THAT(capture.lines(),
              ElementsAre("2024-06-01T08:15:30.123456Z  INFO base::log::log_test: Mg service started "
                          "version=2.6.0 uuid=0b9c1d3e-0000-4000-8000-000000000001 "
                          "api=api.example.test\n",
                          "2024-06-01T08:15:30.123456Z  WARN base::log::log_test: Error cleaning up "
                          "logs: no such directory (3 files)\n",
                          "2024-06-01T08:15:30.123456Z ERROR manager: Error initializing adapter 7 "
                          "quoted=\"a \\\"b\\\"\\n\"\n"));
}

// A secret reaches a line only as "redacted", as an argument or a field; a
// format spec that could show it some other way is refused (at compile time
// in MG_* calls, with fmt's error at run time).
TEST(LogTest, SecretsPrintRedacted) {
  const LogCapture capture(fixed_time());
  const Secret password("hunter2");
  MG_INFO("login with {}", password, field("password", password));
  EXPECT_THAT(capture.without_time(),
              ElementsAre(" INFO base::log::log_test: login with redacted password=redacted"));
  EXPECT_EQ(fmt::format("{}", password), "redacted");
  // fmt::runtime puts off the check of the format string until the call, which is what lets a
  // refused spec be seen as an exception here; as a literal it would not compile.
  for (const char* spec : {"{:>12}", "{:s}", "{:.3}", "{:?}"}) {
    EXPECT_THROW((void)fmt::format(fmt::runtime(spec), password), fmt::format_error) << spec;
  }
  EXPECT_FALSE(capture.contains("hunter2"));
}

// A quoted field escapes as the diagnostic form does: no line break, nothing
// invisible or reordering reaches a line.
TEST(LogTest, QuotedFieldsUseTheDiagnosticEscapes) {
  const LogCapture capture(fixed_time());
  // The explicit length of 13 keeps the bytes after the embedded null: five up to the line feed,
  // three for each of the two invisible characters, then "c" and 0xFF. The literal is split before
  // "c" because the compiler would otherwise read it as a further hex digit of \xAE.
  MG_INFO("user", field("name", ::base::log::quoted(std::string_view("a\0b\r\n\xE2\x80\x8B\xE2\x80\xAE" "c\xFF", 13))));
  EXPECT_THAT(capture.without_time(),
              ElementsAre(R"( INFO base::log::log_test: user name="a\0b\r\n\u{200b}\u{202e}c\xFF")"));
}

TEST(LogTest, SpansFromOutermost) {
  const LogCapture capture(fixed_time());
  {
    // Both spans end at the closing brace, inner first, so the second event must show no span at
    // all.
    const Span outer("tenancy", field("user", "default"), field("n", 2));
    const Span inner("connect");
    MG_DEBUG("inside");
  }
  MG_DEBUG("outside");
  EXPECT_THAT(capture.without_time(),
              ElementsAre("DEBUG tenancy{user=default n=2}:connect: base::log::log_test: inside",
                          "DEBUG base::log::log_test: outside"));
}

// Spans made outside a task live in a thread-local list. The new thread starts with an empty one,
// so "main" must not label its line.
TEST(LogTest, SpansArePerThread) {
  const LogCapture capture(fixed_time());
  const Span outer("main");
  std::thread([] { MG_INFO("other"); }).join();
  EXPECT_THAT(capture.without_time(), ElementsAre(" INFO base::log::log_test: other"));
}

// Counts how often a macro's arguments are evaluated; a test sets it back to zero before use.
int g_evaluations = 0;
int counted(int v) {
  ++g_evaluations;
  return v;
}

TEST(LogTest, DisabledCallEvaluatesNothing) {
  const LogCapture capture(fixed_time(Level::Info));
  g_evaluations = 0;
  MG_DEBUG("value {}", counted(1), field("f", counted(2)));
  MG_TRACE("value {}", counted(1));
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(capture.lines().empty());

  // With Debug enabled, the message argument and the field value are each evaluated once, which
  // makes two.
  ASSERT_TRUE(capture.handle().set_default_level(Level::Debug));
  MG_DEBUG("value {}", counted(1), field("f", counted(2)));
  EXPECT_EQ(g_evaluations, 2);
  EXPECT_THAT(capture.without_time(), ElementsAre("DEBUG base::log::log_test: value 1 f=2"));
}

// One function, so that both rounds of a test pass through the same five call sites and meet
// whatever these cached the first time.
void log_each_level() {
  MG_TRACE("t");
  MG_DEBUG("d");
  MG_INFO("i");
  MG_WARN("w");
  MG_ERROR("e");
}

// The first round runs with no logging, so each site learns that it is off. Installing must make
// those cached answers stale, or the WARN and ERROR lines of the second round would be lost.
TEST(LogTest, NothingIsWrittenWithoutLogging) {
  uninstall_logging();
  log_each_level();  // fills the call sites' caches with "off"
  const LogCapture capture(fixed_time(Level::Warn));
  log_each_level();
  EXPECT_THAT(capture.without_time(), ElementsAre(" WARN base::log::log_test: w",
                                                  "ERROR base::log::log_test: e"));
}

// Called again after each level change, so a call site that kept an outdated threshold would show.
// The "lib::chatty::multi" event checks that a directive also covers the targets below its own.
void log_library_debug() {
  MG_LOG_TO(kChattyLibrary, Level::Debug, "chatty debug");
  MG_LOG_TO("lib::chatty::multi", Level::Debug, "chatty sub-target debug");
  MG_LOG_TO(kWireLibrary, Level::Debug, "wire debug");
  MG_LOG_TO(kWireLibrary, Level::Info, "wire info");
  MG_LOG_TO("manager::tenancies::tenancy", Level::Debug, "own debug");
  MG_LOG_TO("manager::tenancies::tenancy", Level::Trace, "own trace");
}

// At Info only the wire info line passes. At Debug the agent's own debug line joins it, its trace
// line stays below the level, and the libraries' debug lines are still held by their INFO
// directives.
TEST(LogTest, ReloadChangesOwnTargetsOnly) {
  LogCapture capture(fixed_time(Level::Info));
  log_library_debug();
  EXPECT_THAT(capture.without_time(), ElementsAre(" INFO lib::wire::proto: wire info"));

  capture.clear();
  ASSERT_TRUE(capture.handle().set_default_level(Level::Debug));
  log_library_debug();
  EXPECT_THAT(capture.without_time(),
              ElementsAre(" INFO lib::wire::proto: wire info",
                          "DEBUG manager::tenancies::tenancy: own debug"));

  capture.clear();
  ASSERT_TRUE(capture.handle().set_default_level(Level::Info));
  log_library_debug();
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.handle().named_directives().size(), 2u);
}

// log_message has no call site to cache a threshold, so it asks the filter on each call.
TEST(LogTest, LibraryBridgeIsFiltered) {
  const LogCapture capture(fixed_time(Level::Debug));
  log_message(Level::Debug, "manager::x", "passes");
  log_message(Level::Debug, kChattyLibrary, "blocked");
  log_message(Level::Warn, kChattyLibrary, "passes too");
  EXPECT_THAT(capture.without_time(),
              ElementsAre("DEBUG manager::x: passes", " WARN lib::chatty: passes too"));
}

// The handle outlives the capture on purpose. When the inner scope ends the filter is released,
// and the handle must report that.
TEST(LogTest, HandleFailsOnceLoggingIsGone) {
  LogReloadHandle handle;
  {
    const LogCapture capture(fixed_time());
    handle = capture.handle();
    EXPECT_TRUE(handle.set_default_level(Level::Debug));
    EXPECT_EQ(handle.named_directives().size(), 2u);
  }
  const auto result = handle.set_default_level(Level::Debug);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "subscriber no longer exists");
  EXPECT_TRUE(handle.named_directives().empty());
}

// The capture counts as the installed logging, so a second one is refused even with a valid
// filter, sink and clock.
TEST(LogTest, SecondInstallationFails) {
  const LogCapture capture;
  const auto second = install_logging(LogFilter::make_default(), std::make_shared<NullSink>(), [] { return kTime; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), LogError::Kind::AlreadyInstalled);
}

// Without a clock the lines would have no time to show: both ways of
// installing refuse, leave nothing installed and create no file.
TEST(InitLoggingTest, NoLoggingWithoutAClock) {
  const LogDir tmp;
  const std::vector<std::pair<std::string, std::function<Result<LogReloadHandle, LogError>()>>> installs{
      {"init", [&tmp] { return init_logging(tmp.path / "logs", WallClock{}); }},
      {"install", [] { return install_logging(LogFilter::make_default(), std::make_shared<NullSink>(), WallClock{}); }},
  };
  // The final uninstall_logging() returns false only if the refused attempt left nothing
  // installed.
  for (const auto& [name, install] : installs) {
    SCOPED_TRACE(name);
    uninstall_logging();
    const auto handle = install();
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), LogError::Kind::NoClock);
    EXPECT_EQ(handle.error().text(), "logging needs a clock");
    EXPECT_FALSE(uninstall_logging());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "logs"));
}

TEST(InitLoggingTest, CreatesPrivateDirectoriesAndDailyFile) {
  const LogDir tmp;
  // With this mask, files and directories made with the usual modes would come out as 0644 and
  // 0755, so the checks below can tell private modes from ordinary ones. The old mask is restored
  // before the first ASSERT, which may leave the test early.
  const mode_t old_mask = ::umask(022);
  const auto log_dir = tmp.path / "base" / "logs";
  uninstall_logging();
  auto handle = init_logging(log_dir, [] { return kTime; }, library_directives());
  ::umask(old_mask);
  ASSERT_TRUE(handle) << handle.error().text();

  MG_INFO("hello", field("n", 1));
  MG_DEBUG("hidden");
  EXPECT_EQ(handle->default_level(), Level::Info);

  // The clock is valid here, so the refusal comes from install_logging, the last step of
  // init_logging.
  const auto again = init_logging(log_dir, [] { return kTime; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LogError::Kind::AlreadyInstalled);
  uninstall_logging();

  const auto file = log_dir / "agent.log.2024-06-01";
  EXPECT_EQ(read_file(file), "2024-06-01T08:15:30.123456Z  INFO base::log::log_test: hello n=1\n");
  namespace fs = std::filesystem;
  // Masking with perms::all leaves the nine permission bits, so a set-group-ID bit inherited from
  // the parent directory does not matter.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp.path / "base").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(InitLoggingTest, FailsWhenTheFileCannotBeOpened) {
  const LogDir tmp;
  // A regular file stands where a directory is needed, which fails for root as well; missing
  // permissions would not.
  std::ofstream(tmp.path / "plain").put('x');
  uninstall_logging();
  const auto handle = init_logging(tmp.path / "plain" / "logs", [] { return kTime; });
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), LogError::Kind::OpenLogFile);
  EXPECT_THAT(handle.error().text(),
              ::testing::StartsWith("unable to open the log file: " + (tmp.path / "plain").string()));
  EXPECT_THAT(handle.error().text(), ::testing::HasSubstr("Not a directory (os error 20)"));
  // Nothing was installed: a later attempt may succeed.
  EXPECT_FALSE(uninstall_logging());
}

// Eight threads write 500 lines each, 4000 in all. Mixed lines break the pattern and lost ones
// change the count.
TEST(InitLoggingTest, LinesOfManyThreadsStayWhole) {
  const LogDir tmp;
  uninstall_logging();
  ASSERT_TRUE(init_logging(tmp.path, [] { return kTime; }));
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  const std::string payload(300, 'x');
  {
    // The jthreads join when this vector goes out of scope, so every line has been logged before
    // the logging is removed and the file read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLines; ++i) MG_INFO("line", field("t", t), field("i", i), field("p", payload));
      });
    }
  }
  uninstall_logging();
  std::istringstream lines(read_file(tmp.path / "agent.log.2024-06-01"));
  // A single digit is enough for t, which runs from 0 to 7.
  const std::regex shape(R"(2024-06-01T08:15:30\.123456Z  INFO base::log::log_test: line t=\d i=\d+ p=x{300})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace base::log
