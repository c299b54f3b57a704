#pragma once
// Bytes read from a file or a store as the text they hold.

#include <cstddef>
#include <span>
#include <string>

namespace manager::storage {

inline std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace manager::storage
