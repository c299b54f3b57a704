#pragma once
// A wall-clock date and time without zone or offset (the computer's local
// time), with nanoseconds, and its text form on the pipe and in the log:
// 2024-03-05T14:07:09, followed by ".500", ".000250" or ".000000001" when the
// second is not whole. A leap second is held as second 59 with a fraction of
// one second or more, and written as second 60.

#include "base/error/error.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

class LocalDateTime {
 public:
  static constexpr int kMinYear = -32767;
  static constexpr int kMaxYear = 32767;
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  // Midnight at the start of 1 January 1970.
  LocalDateTime() = default;

  // None when a part is out of range, the day does not exist in its month, or
  // a fraction of a second or more is given for a second other than 59.
  static std::optional<LocalDateTime> from_parts(int year, unsigned month, unsigned day, unsigned hour,
                                                 unsigned minute, unsigned second,
                                                 std::uint32_t nanosecond = 0);
  static LocalDateTime from_local_time(std::chrono::local_time<std::chrono::nanoseconds> time);

  // A leap second counts as the first second of the next minute.
  std::chrono::local_time<std::chrono::nanoseconds> to_local_time() const;

  int year() const { return year_; }
  unsigned month() const { return month_; }
  unsigned day() const { return day_; }
  unsigned hour() const { return hour_; }
  unsigned minute() const { return minute_; }
  unsigned second() const { return second_; }
  // Below one second except during a leap second.
  std::uint32_t nanosecond() const { return nanosecond_; }

  std::string to_string() const;
  // The length of `to_string()`, computed without building it.
  std::size_t text_size() const;
  // Writes the text form into `out` (room for kMaxTextSize characters) and
  // returns its length; no allocation.
  static constexpr std::size_t kMaxTextSize = 32;
  std::size_t write_text(char* out) const;

  // Reads the form that `to_string` writes (with a fraction of one to nine
  // digits, further digits ignored, and blanks after the time). The error is
  // one of the parser's fixed messages, such as "trailing input".
  static base::Result<LocalDateTime, std::string_view> parse(std::string_view text);

  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;

 private:
  // Declared most significant first, so that the defaulted ordering is
  // chronological.
  std::int32_t year_ = 1970;
  std::uint8_t month_ = 1;
  std::uint8_t day_ = 1;
  std::uint8_t hour_ = 0;
  std::uint8_t minute_ = 0;
  std::uint8_t second_ = 0;
  std::uint32_t nanosecond_ = 0;
};

}  // namespace ipc
