#include "manager/src/platform/secret_stores.hpp"

#include "manager/src/platform/linux/file_credential_store.hpp"
#include "manager/src/platform/linux/file_legacy_vault.hpp"
#include "manager/src/platform/linux/machine_data_protection.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager::platform {

std::unique_ptr<DataProtection> make_data_protection() {
  return std::make_unique<MachineDataProtection>(platform_directory() / MachineDataProtection::kSecretFileName);
}

std::unique_ptr<CredentialStore> make_credential_store() {
  return std::make_unique<FileCredentialStore>(platform_directory() / FileCredentialStore::kFolderName);
}

std::unique_ptr<LegacyVault> make_legacy_vault() {
  return std::make_unique<FileLegacyVault>(platform_directory() / FileLegacyVault::kFolderName);
}

}  // namespace manager::platform
