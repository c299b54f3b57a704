#pragma once
// gzip (RFC 1952), one member, over zlib.
//
// Compression gives the same bytes on every machine: the fixed header
// 1F 8B 08 00 00 00 00 00 00 FF (deflate, no flags, modification time 0, no
// extra flags, operating system "unknown"), a raw deflate stream at level 6,
// then the CRC-32 and the length modulo 2^32 of the input, little-endian.
// Telemetry batches are compared byte for byte on that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace base::codec {

inline constexpr std::array<std::uint8_t, 10> kGzipHeader{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

struct GzipError {
  enum class Kind {
    TooLarge,   // "input too large to compress": over what one zlib call takes (about 4 GiB)
    Zlib,       // "zlib failed": it could not start or stopped (no memory); zlib's word as the cause
    NotGzip,    // "not a complete gzip stream": bad header or checksum, cut short, bytes after its end
    OverLimit,  // "decoded data over N bytes": decoding stopped at the caller's limit
  };
  Kind kind = Kind::NotGzip;
  // OverLimit: the limit.
  std::size_t limit = 0;
  // What zlib or the reader said, where there is more to say.
  std::optional<Error> detail;

  std::string message() const;
  const Error* cause() const { return detail ? &*detail : nullptr; }
};

inline constexpr std::size_t kNoGunzipLimit = std::numeric_limits<std::size_t>::max();

Result<std::string, GzipError> gzip(std::string_view data);

// Any conforming single-member gzip stream (not only ours), whole: nothing may
// follow it. Output beyond `max_size` bytes is refused before it is kept, so a
// small stream that inflates to gigabytes costs no more than the limit.
Result<std::string, GzipError> gunzip(std::string_view data, std::size_t max_size = kNoGunzipLimit);

}  // namespace base::codec
