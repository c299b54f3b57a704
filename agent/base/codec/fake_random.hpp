#pragma once
// A deterministic `RandomSource` for tests: it hands out the bytes it was
// given, in order, then a fixed pseudo-random stream, so that a test can pin
// exactly the values it cares about and still draw as much as the code needs.
// Not thread-safe: give each thread of a test its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "base/codec/random.hpp"

namespace base::codec {

class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(std::uint64_t seed = 0) : state_(seed) {}

  // Queue bytes to be handed out next (integers as the little-endian bytes
  // that `next_u32`/`next_u64` read back as the same value).
  FakeRandom& push_bytes(std::span<const std::uint8_t> bytes) {
    script_.insert(script_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  FakeRandom& push_u32(std::uint32_t v) { return push_le(v, 4); }
  FakeRandom& push_u64(std::uint64_t v) { return push_le(v, 8); }

  // The next `count` calls of `try_fill` fail (and `fill` ends the process).
  FakeRandom& fail_next(std::size_t count = 1) {
    failures_ += count;
    return *this;
  }

  // Bytes handed out so far.
  std::size_t bytes_drawn() const { return drawn_; }

  Result<void, RandomError> try_fill(std::span<std::uint8_t> out) override {
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(RandomError{"fake failure"});
    }
    for (auto& b : out) {
      if (!script_.empty()) {
        b = script_.front();
        script_.pop_front();
      } else {
        b = static_cast<std::uint8_t>(next_stream());
      }
    }
    drawn_ += out.size();
    return {};
  }

 private:
  FakeRandom& push_le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) script_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  // SplitMix64: cheap and well mixed, so unscripted draws look random enough
  // for code that only needs variety.
  std::uint64_t next_stream() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::deque<std::uint8_t> script_;
  std::uint64_t state_;
  std::size_t failures_ = 0;
  std::size_t drawn_ = 0;
};

}  // namespace base::codec
