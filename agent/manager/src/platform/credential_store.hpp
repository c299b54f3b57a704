#pragma once
// Generic credentials of the Credential Manager (CRED_TYPE_GENERIC,
// CRED_PERSIST_ENTERPRISE), addressed by their target name. The secret is an
// opaque blob; what it encodes is the caller's business.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

struct GenericCredential {
  std::string target_name;
  std::string user_name;
  std::string comment;
  std::vector<std::byte> secret;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // CredReadW: the secret; OsError::kNotFound when there is no such credential.
  virtual base::Result<std::vector<std::byte>, OsError> read(std::string_view target_name) = 0;

  // CredWriteW: creates the credential or replaces it whole.
  virtual base::Result<void, OsError> write(const GenericCredential& credential) = 0;

  // CredDeleteW: OsError::kNotFound when there is no such credential.
  virtual base::Result<void, OsError> remove(std::string_view target_name) = 0;
};

}  // namespace manager::platform
