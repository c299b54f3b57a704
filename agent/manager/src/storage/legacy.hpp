#pragma once
// The one-time import of the previous major version's data into a new
// database: its device uuid goes into the `device` table, its session
// tokens become their owner's stored session.
//
// The data comes from the legacy storage file "agent.toml" in the storage
// directory (tokens from the credential entries "access" and "refresh") or,
// when that file cannot be opened, from the PasswordVault of resource
// "Zelkorin". The tokens are removed from where they were kept once the
// import is in the database; the uuid stays, for a database made anew.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/platform/credential_store.hpp"
#include "manager/src/platform/legacy_vault.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

inline constexpr std::string_view kLegacyStorageFileName = "agent.toml";
// Beside the database, while a copy of the previous version's tokens that an
// import stored is still to be removed: a database made anew (its key lost,
// its file damaged) imports the rest again, but never those tokens, which
// the user may have signed out of.
inline constexpr std::string_view kLegacyTokensImportedFileName = "legacy-tokens-imported";
inline constexpr std::string_view kLegacyVaultResource = "Zelkorin";

// The imported record. Copies share the taken flag. It holds tokens: it has
// no text form and is never logged.
struct LegacyStorage {
  std::string uuid;
  std::optional<base::Secret> access;
  std::optional<base::Secret> refresh;
  // Whose tokens these are when several users share the machine: the last
  // active user recorded before the import; nobody when unknown.
  std::optional<std::string> owner;
  std::shared_ptr<std::atomic<bool>> taken = std::make_shared<std::atomic<bool>>(false);
};

struct LegacyTokens {
  base::Secret access;
  base::Secret refresh;
};

// Why the legacy storage file is unusable.
class LegacyFileError {
 public:
  enum class Kind { NotUtf8, NotToml, MissingUuid, NotAString };

  LegacyFileError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The file's `uuid` (and, unused, `access` and `refresh`); the taken flag clear.
base::Result<LegacyStorage, LegacyFileError> read_legacy_storage(std::string_view bytes);

// The PasswordVault credential's password (resource "Zelkorin"), or nothing.
std::optional<std::string> read_vault_credential(platform::LegacyVault& vault, std::string_view user_name);

struct LegacyPlatform {
  platform::CredentialStore& credentials;
  platform::LegacyVault& vault;
};

// Runs the import on a database that waits for it (import_state.hpp). The
// uuid, and a token pair whose user is known (the last active user, or
// "default" in single-user mode) as that user's session, are stored in one
// transaction with the mark that the import is in; the record's tokens are
// then taken, and the previous version's copies of them are removed
// (remove_legacy_tokens). When that transaction fails, the import stays due
// for the next start, and nothing is removed or handed out. Tokens whose
// removal an earlier import left due are not imported.
std::optional<LegacyStorage> import_legacy_data(const LegacyPlatform& platform, const std::filesystem::path& storage_dir,
                                                Connection& connection, bool single_user);

// Where the previous version kept its tokens.
enum class LegacyTokenPlaces {
  CredentialStore,  // the entries "access" and "refresh" (beside "agent.toml")
  Vault,            // "AuthToken" and "ReauthToken"
  Both,             // where it is not known which one an import came from
};

// Removes the previous version's tokens from `places` after an import is in
// the database, so that a database made anew later cannot bring back a
// session its user signed out of; marks the import done once none is left.
// A removal that fails leaves the mark as it was, for the next start, and
// keeps the file kLegacyTokensImportedFileName in `storage_dir`, which
// outlives the database; it goes once every copy is gone.
void remove_legacy_tokens(const LegacyPlatform& platform, const std::filesystem::path& storage_dir,
                          Connection& connection, LegacyTokenPlaces places);

// Hands the tokens out at most once per process. In single-user mode any
// caller may take them; otherwise only a caller whose user id is the record's
// owner. A caller that may not take them leaves them for one that may; once
// taken (even if a token turns out to be missing) nobody gets them again.
std::optional<LegacyTokens> take_tokens(const LegacyStorage& legacy, bool single_user,
                                        std::optional<std::string_view> user_id);

}  // namespace manager::storage
