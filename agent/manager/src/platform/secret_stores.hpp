#pragma once
// The machine's data protection, credential store and previous-version vault
// as the running agent uses them (the stand-ins in the platform folder here).

#include <filesystem>
#include <memory>

#include "manager/src/platform/credential_store.hpp"
#include "manager/src/platform/data_protection.hpp"
#include "manager/src/platform/legacy_vault.hpp"

namespace manager::platform {

std::unique_ptr<DataProtection> make_data_protection(const std::filesystem::path& platform_dir);
std::unique_ptr<CredentialStore> make_credential_store(const std::filesystem::path& platform_dir);
std::unique_ptr<LegacyVault> make_legacy_vault(const std::filesystem::path& platform_dir);

}  // namespace manager::platform
