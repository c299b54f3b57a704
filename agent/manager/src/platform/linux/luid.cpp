/*
 * Stores a LUID in the first eight bytes of a GUID and a fixed tag in the last eight, and reads it
 * back only when the tag matches.
 */
#include "manager/src/platform/linux/luid.hpp"

namespace manager::platform {

namespace {
constexpr std::array<std::uint8_t, 8> kTag{'M', 'g', 'L', 'u', 'i', 'd', 0, 1};
}

Guid guid_from_luid(Luid luid) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(luid >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = kTag[i];
  return Guid::from_bytes(bytes);
}

std::optional<Luid> luid_from_guid(const Guid& guid) {
  const auto bytes = guid.bytes();
  for (int i = 0; i < 8; ++i) {
    if (bytes[8 + i] != kTag[i]) return std::nullopt;
  }
  Luid luid = 0;
  // Goes from the top byte down to undo the little-endian order.
  for (int i = 7; i >= 0; --i) luid = (luid << 8) | bytes[i];
  return luid;
}

}  // namespace manager::platform
