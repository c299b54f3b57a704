// Base64 and hex decoding, UTF-8 validation and repair, UTF-16 decoding and
// text escaping on arbitrary input. The first byte picks the Base64 settings
// and the hex decoder's accepted case; the rest is the input. Every property
// checked here must hold for any input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/codec/base64.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/hex.hpp"
#include "base/codec/utf.hpp"

namespace {

using namespace base::codec;

void check(bool ok) {
  if (!ok) std::abort();
}

void base64(std::string_view text, Base64Config config) {
  const auto decoded = base64_decode(text, config);
  // Strict decoding accepts only what the encoder writes: the text comes back.
  if (decoded) check(base64_encode(*decoded, config) == text);
  else check(decoded.error().offset <= text.size());
}

bool is_upper_hex_letter(char c) { return c >= 'A' && c <= 'F'; }

void hex(std::string_view text, HexCase accepted) {
  const auto decoded = hex_decode(text, accepted);
  if (decoded) {
    // Two digits a byte, which the encoder writes again (in lower case).
    check(decoded->size() * 2 == text.size());
    const std::string again = hex_encode(std::span<const std::uint8_t>(*decoded));
    check(again.size() == text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      check(again[i] == (is_upper_hex_letter(c) ? static_cast<char>(c - 'A' + 'a') : c));
      check(accepted == HexCase::Any || !is_upper_hex_letter(c));
    }
    return;
  }
  // The refusal names the first character it does not take, and what is
  // there; an odd length only when every character is a digit it takes.
  const auto takes = [&](char c) { return hex_digit_value(c) >= 0 && (accepted == HexCase::Any || !is_upper_hex_letter(c)); };
  const HexError& e = decoded.error();
  const std::size_t valid = e.kind == HexError::Kind::OddLength ? text.size() : e.offset;
  check(valid <= text.size());
  for (std::size_t i = 0; i < valid; ++i) check(takes(text[i]));
  if (e.kind == HexError::Kind::OddLength) {
    check(text.size() % 2 == 1 && e.offset == text.size());
  } else {
    check(e.offset < text.size() && e.byte == static_cast<std::uint8_t>(text[e.offset]) && !takes(text[e.offset]));
  }
}

void utf8(std::string_view bytes) {
  const auto valid = validate_utf8(bytes);
  const std::string lossy = utf8_lossy(bytes);
  check(is_utf8(lossy));
  if (valid) {
    check(lossy == bytes);
    const auto units = utf8_to_utf16(bytes);
    check(units && utf16_to_utf8(*units) == bytes);
    const auto le = utf8_to_utf16le(bytes);
    check(le && utf16le_to_utf8(std::span<const std::uint8_t>(*le)) == bytes);
    return;
  }
  const Utf8Error& e = valid.error();
  check(e.valid_up_to < bytes.size());
  check(is_utf8(bytes.substr(0, e.valid_up_to)));
  if (e.error_len) {
    check(*e.error_len >= 1 && *e.error_len <= 3 && e.valid_up_to + *e.error_len <= bytes.size());
  } else {
    check(bytes.size() - e.valid_up_to <= 3);
  }
}

void utf16(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                          (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  const std::string lossy = utf16_to_utf8_lossy(units);
  check(is_utf8(lossy));
  if (const auto strict = utf16_to_utf8(units)) check(*strict == lossy && utf8_to_utf16(*strict) == units);
}

void escaping(std::string_view bytes) {
  // The quoted form is one line of valid UTF-8 whatever the text holds.
  const std::string quoted = diagnostic(bytes);
  check(is_utf8(quoted));
  for (const char c : quoted) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr Base64Config kConfigs[] = {kBase64Standard, kBase64StandardNoPad, kBase64UrlSafe, kBase64UrlSafeNoPad};
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  base64(input, kConfigs[data[0] & 3]);
  hex(input, (data[0] & 4) != 0 ? HexCase::LowerOnly : HexCase::Any);
  utf8(input);
  utf16(input);
  escaping(input);
  return 0;
}
