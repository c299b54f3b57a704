#pragma once
// The gzip stream (RFC 1952) of a telemetry batch, byte for byte the same
// on every machine: the fixed header 1F 8B 08 00 00 00 00 00 00 FF (deflate,
// no flags, modification time 0, no extra flags, operating system "unknown"),
// a raw deflate stream at level 6, then the CRC-32 and the length modulo
// 2^32 of the input, little-endian.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace manager::clients::telemetry {

inline constexpr std::array<std::uint8_t, 10> kGzipHeader{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

base::Result<std::string> gzip_encode(std::string_view data);

}  // namespace manager::clients::telemetry
