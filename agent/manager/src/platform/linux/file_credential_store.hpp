#pragma once
// The Credential Manager stand-in: one owner-only file per generic credential
// in an owner-only folder ("credentials" in the platform folder). The file's
// name is the target name made safe (entry_names.hpp), its content the secret
// exactly as stored; seed a credential for a test by writing such a file.

#include <filesystem>

#include "manager/src/platform/credential_store.hpp"

namespace manager::platform {

class FileCredentialStore final : public CredentialStore {
 public:
  static constexpr const char* kFolderName = "credentials";

  explicit FileCredentialStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  base::Result<std::vector<std::byte>, OsError> read(std::string_view target_name) override;
  base::Result<void, OsError> write(const GenericCredential& credential) override;
  base::Result<void, OsError> remove(std::string_view target_name) override;

 private:
  base::Result<std::filesystem::path, OsError> file_of(std::string_view target_name) const;

  std::filesystem::path folder_;
};

}  // namespace manager::platform
