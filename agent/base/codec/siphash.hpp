#pragma once
// SipHash-1-3 (one compression round, three finalization rounds), the
// incremental hasher behind the agent's checksums and fingerprints (the
// migration checksum, the posture-policy and tunnel-configuration hashes).
//
// The hash depends only on the concatenation of everything written, never on
// how it was split into calls. Integers are written as their little-endian
// bytes. `write_str` follows the convention of hashing a text as its bytes
// followed by one byte 0xFF, so that ("ab", "c") and ("a", "bc") differ.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base::codec {

class SipHasher13 {
 public:
  // The agent always hashes with both keys zero; other keys exist for the
  // reference test vectors.
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  SipHasher13& write(std::span<const std::uint8_t> bytes);
  SipHasher13& write(std::string_view bytes);  // the bytes only, no terminator

  SipHasher13& write_u8(std::uint8_t v);
  SipHasher13& write_u16(std::uint16_t v);
  SipHasher13& write_u32(std::uint32_t v);
  SipHasher13& write_u64(std::uint64_t v);
  SipHasher13& write_i32(std::int32_t v);
  SipHasher13& write_i64(std::int64_t v);
  // A length or count: always 8 bytes, whatever the platform's size_t.
  SipHasher13& write_usize(std::size_t v) { return write_u64(v); }

  // The text's bytes, then one byte 0xFF.
  SipHasher13& write_str(std::string_view text);

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes not yet compressed, little-endian
  std::size_t tail_len_ = 0;   // 0..7
  std::uint64_t length_ = 0;   // bytes written in all
};

// SipHash-1-3 with both keys zero over `bytes`.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(std::string_view bytes);

}  // namespace base::codec
