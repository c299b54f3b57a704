/*
 * Builds compact JSON text piece by piece in one output string. A value or key first calls
 * separate(), then sets need_comma_ for whatever follows it; an opening bracket or a key clears
 * the flag, so no comma comes right after it. Callers must pair begin and end calls and write a
 * key before each value in an object, since nothing here tracks nesting.
 */
#include "base/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "base/codec/escape.hpp"

namespace base::json {

// JSON has no infinity or NaN, so both become null. A finite value always shows a fraction or an
// exponent, so it reads back as floating point.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits, from the scientific form "d.ddde+X".
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Taken off first so that the digits start at index 0; this also keeps the sign of -0.0.
  if (text.starts_with('-')) {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  char digits[24];
  int length = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[length++] = c;
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk.
  const int kk = exponent + 1;
  // For 100 the form is "1e+02": one digit, kk = 3 and k = 2, giving "1", "00" and ".0".
  const int k = kk - length;
  const std::string_view d(digits, static_cast<std::size_t>(length));
  if (k >= 0 && kk <= 16) {
    out.append(d);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 2.5 has digits "25" and kk = 1.
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    // Small values down to 0.00001, where kk = -4 adds four zeros; 0.000001 has kk = -5 and
    // becomes 1e-6.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    char exponent_text[8];
    const auto end = std::to_chars(exponent_text, exponent_text + sizeof exponent_text, kk - 1).ptr;
    out.append(exponent_text, end);
  }
}

void Writer::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void Writer::signed_number(std::int64_t value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  need_comma_ = true;
}

void Writer::unsigned_number(std::uint64_t value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  need_comma_ = true;
}

void Writer::number(double value) {
  separate();
  append_double(out_, value);
  need_comma_ = true;
}

void Writer::string(std::string_view text) {
  separate();
  codec::append_quoted(out_, text, codec::Quoting::Json);
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::key(std::string_view key) {
  separate();
  codec::append_quoted(out_, key, codec::Quoting::Json);
  out_.push_back(':');
  need_comma_ = false;
}

// No separate() here, since a comma before the closing brace would be invalid.
void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

// Copied as it is, so it must be one complete JSON value.
void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

void Writer::value(Value value) {
  switch (value.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(value.as_bool()); break;
    case Kind::Unsigned: number(value.as_unsigned()); break;
    case Kind::Signed: number(value.as_signed()); break;
    case Kind::Float: number(value.as_float()); break;
    case Kind::String: string(value.as_string()); break;
    case Kind::Array:
      begin_array();
      for (Value element : value.elements()) this->value(element);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      // Members keep their text order, and a key given twice is written twice.
      for (Member member : value.members()) {
        key(member.key().as_string());
        this->value(member.value());
      }
      end_object();
      break;
  }
}

}  // namespace base::json
