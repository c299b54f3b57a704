/*
 * Binds the platform's secret storage interfaces to their Linux implementations. Each factory
 * joins the given platform folder with a name defined by the concrete class and returns a new
 * object owned by the caller, who sees only the abstract interface.
 */
#include "manager/src/platform/secret_stores.hpp"

#include "manager/src/platform/linux/file_credential_store.hpp"
#include "manager/src/platform/linux/file_legacy_vault.hpp"
#include "manager/src/platform/linux/machine_data_protection.hpp"

namespace manager::platform {

std::unique_ptr<DataProtection> make_data_protection(const std::filesystem::path& platform_dir) {
  return std::make_unique<MachineDataProtection>(platform_dir / MachineDataProtection::kSecretFileName);
}

std::unique_ptr<CredentialStore> make_credential_store(const std::filesystem::path& platform_dir) {
  return std::make_unique<FileCredentialStore>(platform_dir / FileCredentialStore::kFolderName);
}

std::unique_ptr<LegacyVault> make_legacy_vault(const std::filesystem::path& platform_dir) {
  return std::make_unique<FileLegacyVault>(platform_dir / FileLegacyVault::kFolderName);
}

}  // namespace manager::platform
