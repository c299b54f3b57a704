/*
 * Tests the clean-up in two ways. The first tests use an in-memory directory and a fixed clock,
 * which makes ages exact and lets them include entries that are hard to create on disk, such as
 * one without a type. The later ones use the real directory implementation in a temporary
 * directory, to check what it reports and how its errors read. Expected removals are compared in
 * order, so they also show that entries are handled as listed.
 */
#include "base/log/clean_up.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace base::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Noon puts ages counted from a date in a name at half days: from the start of 2024-06-02 it is
// 8.5 days. The 250 ms keep the clock off a whole second.
const system_clock::time_point kNow = sys_days{2024y / 6 / 10} + 12h + 250ms;

// Stands in for the file system: it returns the prepared entries and notes what it was asked to
// do. Removing a file does not take it out of `entries`.
class FakeDirectory final : public LogDirectory {
 public:
  base::Result<std::vector<DirectoryEntry>> list(const fs::path& dir) override {
    listed = dir;
    if (list_error) return std::unexpected(*list_error);
    return entries;
  }
  base::Result<void> remove(const fs::path& file) override {
    // Noted before the failure check, so `removed` lists attempts, including those that fail.
    removed.push_back(file.filename().string());
    if (file.filename() == fail_removal) return base::fail("busy");
    return {};
  }

  std::vector<DirectoryEntry> entries;
  std::optional<base::Error> list_error;
  fs::path listed;
  std::vector<std::string> removed;
  std::string fail_removal;
};

// An entry created `age` before `kNow`; a negative age puts its creation in the future.
DirectoryEntry file(std::string name, system_clock::duration age,
                    EntryType type = EntryType::Regular) {
  return {std::move(name), type, kNow - age};
}

TEST(CleanUpOldLogsTest, EdgeCases) {
  FakeDirectory dir;
  // These entries have a creation time unless noted, so dates in their names do not matter. The
  // limit is tested from both sides: 604800 s exactly stays, while one second or one nanosecond
  // more goes.
  dir.entries = {
      file("agent.log", days(8)),
      file("old-agent.log.bak", days(8)),
      file("Agent.log.2020-01-01", days(300)),
      file("agent.log.d", days(30), EntryType::Directory),
      file("agent.log.2024-06-03", 604800s),
      file("agent.log.2024-06-02", 604800s + 1s),
      file("agent.log.2024-06-02.frac", 604800s + 1ns),
      // Written today but created long ago: its creation time counts.
      file("agent.log.2024-05-31", days(10)),
      file("agent.log.future", -1s),
      file("agent.log.\xff\xfe", days(30)),
      file("agent.log.\xc0\xae", days(30)),  // overlong form
      file("agent.log.link", days(30), EntryType::Symlink),
      file("agent.log.fifo", days(30), EntryType::Other),
      {"agent.log.no-metadata", std::nullopt, kNow - days(30)},
      {"agent.log.no-birth-time", EntryType::Regular, std::nullopt},
      file("agent.txt", days(30)),
      file("agent.log.2024-06-10", 0s),
      file("agent.log.\xc3\xa9", days(30)),  // valid UTF-8 ("é")
  };
  std::vector<std::string> ran_blocking;
  const CleanUpHooks hooks{
      .directory = dir,
      .now = [] { return kNow; },
      .run_blocking = [&](std::function<void()> work) {
        // One element is added per call of the runner; only their number is compared below, to
        // show that each removal went through it.
        ran_blocking.push_back(std::to_string(dir.removed.size()));
        work();
      },
  };
  ASSERT_TRUE(clean_up_old_logs("/var/lib/Marrowgate/logs", hooks));
  EXPECT_EQ(dir.listed, "/var/lib/Marrowgate/logs");
  EXPECT_THAT(dir.removed, ElementsAre("agent.log", "old-agent.log.bak", "agent.log.2024-06-02",
                                       "agent.log.2024-06-02.frac", "agent.log.2024-05-31",
                                       "agent.log.\xc3\xa9"));
  EXPECT_EQ(ran_blocking.size(), dir.removed.size());
}

// Where the file system keeps no creation time, a daily file's date counts
// from the start of its day; nothing else tells a file's age.
TEST(CleanUpOldLogsTest, WithoutCreationTimeTheDateInTheNameCounts) {
  auto no_birth_time = [](std::string name, EntryType type = EntryType::Regular) {
    return DirectoryEntry{std::move(name), type, std::nullopt};
  };
  FakeDirectory dir;
  // Near misses among the names: 2024-02-30 is no real day, "2024-6-01" is one character short,
  // "2O24" holds a letter O, and "+024" has a sign that a lenient number parser would accept. The
  // date in 2099 is valid but in the future. The entry without a type is kept although its name is
  // old enough.
  dir.entries = {
      no_birth_time("agent.log.2024-06-02"),  // 8.5 days
      no_birth_time("agent.log.2024-06-03"),  // 7.5 days
      no_birth_time("agent.log.2024-06-04"),  // 6.5 days
      no_birth_time("old-agent.log.2024-01-01"),
      no_birth_time("agent.log.2024-02-30"),
      no_birth_time("agent.log.2024-6-01"),
      no_birth_time("agent.log.2024-01-01.gz"),
      no_birth_time("agent.log.2O24-01-01"),
      no_birth_time("agent.log.+024-01-01"),
      no_birth_time("Agent.log.2024-01-01"),
      no_birth_time("agent.log.2099-01-01"),
      no_birth_time("agent.log.bak"),
      no_birth_time("agent.log.2024-01-01", EntryType::Directory),
      no_birth_time("agent.log.2024-01-01.link", EntryType::Symlink),
      {"agent.log.2024-01-02", std::nullopt, std::nullopt},
      // A creation time, where there is one, counts instead of the name.
      file("agent.log.2024-01-03", days(1)),
  };
  ASSERT_TRUE(clean_up_old_logs("logs", {.directory = dir, .now = [] { return kNow; }, .run_blocking = {}}));
  // 2024-06-03 goes at 7.5 days, while 2024-06-04 stays at 6.5.
  EXPECT_THAT(dir.removed, ElementsAre("agent.log.2024-06-02", "agent.log.2024-06-03", "old-agent.log.2024-01-01"));
}

TEST(CleanUpOldLogsTest, FailedDeletionIsIgnored) {
  FakeDirectory dir;
  dir.entries = {file("agent.log.1", days(9)), file("agent.log.2", days(9))};
  dir.fail_removal = "agent.log.1";
  ASSERT_TRUE(clean_up_old_logs("logs", {.directory = dir, .now = [] { return kNow; }, .run_blocking = {}}));
  // The second name shows that the loop went on after the first removal failed, and the call as a
  // whole still succeeded.
  EXPECT_THAT(dir.removed, ElementsAre("agent.log.1", "agent.log.2"));
}

TEST(CleanUpOldLogsTest, ListingFailureIsReturned) {
  FakeDirectory dir;
  dir.list_error = base::Error("logs: Permission denied (os error 13)");
  const auto result = clean_up_old_logs("logs", {.directory = dir, .now = [] { return kNow; }, .run_blocking = {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LogError::Kind::ListLogDirectory);
  // The text is the description of the error's kind followed by the cause, and formatting the
  // error must give the same text.
  EXPECT_EQ(result.error().text(),
            "unable to list the log directory: logs: Permission denied (os error 13)");
  EXPECT_EQ(fmt::format("{}", result.error()), result.error().text());
}

// A fresh directory for one test, deleted with its contents when the test leaves its scope, also
// after a failed ASSERT.
struct CleanUpDir {
  CleanUpDir() {
    // `mkdtemp` replaces the six X's in place, so it needs a writable buffer rather than a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "mg-clean-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~CleanUpDir() { fs::remove_all(path); }
  fs::path path;
};

// Today's daily file: new by its creation time and by its name alike.
std::string todays_log() {
  // Flooring the system clock to days gives the UTC date, the same day boundary the clean-up uses
  // for names. Zero padding keeps the date at the ten characters it expects.
  const year_month_day today{floor<days>(system_clock::now())};
  return fmt::format("agent.log.{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                     static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
}

TEST(SystemLogDirectoryTest, ListsTypesAndBirthTimes) {
  const CleanUpDir tmp;
  const std::string today = todays_log();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // listing.
  std::ofstream(tmp.path / today) << "x";
  fs::create_directory(tmp.path / "agent.log.d");
  fs::create_symlink(tmp.path / today, tmp.path / "agent.log.link");
  std::ofstream(tmp.path / "agent.log.\xff") << "x";

  const auto directory = system_log_directory();
  auto entries = directory->list(tmp.path);
  ASSERT_TRUE(entries);
  std::map<std::string, DirectoryEntry> by_name;
  for (auto& e : *entries) by_name[e.name] = e;
  // Exactly the four entries made above, so "." and ".." must not be listed.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name[today].type, EntryType::Regular);
  EXPECT_EQ(by_name["agent.log.d"].type, EntryType::Directory);
  // The link's own type is expected, not that of the regular file it points to.
  EXPECT_EQ(by_name["agent.log.link"].type, EntryType::Symlink);
  EXPECT_EQ(by_name["agent.log.\xff"].type, EntryType::Regular);
  // Not every file system reports a birth time; where it does, it is recent.
  for (const auto& [name, entry] : by_name) {
    // `abs` allows the birth time to lie slightly on either side of this later clock reading.
    if (entry.created) EXPECT_LT(abs(system_clock::now() - *entry.created), minutes(10)) << name;
  }

  // Everything is new: nothing goes.
  ASSERT_TRUE(clean_up_old_logs(
      tmp.path, {.directory = *directory, .now = [] { return system_clock::now(); }, .run_blocking = {}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 4);

  ASSERT_TRUE(directory->remove(tmp.path / today));
  EXPECT_FALSE(fs::exists(tmp.path / today));
}

TEST(SystemLogDirectoryTest, MissingDirectoryFailsTheCleanUp) {
  const CleanUpDir tmp;
  const auto directory = system_log_directory();
  // The listing fails before the clock is read, so the fixed time has no effect here.
  const auto result =
      clean_up_old_logs(tmp.path / "missing", {.directory = *directory, .now = [] { return kNow; }, .run_blocking = {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "unable to list the log directory: " +
                                       (tmp.path / "missing").string() +
                                       ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace base::log
