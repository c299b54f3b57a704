#pragma once
// Helpers shared by the ipc tests: hex byte vectors written with blanks and
// separators, and a counter of heap allocations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/hex.hpp"

namespace ipc::testing {

// "03 00 00 00 | 08000000" -> bytes; blanks, '|' and ',' are ignored. Any
// other character that is not a digit, or a digit without its pair, is a
// mistake in the fixture: it throws, and the test fails there.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '|' && c != ',') digits.push_back(c);
  }
  auto bytes = base::codec::hex_decode(digits);
  if (!bytes) throw std::invalid_argument("hex fixture \"" + std::string(text) + "\": " + bytes.error().message());
  return std::move(*bytes);
}

// Bytes as hex digits, a blank between two bytes.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += base::codec::hex_encode(std::span(bytes).subspan(i, 1));
  }
  return out;
}

// Counts what operator new hands out while a probe is alive (this thread's
// and other threads' allocations alike; the tests that use it run alone).
struct AllocationStats {
  std::size_t count = 0;
  std::size_t total_bytes = 0;
  std::size_t largest = 0;
};

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  AllocationStats stats() const;
};

}  // namespace ipc::testing
