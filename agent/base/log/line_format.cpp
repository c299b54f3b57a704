/*
 * Builds the text of a log line in the caller's buffer, and the date text for daily files.
 * append_line puts the parts in order and calls append_time for the time stamp. Both the stamp and
 * the date split the time with the same rounding down to UTC days, so they agree on the day.
 */
#include "base/log/line_format.hpp"

#include <iterator>

namespace base::log {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;

// Keeps the year within the four places that append_time fills.
bool fits_four_digits(std::chrono::year year) {
  return year.ok() && static_cast<int>(year) >= 0 && static_cast<int>(year) <= 9999;
}

// Writes `value` as exactly `width` decimal digits, zero-padded.
void put_digits(char* at, int width, unsigned value) {
  // Fills from the right: 7 in two places gives "07". Digits beyond the width would be lost.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void append_time(fmt::memory_buffer& out, TimePoint time) {
  // Rounds down, also before 1970: one microsecond before the epoch gives 1969-12-31 and a clock
  // of 23:59:59.999999, never a negative time of day.
  const auto day = floor<days>(time);
  const std::chrono::year_month_day date{day};
  if (!fits_four_digits(date.year())) {
    out.append(std::string_view("<unknown time>"));
    return;
  }
  const std::chrono::hh_mm_ss clock{floor<microseconds>(time) - day};
  // Written digit by digit: this runs for every line, and fmt's padded
  // fields cost several times more.
  char text[] = "YYYY-MM-DDThh:mm:ss.uuuuuuZ";
  // The offsets are those of the placeholders in the template; its separators stay as they are.
  put_digits(text, 4, static_cast<unsigned>(static_cast<int>(date.year())));
  put_digits(text + 5, 2, static_cast<unsigned>(date.month()));
  put_digits(text + 8, 2, static_cast<unsigned>(date.day()));
  put_digits(text + 11, 2, static_cast<unsigned>(clock.hours().count()));
  put_digits(text + 14, 2, static_cast<unsigned>(clock.minutes().count()));
  put_digits(text + 17, 2, static_cast<unsigned>(clock.seconds().count()));
  put_digits(text + 20, 6, static_cast<unsigned>(clock.subseconds().count()));
  // Leaves out the terminating zero that sizeof counts.
  out.append(std::string_view(text, sizeof(text) - 1));
}

std::string utc_date_text(TimePoint time) {
  const std::chrono::year_month_day date{floor<days>(time)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

void append_line(fmt::memory_buffer& out, TimePoint time, Level level, std::string_view spans,
                 std::string_view target, std::string_view body) {
  // The stamp has 27 characters and the level five, so with the two blanks the spans start at
  // offset 34, unless the time is unknown.
  append_time(out, time);
  out.push_back(' ');
  out.append(level_text(level));
  out.push_back(' ');
  out.append(spans);
  out.append(target);
  out.append(std::string_view(": "));
  out.append(body);
  out.push_back('\n');
}

}  // namespace base::log
