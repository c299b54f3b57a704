#pragma once
// The PasswordVault (Windows.Security.Credentials.PasswordVault) in which the
// previous major version kept its device id and tokens. Only what the import
// needs: create the vault, retrieve a credential, read its password, remove it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

struct VaultCredential {
  std::string resource;
  std::string user_name;
  // The password as the vault holds it; reading it as text may still fail.
  std::vector<std::byte> password;
};

class LegacyVault {
 public:
  virtual ~LegacyVault() = default;

  // Creates the vault object; fails where the platform has no vault.
  virtual base::Result<void, OsError> open() = 0;

  // Retrieve(resource, user name): OsError::kElementNotFound when absent.
  virtual base::Result<VaultCredential, OsError> retrieve(std::string_view resource,
                                                         std::string_view user_name) = 0;

  // Remove of the credential (resource, user name).
  virtual base::Result<void, OsError> remove(std::string_view resource, std::string_view user_name) = 0;
};

}  // namespace manager::platform
