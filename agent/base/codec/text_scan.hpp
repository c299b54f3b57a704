#pragma once
// Byte scanning shared by the JSON reader and the JSON quoting (internal).

#include <cstdint>
#include <cstring>

namespace base::codec::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// First byte in [p, end) that ends a plain run of a string: a quote, a
// backslash or a control character. Eight bytes at a time while none is near.
inline const char* find_string_special(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               (w - kOnes * 0x20);
    if ((hits & ~w & kHighs) != 0) break;
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return p;
}

}  // namespace base::codec::detail
