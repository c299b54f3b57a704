/*
 * Checks DailyFileWriter against real files in a temporary directory, with every instant passed
 * in, so that no test depends on the clock. The tests open a writer at one time, write lines
 * stamped with other times and read the files back to see which day's file took each line. Besides
 * the plain change of day they cover a new file that cannot be opened, a directory removed
 * meanwhile, a symlink and a clock that goes back.
 */
#include "base/log/daily_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory, removed with its contents at the end of the test. The tests declare it before
// the writer, so the writer is destroyed first.
struct DailyDir {
  DailyDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "mg-daily-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~DailyDir() { fs::remove_all(path); }
  fs::path path;
};

// Sets TZ for one test, so that a local-time slip would show.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Returns the whole file as bytes; a file that cannot be opened reads as empty, so the comparison
// fails instead of throwing.
std::string read_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const TimePoint kDay13 = sys_days{2026y / 12 / 13};
const TimePoint kDay14 = sys_days{2026y / 12 / 14};

// POSIX offsets count westward, so "UTC-10" lies ten hours ahead of UTC. Lines a and b fall on two
// local dates but one UTC date.
TEST(DailyFileWriterTest, RollsOverAtUtcMidnightNotLocalMidnight) {
  // UTC+10: local midnight is 14:00 UTC.
  const ScopedTimeZone tz("UTC-10");
  const DailyDir tmp;
  auto writer = DailyFileWriter::open(tmp.path, "agent.log", kDay13 + 13h + 59min);
  ASSERT_TRUE(writer);
  EXPECT_EQ((*writer)->current_path(), tmp.path / "agent.log.2026-12-13");

  (*writer)->write_line("a\n", kDay13 + 13h + 59min + 59s);
  (*writer)->write_line("b\n", kDay13 + 14h);  // local midnight
  (*writer)->write_line("c\n", kDay14 - 1us);
  (*writer)->write_line("d\n", kDay14);
  (*writer)->write_line("e\n", kDay14 + 23h);
  EXPECT_EQ((*writer)->current_path(), tmp.path / "agent.log.2026-12-14");

  // c, one microsecond before UTC midnight, still belongs to the 13th; d, exactly at midnight, is
  // the first line of the 14th.
  EXPECT_EQ(read_log(tmp.path / "agent.log.2026-12-13"), "a\nb\nc\n");
  EXPECT_EQ(read_log(tmp.path / "agent.log.2026-12-14"), "d\ne\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 2);
}

TEST(DailyFileWriterTest, KeepsThePreviousFileWhenTheNewDayCannotBeOpened) {
  const DailyDir tmp;
  // A directory of that name cannot be opened for writing, so the rollover fails.
  fs::create_directory(tmp.path / "agent.log.2026-12-14");  // blocks the 14th's file
  auto writer = DailyFileWriter::open(tmp.path, "agent.log", kDay13);
  ASSERT_TRUE(writer);
  (*writer)->write_line("13th\n", kDay13 + 1h);
  (*writer)->write_line("14th\n", kDay14 + 1s);
  // The name is free again, yet the line at 02:00 must still go to the 13th's file.
  fs::remove(tmp.path / "agent.log.2026-12-14");
  // Not retried before the next day.
  (*writer)->write_line("14th later\n", kDay14 + 2h);
  EXPECT_FALSE(fs::exists(tmp.path / "agent.log.2026-12-14"));
  (*writer)->write_line("15th\n", kDay14 + 24h);

  EXPECT_EQ(read_log(tmp.path / "agent.log.2026-12-13"), "13th\n14th\n14th later\n");
  EXPECT_EQ(read_log(tmp.path / "agent.log.2026-12-15"), "15th\n");
}

TEST(DailyFileWriterTest, AppendsToAnExistingFile) {
  const DailyDir tmp;
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // writer opens it.
  std::ofstream(tmp.path / "agent.log.2026-12-13") << "earlier\n";
  auto writer = DailyFileWriter::open(tmp.path, "agent.log", kDay13);
  ASSERT_TRUE(writer);
  (*writer)->write_line("later\n", kDay13);
  EXPECT_EQ(read_log(tmp.path / "agent.log.2026-12-13"), "earlier\nlater\n");
}

TEST(DailyFileWriterTest, RecreatesAMissingDirectoryAtRollover) {
  const DailyDir tmp;
  // "logs" does not exist yet: open has to create it.
  auto writer = DailyFileWriter::open(tmp.path / "logs", "agent.log", kDay13);
  ASSERT_TRUE(writer);
  fs::remove_all(tmp.path / "logs");
  (*writer)->write_line("x\n", kDay14);
  EXPECT_EQ(read_log(tmp.path / "logs" / "agent.log.2026-12-14"), "x\n");
}

TEST(DailyFileWriterTest, RefusesASymlinkInPlaceOfTheFile) {
  const DailyDir tmp;
  std::ofstream(tmp.path / "elsewhere") << "keep\n";
  // The link leads to an existing, writable file, so an open that followed it would succeed.
  fs::create_symlink(tmp.path / "elsewhere", tmp.path / "agent.log.2026-12-13");
  const auto writer = DailyFileWriter::open(tmp.path, "agent.log", kDay13);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), LogError::Kind::OpenLogFile);
  EXPECT_EQ(read_log(tmp.path / "elsewhere"), "keep\n");
}

TEST(DailyFileWriterTest, ClockGoingBackKeepsTheCurrentFile) {
  const DailyDir tmp;
  auto writer = DailyFileWriter::open(tmp.path, "agent.log", kDay14);
  ASSERT_TRUE(writer);
  (*writer)->write_line("x\n", kDay13);
  // The line's own date does not matter here: the writer stays with the later day.
  EXPECT_EQ(read_log(tmp.path / "agent.log.2026-12-14"), "x\n");
  EXPECT_FALSE(fs::exists(tmp.path / "agent.log.2026-12-13"));
}

}  // namespace
}  // namespace base::log
