#pragma once
// Randomness for everything the agent draws: message and payload ids, keys,
// UUIDs, probe choices. Code takes a `RandomSource&` so that tests can pass a
// `FakeRandom` (fake_random.hpp) and know every value drawn; production code
// passes `system_random()`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error/error.hpp"

namespace base::codec {

struct RandomError {
  std::string detail;  // what the source reported

  std::string message() const;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` with random bytes, or reports that the source cannot deliver.
  virtual Result<void, RandomError> try_fill(std::span<std::uint8_t> out) = 0;

  // Fills `out`, and ends the process if the source fails: handing out
  // predictable bytes in place of secret ones would be worse than stopping.
  // The secure system source does not fail once the OS has seeded it.
  void fill(std::span<std::uint8_t> out);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // A uniform draw from 0 to n - 1 without modulo bias: 64-bit draws that
  // fall into the incomplete last block of n values are rejected and drawn
  // again. n of 0 or 1 gives 0 and draws nothing.
  std::uint64_t uniform(std::uint64_t n);
};

// Bytes of `source` drawn a block at a time and handed out in order, each
// once: for many small draws. Not thread-safe (one per thread); the source
// outlives it. A failed block is reported and nothing of it is handed out.
class BufferedRandom final : public RandomSource {
 public:
  static constexpr std::size_t kBlock = 256;

  explicit BufferedRandom(RandomSource& source) : source_(&source) {}
  BufferedRandom(const BufferedRandom&) = delete;
  BufferedRandom& operator=(const BufferedRandom&) = delete;
  ~BufferedRandom() override;

  Result<void, RandomError> try_fill(std::span<std::uint8_t> out) override;

 private:
  RandomSource* source_;
  std::array<std::uint8_t, kBlock> block_{};
  std::size_t next_ = kBlock;  // the first byte not handed out yet
};

// The operating system's cryptographically secure source (OpenSSL's DRBG,
// seeded by the kernel). Thread-safe; lives as long as the process.
RandomSource& system_random();

// A random version-4 UUID (RFC 9562) in lower-case hyphenated text,
// "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" with V one of 8, 9, a, b.
std::string uuid_v4(RandomSource& source = system_random());

// `length` characters, each drawn independently and uniformly from the 62
// letters and digits A-Z, a-z, 0-9.
std::string random_key(std::size_t length, RandomSource& source = system_random());

}  // namespace base::codec
