#pragma once
// The PasswordVault stand-in: one owner-only file per credential at
// "<folder>/<resource>/<user name>" (both names made safe, entry_names.hpp),
// holding the password as UTF-8 text. The folder is "vault" in the platform
// folder; seed a previous version's data for a test by writing such files.

#include <filesystem>

#include "manager/src/platform/legacy_vault.hpp"

namespace manager::platform {

class FileLegacyVault final : public LegacyVault {
 public:
  static constexpr const char* kFolderName = "vault";

  explicit FileLegacyVault(std::filesystem::path folder) : folder_(std::move(folder)) {}

  base::Result<void, OsError> open() override;
  base::Result<VaultCredential, OsError> retrieve(std::string_view resource, std::string_view user_name) override;
  base::Result<void, OsError> remove(std::string_view resource, std::string_view user_name) override;

 private:
  base::Result<std::filesystem::path, OsError> file_of(std::string_view resource, std::string_view user_name) const;

  std::filesystem::path folder_;
};

}  // namespace manager::platform
