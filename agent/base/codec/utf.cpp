/*
 * Decodes, checks and converts text one sequence at a time. `decode_utf8_at` holds the rules for
 * bad input, and validation, repair and the UTF-16 conversion step through text by the length it
 * returns, so they agree on where an invalid piece ends. In the other direction one surrogate walk
 * serves both the strict and the lossy conversion, which differ only in the callback for an
 * unpaired unit. The byte-oriented UTF-16LE functions are thin layers that pack or unpack units
 * around these.
 */
#include "base/codec/utf.hpp"

#include <cstring>

#include <fmt/format.h>

namespace base::codec {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Valid range of the second byte for each lead byte (RFC 3629 table), which
// excludes overlong forms, surrogates and values above U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
  // For example, E0 80 AF would be an overlong U+002F, ED A0 80 would be U+D800 and F4 90 80 80
  // would be U+110000; in each the second byte already gives it away.
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

// Zero means the byte cannot start a sequence: a continuation byte (80 to BF), C0 or C1, which
// could only begin overlong forms, or F5 and above.
int sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks UTF-16 units; `on_lone` decides what an unpaired surrogate does and
// returns false to stop.
template <class OnLone>
bool utf16_walk(std::u16string_view units, std::string& out, OnLone on_lone) {
  out.reserve(out.size() + units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The bounds test must come before the look at the next unit. In D800 D800 DC00 the first unit
    // is lone and the second pairs with the third.
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      // The low half is consumed here; otherwise the next round would report it as unpaired.
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      if (!on_lone(out)) return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

// Builds each unit from its two bytes by value, so the result does not depend on the machine's
// byte order. A trailing odd byte would be dropped, which is why the caller refuses odd lengths
// first.
std::u16string units_from_le(std::span<const std::uint8_t> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return units;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf16Error::message() const {
  switch (kind) {
    case Kind::LoneSurrogate: return "invalid utf-16: lone surrogate found";
    case Kind::OddLength: return "invalid utf-16: odd number of bytes";
  }
  return "invalid utf-16";
}

// Picks the shortest form by range: U+20AC falls in the three-byte branch and becomes E2 82 AC.
// Surrogates and too large values are not checked here, so callers must keep them out.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Step decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // `offset` must not exceed the size, or this subtraction wraps around.
  const std::size_t remaining = text.size() - offset;
  if (remaining == 0) return {};
  const std::uint8_t lead = byte(offset);
  const int width = sequence_width(lead);
  if (width == 1) return {lead, 1, true};
  // A length of 1 lets a walker step over the byte and try again at the next one.
  if (width == 0) return {0, 1, false};
  // Each following byte is checked as it comes: the first bad one ends the
  // invalid piece, and running out of input first leaves it unfinished.
  char32_t cp = lead & (0xFF >> (width + 1));
  for (int k = 1; k < width; ++k) {
    // E2 82 at the end of the text gives length 2, everything that remains.
    if (static_cast<std::size_t>(k) >= remaining) return {0, static_cast<std::uint8_t>(remaining), false};
    const std::uint8_t b = byte(offset + k);
    const bool ok = k == 1 ? second_byte_ok(lead, b) : is_continuation(b);
    // The bad byte is left out of the length, because it may start a sequence of its own: E2 82 (
    // gives 2, and the parenthesis is decoded next.
    if (!ok) return {0, static_cast<std::uint8_t>(k), false};
    // E2 82 AC builds up 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::uint8_t>(width), true};
}

Result<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII is the common case: skip it without decoding, eight bytes
    // at a time while no high bit is set.
    while (bytes.size() - i >= 8) {
      std::uint64_t word;
      // `memcpy` reads the word at whatever alignment `i` has.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[i + k]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // A whole valid sequence is passed without building its code point; the
    // walk below says where and why the others fail.
    const auto width = static_cast<std::size_t>(sequence_width(lead));
    // The order of these tests matters: width 0 is screened out first, and the size is compared
    // before any following byte is read.
    if (width >= 2 && bytes.size() - i >= width && second_byte_ok(lead, byte(1)) &&
        (width < 3 || is_continuation(byte(2))) && (width < 4 || is_continuation(byte(3)))) {
      i += width;
      continue;
    }
    const Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.valid) {
      // A piece is unfinished only if it reaches the end and is shorter than its lead promises. A
      // final C3 has length 1 of 2, so no error length; a final FF has width 0, so it is reported
      // as one invalid byte.
      const bool unfinished = i + step.length == bytes.size() &&
                              step.length < sequence_width(static_cast<std::uint8_t>(bytes[i]));
      if (unfinished) return std::unexpected(Utf8Error{i, std::nullopt});
      return std::unexpected(Utf8Error{i, step.length});
    }
    i += step.length;
  }
  return {};
}

Result<void, Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
  return validate_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = decode_utf8_at(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += step.length;
  }
  return out;
}

Result<std::u16string, Utf8Error> utf8_to_utf16(std::string_view text) {
  // With the whole text validated up front, the loop below need not look at `step.valid`.
  if (auto valid = validate_utf8(text); !valid) return std::unexpected(valid.error());
  std::u16string out;
  // Enough for any text, as no sequence yields more units than it has bytes: four bytes make two
  // units.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.code_point >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      const char32_t v = step.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(step.code_point));
    }
    i += step.length;
  }
  return out;
}

Result<std::string, Utf16Error> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  // The walk stops at the first lone surrogate, and the text built until then is discarded.
  if (!utf16_walk(units, out, [](std::string&) { return false; })) {
    return std::unexpected(Utf16Error{Utf16Error::Kind::LoneSurrogate});
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  // This callback never stops the walk, so its result needs no check.
  utf16_walk(units, out, [](std::string& o) {
    append_utf8(o, kReplacement);
    return true;
  });
  return out;
}

Result<std::vector<std::uint8_t>, Utf8Error> utf8_to_utf16le(std::string_view text) {
  auto units = utf8_to_utf16(text);
  if (!units) return std::unexpected(units.error());
  std::vector<std::uint8_t> out;
  out.reserve(units->size() * 2);
  for (const char16_t u : *units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

Result<std::string, Utf16Error> utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::unexpected(Utf16Error{Utf16Error::Kind::OddLength});
  return utf16_to_utf8(units_from_le(bytes));
}

Result<std::string, Utf16Error> utf16le_to_utf8(std::string_view bytes) {
  return utf16le_to_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace base::codec
