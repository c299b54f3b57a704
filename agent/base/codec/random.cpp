/*
 * Supplies random bytes and builds integers, UUIDs and keys from them. Every draw ends in some
 * source's try_fill: SystemRandom asks OpenSSL, BufferedRandom hands out blocks of another source.
 * The integer, UUID and key functions go through fill, which aborts on failure, so only direct
 * callers of try_fill get to see an error.
 */
#include "base/codec/random.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/codec/hex.hpp"

namespace base::codec {
namespace {

class SystemRandom final : public RandomSource {
 public:
  Result<void, RandomError> try_fill(std::span<std::uint8_t> out) override {
    // RAND_bytes takes an int length; larger requests go in pieces.
    constexpr std::size_t kMaxChunk = std::numeric_limits<int>::max();
    // An empty request succeeds without calling OpenSSL.
    while (!out.empty()) {
      const std::size_t n = std::min(out.size(), kMaxChunk);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        const unsigned long code = ERR_get_error();
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        // ERR_get_error took only the oldest entry; the rest is dropped so that a later OpenSSL
        // call on this thread does not report it as its own.
        ERR_clear_error();
        return std::unexpected(RandomError{text.data()});
      }
      out = out.subspan(n);
    }
    return {};
  }
};

constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string RandomError::message() const {
  if (detail.empty()) return "secure random source failed";
  return "secure random source failed: " + detail;
}

void RandomSource::fill(std::span<std::uint8_t> out) {
  if (auto filled = try_fill(out); !filled) {
    std::fprintf(stderr, "fatal: %s\n", filled.error().message().c_str());
    std::abort();
  }
}

// A plain memset before destruction could be optimized away; OPENSSL_cleanse is not.
BufferedRandom::~BufferedRandom() { OPENSSL_cleanse(block_.data(), block_.size()); }

Result<void, RandomError> BufferedRandom::try_fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (next_ == block_.size()) {
      // next_ moves only after a successful refill, so after a failure the next call asks the
      // source again.
      if (auto filled = source_->try_fill(block_); !filled) return filled;
      next_ = 0;
    }
    // A draw may span blocks: with 6 bytes left, a draw of 10 takes those 6, then 4 from a fresh
    // block.
    const std::size_t n = std::min(out.size(), block_.size() - next_);
    const std::span<std::uint8_t> taken = std::span(block_).subspan(next_, n);
    std::copy(taken.begin(), taken.end(), out.begin());
    // Handed out once: what is left in the block is only what is still to come.
    OPENSSL_cleanse(taken.data(), taken.size());
    next_ += n;
    out = out.subspan(n);
  }
  return {};
}

std::uint32_t RandomSource::next_u32() {
  std::array<std::uint8_t, 4> b;
  fill(b);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

std::uint64_t RandomSource::next_u64() {
  std::array<std::uint8_t, 8> b;
  fill(b);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

std::uint64_t RandomSource::uniform(std::uint64_t n) {
  if (n <= 1) return 0;
  // 2^64 mod n: the values below it belong to the incomplete block.
  const std::uint64_t threshold = (0 - n) % n;
  // The accepted values number a multiple of n, so each remainder is equally likely. For n = 3 the
  // threshold is 1 and only 0 is redrawn. Fewer than half of all values are refused for any n, so
  // the loop rarely repeats.
  for (;;) {
    const std::uint64_t x = next_u64();
    if (x >= threshold) return x % n;
  }
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

std::string uuid_v4(RandomSource& source) {
  // 122 of the 128 bits stay random; the masks below fix the other six.
  std::array<std::uint8_t, 16> b;
  source.fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  const std::span<const std::uint8_t> bytes(b);
  return fmt::format("{}-{}-{}-{}-{}", hex_encode(bytes.subspan(0, 4)), hex_encode(bytes.subspan(4, 2)),
                     hex_encode(bytes.subspan(6, 2)), hex_encode(bytes.subspan(8, 2)), hex_encode(bytes.subspan(10)));
}

std::string random_key(std::size_t length, RandomSource& source) {
  std::string out;
  out.reserve(length);
  // Each character costs at least one 8-byte draw.
  for (std::size_t i = 0; i < length; ++i) out.push_back(kAlphanumeric[source.uniform(kAlphanumeric.size())]);
  return out;
}

}  // namespace base::codec
