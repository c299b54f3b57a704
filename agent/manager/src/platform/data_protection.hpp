#pragma once
// Machine-scope data protection (DPAPI with CRYPTPROTECT_LOCAL_MACHINE):
// a blob that any account of this computer can turn back into the data, and
// no other computer can. The caller's entropy must match on both sides.

#include <cstddef>
#include <span>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // CryptProtectData(data, no description, entropy, no prompt, LOCAL_MACHINE).
  virtual base::Result<std::vector<std::byte>, OsError> protect(std::span<const std::byte> data,
                                                               std::span<const std::byte> entropy) = 0;

  // CryptUnprotectData(blob, entropy, no prompt, no flags). A blob from another
  // computer, another entropy or a damaged blob fails.
  virtual base::Result<std::vector<std::byte>, OsError> unprotect(std::span<const std::byte> blob,
                                                                 std::span<const std::byte> entropy) = 0;
};

}  // namespace manager::platform
