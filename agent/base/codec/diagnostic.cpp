#include "base/codec/diagnostic.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/codec/escape_table.hpp"
#include "base/codec/utf.hpp"

namespace base::codec {
namespace {

bool escaped_as_unicode(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  const detail::EscapeRange* begin = detail::kEscapeRanges;
  const detail::EscapeRange* end = begin + detail::kEscapeRangeCount;
  // The first range that ends at or after cp: cp is escaped if it starts there too.
  const auto* it = std::lower_bound(begin, end, cp, [](const detail::EscapeRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

void append_code_point_escape(std::string& out, char32_t cp) {
  out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
}

// The exponent without "+" or leading zeros: "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16".
void append_scientific(std::string& out, std::string_view text) {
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
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  const std::string_view text(buf.data(), end);
  out.append(text);
  if (text.find('.') == std::string_view::npos) out.append(".0");  // a float always shows it is one
}

}  // namespace

namespace detail {

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid) {
      for (std::size_t k = 0; k < step.length; ++k) {
        out.append(fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + k])));
      }
      i += step.length;
      continue;
    }
    switch (step.code_point) {
      case U'\0': out.append("\\0"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      default:
        if (escaped_as_unicode(step.code_point)) {
          append_code_point_escape(out, step.code_point);
        } else {
          out.append(text.substr(i, step.length));
        }
    }
    i += step.length;
  }
  out.push_back('"');
}

void append_float(std::string& out, double value, bool single_precision) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else if (single_precision) {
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
    out.append(fmt::format("{:+05}", y));
  }
  const hh_mm_ss<nanoseconds> hms(time_of_day);
  out.append(fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                         hms.seconds().count()));
  const auto nanos = hms.subseconds().count();
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    out.append(fmt::format(".{:03}", nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    out.append(fmt::format(".{:06}", nanos / 1'000));
  } else {
    out.append(fmt::format(".{:09}", nanos));
  }
}

}  // namespace base::codec
