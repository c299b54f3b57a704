#pragma once
// In-process credential store for tests: credentials in a map, scriptable
// failures and a call log.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/credential_store.hpp"

namespace manager::platform::fake {

class FakeCredentialStore final : public CredentialStore {
 public:
  // Calls fail with these errors while they are set.
  std::optional<OsError> read_error;
  std::optional<OsError> write_error;
  std::optional<OsError> remove_error;

  base::Result<std::vector<std::byte>, OsError> read(std::string_view target_name) override;
  base::Result<void, OsError> write(const GenericCredential& credential) override;
  base::Result<void, OsError> remove(std::string_view target_name) override;

  // Test set-up and inspection, outside the call log.
  void put(const GenericCredential& credential);
  std::optional<GenericCredential> get(std::string_view target_name) const;

  // "read <target>", "write <target>", "remove <target>", one entry per call.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, GenericCredential, std::less<>> credentials_;
  std::vector<std::string> calls_;
};

}  // namespace manager::platform::fake
