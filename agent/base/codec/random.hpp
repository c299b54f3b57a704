#pragma once
// Randomness for everything the agent draws: message and payload ids, keys,
// UUIDs, probe choices. Code takes a `RandomSource&` so that tests can pass a
// `FakeRandom` (fake_random.hpp) and know every value drawn; production code
// passes `system_random()`.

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
