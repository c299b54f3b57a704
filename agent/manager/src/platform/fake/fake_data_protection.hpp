#pragma once
// In-process data protection for tests: a reversible blob that remembers its
// entropy, scriptable failures and a call log.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/data_protection.hpp"

namespace manager::platform::fake {

class FakeDataProtection final : public DataProtection {
 public:
  // The next calls fail with these errors while they are set.
  std::optional<OsError> protect_error;
  std::optional<OsError> unprotect_error;

  base::Result<std::vector<std::byte>, OsError> protect(std::span<const std::byte> data,
                                                       std::span<const std::byte> entropy) override;
  // Fails with OsError::kInvalidData for a blob of another entropy or not made here.
  base::Result<std::vector<std::byte>, OsError> unprotect(std::span<const std::byte> blob,
                                                         std::span<const std::byte> entropy) override;

  // "protect" and "unprotect", one entry per call.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace manager::platform::fake
