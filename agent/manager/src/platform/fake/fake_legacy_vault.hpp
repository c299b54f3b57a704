#pragma once
// In-process PasswordVault for tests: credentials in a map, scriptable
// failures and a call log.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/src/platform/legacy_vault.hpp"

namespace manager::platform::fake {

class FakeLegacyVault final : public LegacyVault {
 public:
  // Calls fail with these errors while they are set.
  std::optional<OsError> open_error;
  std::optional<OsError> remove_error;

  base::Result<void, OsError> open() override;
  base::Result<VaultCredential, OsError> retrieve(std::string_view resource, std::string_view user_name) override;
  base::Result<void, OsError> remove(std::string_view resource, std::string_view user_name) override;

  // Test set-up and inspection, outside the call log. `password` is stored
  // as given (bytes that are not UTF-8 make a password that does not read).
  void put(std::string_view resource, std::string_view user_name, std::string_view password);
  bool contains(std::string_view resource, std::string_view user_name) const;

  // "open", "retrieve <resource>/<user>", "remove <resource>/<user>".
  std::vector<std::string> calls() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::byte>> credentials_;
  std::vector<std::string> calls_;
};

}  // namespace manager::platform::fake
