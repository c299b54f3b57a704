#pragma once
// Interface LUIDs and GUIDs on Linux, derived from the interface index so
// that every part of the agent (and the driver library stand-in) names an
// interface the same way: the LUID holds the index where Windows keeps its
// NetLuidIndex (bits 24 to 47) and the interface type "proprietary virtual"
// (53) in the top 16 bits; the GUID holds the LUID's eight bytes followed by
// a fixed tag.

#include <cstdint>
#include <optional>

#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

inline constexpr std::uint64_t kLinuxLuidIfType = 53;

constexpr Luid luid_from_ifindex(std::uint32_t ifindex) {
  return (kLinuxLuidIfType << 48) | (static_cast<std::uint64_t>(ifindex & 0xFFFFFF) << 24);
}

// None for a LUID that holds no index or was not made by `luid_from_ifindex`.
constexpr std::optional<std::uint32_t> ifindex_from_luid(Luid luid) {
  const auto index = static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF);
  if (index == 0 || (luid >> 48) != kLinuxLuidIfType || (luid & 0xFFFFFF) != 0) return std::nullopt;
  return index;
}

Guid guid_from_luid(Luid luid);
std::optional<Luid> luid_from_guid(const Guid& guid);

}  // namespace manager::platform
