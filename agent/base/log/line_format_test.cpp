/*
 * Pins the exact bytes of time stamps, level texts, whole lines and dates, since a change in any
 * of them alters what readers of the log see. Times are built from UTC calendar days, so the
 * results do not depend on the machine's time zone.
 */
#include "base/log/line_format.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace base::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::string time_text(TimePoint t) {
  fmt::memory_buffer out;
  append_time(out, t);
  return fmt::to_string(out);
}

TEST(LineFormatTest, TimeIsUtcWithMicroseconds) {
  // Covers the cut to microseconds (123456789ns gives .123456, not .123457), a leap day, and times
  // before 1970, which must round down to the earlier day.
  const struct {
    TimePoint time;
    std::string_view text;
  } cases[] = {
      {TimePoint{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2024y / 6 / 1} + 8h + 15min + 30s + 123456789ns, "2024-06-01T08:15:30.123456Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999999Z"},
      {TimePoint{} - 1us, "1969-12-31T23:59:59.999999Z"},
      {sys_days{1700y / 3 / 1} + 1s, "1700-03-01T00:00:01.000000Z"},
      {sys_days{2262y / 4 / 11}, "2262-04-11T00:00:00.000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text(c.time), c.text);
}

TEST(LineFormatTest, LevelsAreFiveCharacters) {
  EXPECT_EQ(level_text(Level::Trace), "TRACE");
  EXPECT_EQ(level_text(Level::Debug), "DEBUG");
  EXPECT_EQ(level_text(Level::Info), " INFO");
  EXPECT_EQ(level_text(Level::Warn), " WARN");
  EXPECT_EQ(level_text(Level::Error), "ERROR");
}

TEST(LineFormatTest, LineIsByteExact) {
  const TimePoint t = sys_days{2024y / 6 / 1} + 8h + 15min + 30s + 123456us;
  fmt::memory_buffer out;
  append_line(out, t, Level::Warn, "", "marrowgate_service::manager_service",
              "Error cleaning up logs: boom");
  // Two blanks before WARN: the separator and the padding of the level.
  EXPECT_EQ(fmt::to_string(out),
            "2024-06-01T08:15:30.123456Z  WARN marrowgate_service::manager_service: "
            "Error cleaning up logs: boom\n");

  // append_line only appends, so the first line has to be cleared.
  out.clear();
  // The spans bring their own trailing ": ", and append_line adds nothing between them and the
  // target.
  append_line(out, t, Level::Debug, "tenancy{user=default}:connect: ", "manager", "go n=1");
  EXPECT_EQ(fmt::to_string(out),
            "2024-06-01T08:15:30.123456Z DEBUG tenancy{user=default}:connect: manager: go n=1\n");
}

TEST(LineFormatTest, DateIsTheUtcDate) {
  // One minute before midnight is still the first of June.
  EXPECT_EQ(utc_date_text(sys_days{2024y / 6 / 1} + 23h + 59min), "2024-06-01");
  EXPECT_EQ(utc_date_text(sys_days{2024y / 6 / 2}), "2024-06-02");
}

}  // namespace
}  // namespace base::log
