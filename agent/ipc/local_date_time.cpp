/*
 * Converts local date-times between parts, chrono time points and text. from_parts() checks the
 * rules the rest relies on: the date exists, and a fraction of a second or more occurs only in
 * second 59. parse() moves a Cursor through the text and checks each field's range as it reads it;
 * whether the day exists is decided last, so a malformed text is reported as such first.
 * text_size() and write_text() pick the year and fraction widths by the same rules and must be
 * changed together.
 */
#include "ipc/local_date_time.hpp"

#include <array>
#include <algorithm>

namespace ipc {
namespace {

namespace chrono = std::chrono;

// The messages are string literals, so the views that parse() returns stay valid for the whole run
// of the program.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

bool day_exists(int year, unsigned month, unsigned day) {
  return chrono::year_month_day{chrono::year{year}, chrono::month{month}, chrono::day{day}}.ok();
}

// How many digits the fraction is written with: none for a whole second, else
// the shortest of milliseconds, microseconds and nanoseconds that is exact.
unsigned fraction_digits(std::uint32_t fraction) {
  if (fraction == 0) return 0;
  if (fraction % 1'000'000 == 0) return 3;
  if (fraction % 1'000 == 0) return 6;
  return 9;
}

unsigned decimal_digits(std::uint32_t value) {
  unsigned digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// A cursor over the text with the parser's failure rules: a field cut off at
// the end is "premature end of input", a wrong character is "invalid".
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Must not be called at the end of the text; callers test at_end() first.
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  std::string_view rest() const { return text_.substr(pos_); }

  // Picks the error for a missing character: "2024-" gives "premature end of input", "2024-x"
  // gives "input contains invalid characters".
  std::string_view missing() const { return at_end() ? kTooShort : kInvalid; }

  base::Result<void, std::string_view> literal(char c) {
    if (at_end() || peek() != c) return std::unexpected(missing());
    ++pos_;
    return {};
  }

  // Between `min_digits` and `max_digits` decimal digits; the value must lie
  // in [low, high].
  base::Result<std::uint32_t, std::string_view> number(unsigned min_digits, unsigned max_digits,
                                                       std::uint32_t low, std::uint32_t high) {
    std::uint64_t value = 0;
    unsigned digits = 0;
    // Stops at `max_digits` and leaves further digits to the next step. In "2024-123" the month is
    // 12, and the 3 then fails as the wrong separator.
    while (digits < max_digits && !at_end() && is_digit(peek())) {
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos_;
      ++digits;
    }
    if (digits < min_digits) return std::unexpected(missing());
    if (value < low || value > high) return std::unexpected(kOutOfRange);
    return static_cast<std::uint32_t>(value);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

base::Result<int, std::string_view> parse_year(Cursor& cursor) {
  if (!cursor.at_end() && (cursor.peek() == '+' || cursor.peek() == '-')) {
    const bool negative = cursor.peek() == '-';
    cursor.advance();
    // A signed year may have any number of digits; beyond the range it is
    // out of range rather than malformed.
    std::uint64_t value = 0;
    unsigned digits = 0;
    while (!cursor.at_end() && Cursor::is_digit(cursor.peek())) {
      // Once the value is above the limit, no more digits are added, so it never exceeds 327679
      // and cannot overflow however long the year is.
      if (value <= static_cast<std::uint64_t>(LocalDateTime::kMaxYear)) {
        value = value * 10 + static_cast<unsigned>(cursor.peek() - '0');
      }
      cursor.advance();
      ++digits;
    }
    if (digits == 0) return std::unexpected(cursor.missing());
    if (value > static_cast<std::uint64_t>(LocalDateTime::kMaxYear)) return std::unexpected(kOutOfRange);
    return negative ? -static_cast<int>(value) : static_cast<int>(value);
  }
  // Without a sign at most four digits are read, so "12024-01-01" stops after 1202 and fails at
  // the 4. This is why larger years are written with a plus sign.
  auto year = cursor.number(1, 4, 0, 9999);
  if (!year) return std::unexpected(year.error());
  return static_cast<int>(*year);
}

}  // namespace

std::optional<LocalDateTime> LocalDateTime::from_parts(int year, unsigned month, unsigned day, unsigned hour,
                                                       unsigned minute, unsigned second,
                                                       std::uint32_t nanosecond) {
  // These ranges come first because the chrono types hold only small values, and a number outside
  // their range would not be kept reliably.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (!day_exists(year, month, day)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59 || nanosecond >= 2 * kNanosPerSecond) return std::nullopt;
  if (nanosecond >= kNanosPerSecond && second != 59) return std::nullopt;
  LocalDateTime value;
  value.year_ = year;
  value.month_ = static_cast<std::uint8_t>(month);
  value.day_ = static_cast<std::uint8_t>(day);
  value.hour_ = static_cast<std::uint8_t>(hour);
  value.minute_ = static_cast<std::uint8_t>(minute);
  value.second_ = static_cast<std::uint8_t>(second);
  value.nanosecond_ = nanosecond;
  return value;
}

LocalDateTime LocalDateTime::from_local_time(chrono::local_time<chrono::nanoseconds> time) {
  // floor rounds towards the past also before 1970, so the time of day is never negative: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto days = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date{days};
  const chrono::hh_mm_ss<chrono::nanoseconds> clock{time - days};
  LocalDateTime value;
  value.year_ = static_cast<int>(date.year());
  value.month_ = static_cast<std::uint8_t>(static_cast<unsigned>(date.month()));
  value.day_ = static_cast<std::uint8_t>(static_cast<unsigned>(date.day()));
  value.hour_ = static_cast<std::uint8_t>(clock.hours().count());
  value.minute_ = static_cast<std::uint8_t>(clock.minutes().count());
  value.second_ = static_cast<std::uint8_t>(clock.seconds().count());
  // Always below one second, so a time point never produces a leap second here.
  value.nanosecond_ = static_cast<std::uint32_t>(clock.subseconds().count());
  return value;
}

chrono::local_time<chrono::nanoseconds> LocalDateTime::to_local_time() const {
  const chrono::local_days days{chrono::year{year_} / chrono::month{month_} / chrono::day{day_}};
  return days + chrono::hours{hour_} + chrono::minutes{minute_} + chrono::seconds{second_} +
         chrono::nanoseconds{nanosecond_};
}

std::size_t LocalDateTime::text_size() const {
  std::size_t size = 15;  // "-MM-DDTHH:MM:SS"
  if (year_ >= 0 && year_ <= 9999) {
    size += 4;
  } else {
    const auto magnitude = static_cast<std::uint32_t>(year_ < 0 ? -static_cast<std::int64_t>(year_) : year_);
    // A sign and at least four digits: -5 takes five characters ("-0005") and 12345 takes six
    // ("+12345").
    size += 1 + std::max(4u, decimal_digits(magnitude));
  }
  // The remainder drops the extra second of a leap second: 1'500'000'000 becomes 500'000'000,
  // which needs three digits.
  const unsigned digits = fraction_digits(nanosecond_ % kNanosPerSecond);
  return digits == 0 ? size : size + 1 + digits;
}

// The longest text is 31 characters: a sign, five year digits, 15 for the rest and 10 for the
// fraction. No terminating zero is written, so callers must use the returned length.
std::size_t LocalDateTime::write_text(char* out) const {
  char* p = out;
  // Fills the field from the right, which pads with zeros: 7 in width 2 gives "07".
  auto put_digits = [&p](std::uint32_t value, unsigned width) {
    for (unsigned i = width; i > 0; --i) {
      p[i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  if (year_ >= 0 && year_ <= 9999) {
    put_digits(static_cast<std::uint32_t>(year_), 4);
  } else {
    *p++ = year_ < 0 ? '-' : '+';
    const auto magnitude = static_cast<std::uint32_t>(year_ < 0 ? -static_cast<std::int64_t>(year_) : year_);
    put_digits(magnitude, std::max(4u, decimal_digits(magnitude)));
  }
  // Turns the stored second 59 back into 60.
  const unsigned leap = nanosecond_ >= kNanosPerSecond ? 1 : 0;
  *p++ = '-';
  put_digits(month_, 2);
  *p++ = '-';
  put_digits(day_, 2);
  *p++ = 'T';
  put_digits(hour_, 2);
  *p++ = ':';
  put_digits(minute_, 2);
  *p++ = ':';
  put_digits(second_ + leap, 2);
  const std::uint32_t fraction = nanosecond_ % kNanosPerSecond;
  switch (fraction_digits(fraction)) {
    case 3:
      *p++ = '.';
      put_digits(fraction / 1'000'000, 3);
      break;
    case 6:
      *p++ = '.';
      // 250'000 becomes 250, which width 6 writes as "000250".
      put_digits(fraction / 1'000, 6);
      break;
    case 9:
      *p++ = '.';
      put_digits(fraction, 9);
      break;
    default:
      break;
  }
  return static_cast<std::size_t>(p - out);
}

std::string LocalDateTime::to_string() const {
  std::array<char, kMaxTextSize> buffer{};
  return std::string(buffer.data(), write_text(buffer.data()));
}

base::Result<LocalDateTime, std::string_view> LocalDateTime::parse(std::string_view text) {
  Cursor cursor(text);
  const auto year = parse_year(cursor);
  if (!year) return std::unexpected(year.error());
  std::uint32_t parts[5] = {};  // month, day, hour, minute, second
  // Each row holds the separator before a field and the field's range; seconds go up to 60 to
  // admit a leap second.
  constexpr struct {
    char before;
    std::uint32_t low, high;
  } kFields[5] = {{'-', 1, 12}, {'-', 1, 31}, {'T', 0, 23}, {':', 0, 59}, {':', 0, 60}};
  for (std::size_t i = 0; i < 5; ++i) {
    if (auto ok = cursor.literal(kFields[i].before); !ok) return std::unexpected(ok.error());
    // One digit is enough, so "2024-3-5T1:2:3" is accepted although write_text() always writes
    // two.
    auto value = cursor.number(1, 2, kFields[i].low, kFields[i].high);
    if (!value) return std::unexpected(value.error());
    parts[i] = *value;
  }
  std::uint32_t nanosecond = 0;
  if (!cursor.at_end() && cursor.peek() == '.') {
    cursor.advance();
    unsigned digits = 0;
    while (!cursor.at_end() && Cursor::is_digit(cursor.peek())) {
      // Digits after the ninth are dropped without rounding, so the value stays at or below
      // 999'999'999.
      if (digits < 9) nanosecond = nanosecond * 10 + static_cast<unsigned>(cursor.peek() - '0');
      ++digits;
      cursor.advance();
    }
    if (digits == 0) return std::unexpected(cursor.missing());
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500'000'000.
    for (; digits < 9; ++digits) nanosecond *= 10;
  }
  while (!cursor.at_end() && (cursor.peek() == ' ' || cursor.peek() == '\t')) cursor.advance();
  if (!cursor.at_end()) return std::unexpected(kTooLong);

  if (*year < kMinYear) return std::unexpected(kOutOfRange);
  // Month and day are each in range by now, but together they may not exist, as with 30 February.
  if (!day_exists(*year, parts[0], parts[1])) return std::unexpected(kImpossible);
  unsigned second = parts[4];
  // Second 60 with ".5" becomes second 59 with 1'500'000'000 nanoseconds, the only form
  // from_parts() accepts for it.
  if (second == 60) {
    second = 59;
    nanosecond += kNanosPerSecond;
  }
  auto value = from_parts(*year, parts[0], parts[1], parts[2], parts[3], second, nanosecond);
  if (!value) return std::unexpected(kImpossible);
  return *value;
}

}  // namespace ipc
