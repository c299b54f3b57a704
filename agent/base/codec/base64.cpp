/*
 * Turns bytes into Base64 text and back, refusing text that breaks the configured form. The config
 * picks the alphabet, which the encoder uses as a 64-symbol string and the decoder as a 256-entry
 * reverse table built at compile time. Encoding packs three bytes into a 24-bit number and cuts it
 * into four 6-bit indexes. Decoding checks the whole text first, in the order characters, length,
 * padding, trailing bits, and then fills the output, so the final loops look up symbols without
 * further checks and an error comes with no partial result.
 */
#include "base/codec/base64.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace base::codec {
namespace {

constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Inverts an alphabet: the entry for a symbol's byte is its 6-bit value, and other bytes, "="
// among them, keep 0xFF. That marker cannot clash with a value, since values end at 63.
constexpr std::array<std::uint8_t, 256> make_decode_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < symbols.size(); ++i) table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStandardTable = make_decode_table(kStandardSymbols);
constexpr auto kUrlSafeTable = make_decode_table(kUrlSafeSymbols);

std::string_view symbols_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandardSymbols : kUrlSafeSymbols;
}

const std::array<std::uint8_t, 256>& table_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
}

// `byte` stays 0 for the kinds that do not report a character, which matters because errors
// compare by all three fields.
std::unexpected<Base64Error> error(Base64Error::Kind kind, std::size_t offset, std::uint8_t byte = 0) {
  return std::unexpected(Base64Error{kind, offset, byte});
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("invalid Base64 character 0x{:02X} at offset {}", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("invalid Base64 length {}", offset);
    case Kind::InvalidPadding:
      return fmt::format("invalid Base64 padding at offset {}", offset);
    case Kind::TrailingBits:
      return fmt::format("non-zero trailing bits in the Base64 character at offset {}", offset);
  }
  // Reached only when `kind` holds a value outside the four enumerators.
  return "invalid Base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Config config) {
  const std::string_view symbols = symbols_of(config.alphabet);
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string out;
  // The exact final size. Four bytes give (4 + 2) / 3 * 4 = 8 characters padded, or 1 * 4 + 1 + 1
  // = 6 unpadded.
  out.reserve(config.padded ? (bytes.size() + 2) / 3 * 4 : full * 4 + (rest == 0 ? 0 : rest + 1));
  std::size_t i = 0;
  for (std::size_t g = 0; g < full; ++g, i += 3) {
    // "foo" becomes 0x666F6F, cut from the top into 25, 38, 61, 47, which is "Zm9v".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(symbols[(v >> 18) & 63]);
    out.push_back(symbols[(v >> 12) & 63]);
    out.push_back(symbols[(v >> 6) & 63]);
    out.push_back(symbols[v & 63]);
  }
  if (rest == 1) {
    // Eight bits need two symbols, and the shift leaves the second one's low four bits zero, as
    // the decoder demands: "f" gives 25 and 32, "Zg".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(symbols[(v >> 18) & 63]);
    out.push_back(symbols[(v >> 12) & 63]);
    if (config.padded) out.append("==");
  } else if (rest == 2) {
    // Sixteen bits need three symbols, the last with two zero low bits: "fo" gives "Zm8".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(symbols[(v >> 18) & 63]);
    out.push_back(symbols[(v >> 12) & 63]);
    out.push_back(symbols[(v >> 6) & 63]);
    if (config.padded) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Config config) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), config);
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Config config) {
  using Kind = Base64Error::Kind;
  const auto& table = table_of(config.alphabet);
  // `char` may be signed, so without the cast a byte such as 0xC3 could become a huge table index.
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

  // The data part ends at the first "="; everything after it must be padding.
  const std::size_t data_len = std::min(text.find('='), text.size());
  // Runs before the length check so that a foreign character is named as such: "Zm9v\n" has five
  // data characters and would otherwise be reported as a bad length.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (table[byte_at(i)] == kNotInAlphabet) return error(Kind::InvalidByte, i, byte_at(i));
  }
  for (std::size_t i = data_len; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    if (table[byte_at(i)] == kNotInAlphabet) return error(Kind::InvalidByte, i, byte_at(i));
    return error(Kind::InvalidPadding, data_len);  // data after the padding began
  }
  // One leftover character carries 6 bits, too few for a byte. The length reported includes the
  // padding, so "Zm9vY===" gives 8.
  if (data_len % 4 == 1) return error(Kind::InvalidLength, text.size());
  const std::size_t pad_len = text.size() - data_len;
  if (!config.padded) {
    if (pad_len != 0) return error(Kind::InvalidPadding, data_len);
  } else if (pad_len != (4 - data_len % 4) % 4) {
    return error(Kind::InvalidPadding, pad_len == 0 ? text.size() : data_len);
  }

  // The unused low bits of a partial group's last character must be zero, or
  // two different texts would decode to the same bytes.
  const std::size_t tail = data_len % 4;
  if (tail != 0) {
    const std::uint8_t last = table[byte_at(data_len - 1)];
    // Two characters hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
    // leaving 2. In "Zh" the "h" is 33, and 33 & 0x0F is 1, so it is refused.
    const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
    if ((last & unused_mask) != 0) return error(Kind::TrailingBits, data_len - 1, byte_at(data_len - 1));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t v = (std::uint32_t{table[byte_at(i)]} << 18) | (std::uint32_t{table[byte_at(i + 1)]} << 12) |
                            (std::uint32_t{table[byte_at(i + 2)]} << 6) | table[byte_at(i + 3)];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // `i` now points at the first leftover character. The length check has ruled out a tail of 1, so
  // `i + 1` is in range.
  if (tail != 0) {
    std::uint32_t v = (std::uint32_t{table[byte_at(i)]} << 18) | (std::uint32_t{table[byte_at(i + 1)]} << 12);
    if (tail == 3) v |= std::uint32_t{table[byte_at(i + 2)]} << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace base::codec
