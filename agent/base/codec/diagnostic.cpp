/*
 * Appends floating-point numbers and date-times as text to the caller's string. `append_float`
 * handles NaN and the infinities itself and passes finite values on in their own precision, to be
 * written in fixed or scientific notation by magnitude. Date-times take a separate path with no
 * shared state.
 */
#include "base/codec/diagnostic.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace base::codec {
namespace {

// The exponent without "+" or leading zeros: "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16".
void append_scientific(std::string& out, std::string_view text) {
  // Relies on `text` having an "e" with digits after it, which `std::to_chars` guarantees in
  // scientific format.
  const std::size_t e = text.find('e');
  out.append(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out.push_back('-');
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out.append(exponent);
}

// `F` selects the `std::to_chars` overload, and with it the fewest digits that read back as the
// same value: 0.1f gives "0.1", but widened to double it would give "0.10000000149011612".
template <class F>
void append_shortest(std::string& out, F value) {
  std::array<char, 64> buf;
  const F magnitude = std::fabs(value);
  // Very small and very large magnitudes read better with an exponent.
  if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    append_scientific(out, std::string_view(buf.data(), end));
    return;
  }
  // Zero also comes here, giving "0.0", or "-0.0" when negative.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  const std::string_view text(buf.data(), end);
  out.append(text);
  if (text.find('.') == std::string_view::npos) out.append(".0");  // a float always shows it is one
}

}  // namespace

namespace detail {

void append_float(std::string& out, double value, bool single_precision) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else if (single_precision) {
    // Every float fits a double exactly, so narrowing restores the original value.
    append_shortest(out, static_cast<float>(value));
  } else {
    append_shortest(out, value);
  }
}

}  // namespace detail

void append_date_time(std::string& out, std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
  using namespace std::chrono;
  const year_month_day ymd(day);
  const int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {
    out.append(fmt::format("{:04}", y));
  } else {
    // The width of five counts the sign: -5 gives "-0005" and 12345 gives "+12345".
    out.append(fmt::format("{:+05}", y));
  }
  const hh_mm_ss<nanoseconds> hms(time_of_day);
  out.append(fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                         hms.seconds().count()));
  const auto nanos = hms.subseconds().count();
  if (nanos == 0) return;
  // Picks the shortest of three widths that loses nothing: 250'000'000 gives ".250" and 1'500'000
  // gives ".001500".
  if (nanos % 1'000'000 == 0) {
    out.append(fmt::format(".{:03}", nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    out.append(fmt::format(".{:06}", nanos / 1'000));
  } else {
    out.append(fmt::format(".{:09}", nanos));
  }
}

}  // namespace base::codec
