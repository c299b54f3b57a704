#include "manager/src/storage/legacy.hpp"

#include <toml++/toml.h>

#include <exception>
#include <system_error>

#include "base/codec/utf.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/bytes.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/import_state.hpp"
#include "manager/src/storage/keyring.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage";
constexpr std::string_view kVaultLogTarget = "manager::platform::windows::legacy_storage";

// A key that is absent is fine; present, it must be a string.
base::Result<std::optional<std::string>, LegacyFileError> optional_string(const toml::table& table,
                                                                          std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>{};
  if (!node->is_string()) return base::unexpected(LegacyFileError(LegacyFileError::Kind::NotAString, std::string(key)));
  return std::optional<std::string>(std::string(node->as_string()->get()));
}

// The 1.x data from the vault: the uuid and the tokens (removed from the
// vault only once the import is stored in the new database).
std::optional<LegacyStorage> import_from_vault(platform::LegacyVault& vault) {
  MG_INFO("Checking for 1.x data to migrate...");
  auto uuid = read_vault_credential(vault, "ClientId");
  if (!uuid) return std::nullopt;
  MG_INFO("Reusing uuid {} from 1.x agent", *uuid);
  LegacyStorage record;
  record.uuid = std::move(*uuid);
  record.refresh = read_vault_credential(vault, "ReauthToken");
  record.access = read_vault_credential(vault, "AuthToken");
  return record;
}

// A failed statement of the import, under the import's own name for it.
base::Error import_error(std::string_view label, const DbError& error) {
  return base::Error(std::string(label), base::Error::from(error));
}

// Stores the token pair as the session of the user it belongs to (with that
// user's row, which the tenancy names when it is made), so that it outlives
// this run: held only in memory, it would be lost if the agent stopped
// before its first refresh, or if that user's tenancy were not made in this
// run. A session the user already has (made in a run whose import could not
// be stored) is theirs and stays. Whether the pair needs nothing more from
// the record.
base::Result<bool> store_legacy_session(Connection& connection, const LegacyStorage& record, bool single_user) {
  const std::optional<std::string> uid = single_user ? std::optional<std::string>(kDefaultUid) : record.owner;
  if (!uid || !record.access || !record.refresh) return false;
  if (auto user = connection.execute("INSERT OR IGNORE INTO user (id, name) VALUES (?1, '')", *uid); !user) {
    return base::unexpected(import_error("save_user", user.error()));
  }
  if (auto saved = connection.execute(
          "INSERT OR IGNORE INTO session (uid, access_token, refresh_token) VALUES (?1, ?2, ?3)", *uid,
          record.access->expose(), record.refresh->expose());
      !saved) {
    return base::unexpected(import_error("save_session", saved.error()));
  }
  return true;
}

// The record's rows and the mark that the import is in, in one transaction:
// a start that ends half-way leaves the import due, never half done.
base::Result<bool> store_import(Connection& connection, const std::optional<LegacyStorage>& record,
                                bool single_user) {
  constexpr std::string_view kStoreImport = "Unable to store the import";
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return base::unexpected(import_error(kStoreImport, begun.error()));
  }
  auto stored = [&]() -> base::Result<bool> {
    bool session = false;
    if (record) {
      if (auto inserted = connection.execute("INSERT OR REPLACE INTO device (uuid) VALUES (?1)", record->uuid);
          !inserted) {
        return base::unexpected(import_error("Unable to insert old uuid", inserted.error()));
      }
      auto saved = store_legacy_session(connection, *record, single_user);
      if (!saved) return saved;
      session = *saved;
    }
    // Without a record nothing was taken from anywhere: nothing to remove.
    if (auto marked = write_import_state(connection, record ? ImportState::Imported : ImportState::Done); !marked) {
      return base::unexpected(import_error(kStoreImport, marked.error()));
    }
    if (auto committed = connection.execute_batch("COMMIT"); !committed) {
      return base::unexpected(import_error(kStoreImport, committed.error()));
    }
    return session;
  }();
  if (!stored && !connection.is_autocommit()) (void)connection.execute_batch("ROLLBACK");
  return stored;
}

// Whether the vault credential is gone (one that was never there is gone).
bool remove_vault_credential(platform::LegacyVault& vault, std::string_view user_name) {
  auto failed = [&](const platform::OsError& error) {
    MG_LOG_TO(kVaultLogTarget, base::log::Level::Debug, "Error deleting key '{}' from PasswordVault! {}", user_name,
              error.message());
    return false;
  };
  if (auto opened = vault.open(); !opened) return failed(opened.error());
  if (auto credential = vault.retrieve(kLegacyVaultResource, user_name); !credential) {
    if (credential.error().code == platform::OsError::kElementNotFound) return true;
    return failed(credential.error());
  }
  if (auto removed = vault.remove(kLegacyVaultResource, user_name); !removed) return failed(removed.error());
  return true;
}

}  // namespace

std::string LegacyFileError::message() const {
  switch (kind_) {
    case Kind::NotUtf8: return "legacy storage is not UTF-8";
    case Kind::NotToml: return "legacy storage is not TOML: " + detail_;
    case Kind::MissingUuid: return "missing field `uuid`";
    case Kind::NotAString: return "`" + detail_ + "` is not a string";
  }
  return {};
}

base::Result<LegacyStorage, LegacyFileError> read_legacy_storage(std::string_view bytes) {
  using Kind = LegacyFileError::Kind;
  if (!base::codec::is_utf8(bytes)) return base::unexpected(LegacyFileError(Kind::NotUtf8));
  toml::table table;
  try {
    table = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return base::unexpected(LegacyFileError(Kind::NotToml, std::string(e.description())));
  } catch (const std::exception& e) {
    return base::unexpected(LegacyFileError(Kind::NotToml, e.what()));
  }
  auto uuid = optional_string(table, "uuid");
  if (!uuid) return base::unexpected(uuid.error());
  if (!*uuid) return base::unexpected(LegacyFileError(Kind::MissingUuid));
  auto access = optional_string(table, "access");
  if (!access) return base::unexpected(access.error());
  auto refresh = optional_string(table, "refresh");
  if (!refresh) return base::unexpected(refresh.error());
  LegacyStorage record;
  record.uuid = std::move(**uuid);
  record.access = std::move(*access);
  record.refresh = std::move(*refresh);
  return record;
}

std::optional<std::string> read_vault_credential(platform::LegacyVault& vault, std::string_view user_name) {
  if (auto opened = vault.open(); !opened) {
    MG_LOG_TO(kVaultLogTarget, base::log::Level::Debug, "Error initializing PasswordVault! {}",
              opened.error().message());
    return std::nullopt;
  }
  auto credential = vault.retrieve(kLegacyVaultResource, user_name);
  if (!credential) {
    MG_LOG_TO(kVaultLogTarget, base::log::Level::Debug, "Error fetching key '{}' from PasswordVault! {}", user_name,
              credential.error().message());
    return std::nullopt;
  }
  std::string password = text_of(credential->password);
  if (!base::codec::is_utf8(password)) return std::nullopt;
  return password;
}

std::optional<LegacyStorage> import_legacy_data(const LegacyPlatform& platform, const std::filesystem::path& storage_dir,
                                                Connection& connection, bool single_user) {
  std::optional<LegacyStorage> record;
  LegacyTokenPlaces came_from = LegacyTokenPlaces::CredentialStore;
  auto content = platform::read_whole_file(storage_dir / kLegacyStorageFileName);
  if (content || content.error().opened) {
    std::string text;
    if (content) {
      text = text_of(*content);
    } else {
      MG_WARN("Error reading storage file {}", content.error().message());
    }
    if (auto file = read_legacy_storage(text); file) {
      record = std::move(*file);
      record->access = read_keyring_value(platform.credentials, kLegacyAccessEntry);
      record->refresh = read_keyring_value(platform.credentials, kLegacyRefreshEntry);
    }
  } else {
    MG_WARN("Error opening toml storage: {}", content.error().message());
    record = import_from_vault(platform.vault);
    came_from = LegacyTokenPlaces::Vault;
  }
  std::error_code unknown;
  const bool imported_before =
      std::filesystem::exists(std::filesystem::symlink_status(storage_dir / kLegacyTokensImportedFileName, unknown));
  if (record && (record->access || record->refresh) && imported_before) {
    MG_INFO("The previous version's tokens were imported before and are still to be removed: not imported again");
    record->access.reset();
    record->refresh.reset();
  }
  if (record && record->access && record->refresh) record->owner = read_last_active_user_id(platform.credentials);

  auto stored = store_import(connection, record, single_user);
  if (!stored) {
    // Left due for the next start, with every copy of the tokens in place:
    // handed out now, they could be signed out of and then come back with
    // that import.
    log_db_error(stored.error());
    if (record) record->taken->store(true);
    return record;
  }
  // The owner's client reads them from its row.
  if (record) {
    if (*stored) record->taken->store(true);
    remove_legacy_tokens(platform, storage_dir, connection, came_from);
  }
  return record;
}

void remove_legacy_tokens(const LegacyPlatform& platform, const std::filesystem::path& storage_dir,
                          Connection& connection, LegacyTokenPlaces places) {
  // Every removal is tried, whatever the others gave.
  bool removed = true;
  if (places != LegacyTokenPlaces::Vault) {
    removed = delete_keyring_value(platform.credentials, kLegacyAccessEntry) && removed;
    removed = delete_keyring_value(platform.credentials, kLegacyRefreshEntry) && removed;
  }
  if (places != LegacyTokenPlaces::CredentialStore) {
    removed = remove_vault_credential(platform.vault, "ReauthToken") && removed;
    removed = remove_vault_credential(platform.vault, "AuthToken") && removed;
  }
  const auto imported_mark = storage_dir / kLegacyTokensImportedFileName;
  if (!removed) {
    // The next start tries again.
    if (auto kept = platform::ensure_private_file(imported_mark); !kept) {
      MG_ERROR("Unable to keep '{}': {}", imported_mark.string(), kept.error().message());
    }
    return;
  }
  auto done = write_import_state(connection, ImportState::Done);
  log_db_error(done, "Unable to mark the import done");
  if (!done) return;
  std::error_code ignored;
  std::filesystem::remove(imported_mark, ignored);
}

std::optional<LegacyTokens> take_tokens(const LegacyStorage& legacy, bool single_user,
                                        std::optional<std::string_view> user_id) {
  if (!single_user) {
    // Several people may use this machine: the tokens are one person's, so
    // they go to that person only, never to whoever comes first.
    if (!user_id || !legacy.owner || *legacy.owner != *user_id) return std::nullopt;
  }
  if (legacy.taken->exchange(true)) return std::nullopt;
  if (!legacy.access || !legacy.refresh) return std::nullopt;
  return LegacyTokens{*legacy.access, *legacy.refresh};
}

std::optional<LegacyTokens> take_legacy_tokens(const Storage& storage, std::optional<std::string_view> user_id) {
  if (!storage.legacy()) return std::nullopt;
  return take_tokens(*storage.legacy(), storage.single_user(), user_id);
}

}  // namespace manager::storage
