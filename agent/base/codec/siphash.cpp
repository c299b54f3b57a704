/*
 * Computes SipHash-1-3, a keyed 64-bit hash, over input that may come in pieces. write packs bytes
 * into little-endian 8-byte words for compress and keeps the remainder in tail_, so the way input
 * is split between calls does not change the result. The integer and string writers all reduce to
 * write. finish works on a copy, so more can be written afterwards.
 */
#include "base/codec/siphash.hpp"

#include <bit>

namespace base::codec {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

constexpr int kCompressionRounds = 1;
constexpr int kFinalizationRounds = 3;

}  // namespace

// Each key half goes into two words; the differing constants keep those words distinct.
SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  for (int i = 0; i < kCompressionRounds; ++i) s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

SipHasher13& SipHasher13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Completes the word an earlier call left open. After 3 bytes, a write of 7 uses five here and
  // leaves two in the tail.
  if (tail_len_ != 0) {
    for (; i < bytes.size() && tail_len_ < 8; ++i, ++tail_len_) tail_ |= std::uint64_t{bytes[i]} << (8 * tail_len_);
    if (tail_len_ < 8) return *this;
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= std::uint64_t{bytes[i + b]} << (8 * b);
    compress(m);
  }
  // Bytes are ORed in, which relies on tail_ being zero above the bytes already held.
  for (; i < bytes.size(); ++i, ++tail_len_) tail_ |= std::uint64_t{bytes[i]} << (8 * tail_len_);
  return *this;
}

SipHasher13& SipHasher13::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
// Shifts give the same bytes on any machine: a 16-bit 0x0102 becomes 02 01. The span points into
// the caller's buffer, which must outlive its use.
template <class U>
std::span<const std::uint8_t> le_bytes(U v, std::uint8_t (&buf)[sizeof(U)]) {
  for (std::size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return buf;
}
}  // namespace

SipHasher13& SipHasher13::write_u8(std::uint8_t v) {
  std::uint8_t buf[1];
  return write(le_bytes(v, buf));
}
SipHasher13& SipHasher13::write_u16(std::uint16_t v) {
  std::uint8_t buf[2];
  return write(le_bytes(v, buf));
}
SipHasher13& SipHasher13::write_u32(std::uint32_t v) {
  std::uint8_t buf[4];
  return write(le_bytes(v, buf));
}
SipHasher13& SipHasher13::write_u64(std::uint64_t v) {
  std::uint8_t buf[8];
  return write(le_bytes(v, buf));
}
SipHasher13& SipHasher13::write_i32(std::int32_t v) { return write_u32(static_cast<std::uint32_t>(v)); }
SipHasher13& SipHasher13::write_i64(std::int64_t v) { return write_u64(static_cast<std::uint64_t>(v)); }

// The end marker keeps "ab", "c" apart from "a", "bc". UTF-8 text never contains 0xFF.
SipHasher13& SipHasher13::write_str(std::string_view text) {
  write(text);
  return write_u8(0xFF);
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // tail_ holds at most 7 bytes, so the top byte is free. The length counts modulo 256: 300 bytes
  // give 44.
  const std::uint64_t b = (length_ << 56) | tail_;  // the low byte of the length tops the last block
  s.v3 ^= b;
  for (int i = 0; i < kCompressionRounds; ++i) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xFF;
  for (int i = 0; i < kFinalizationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) { return SipHasher13().write(bytes).finish(); }
std::uint64_t siphash13(std::string_view bytes) { return SipHasher13().write(bytes).finish(); }

}  // namespace base::codec
