#include "manager/src/storage/legacy.hpp"

#include <toml++/toml.h>

#include <exception>

#include "base/codec/utf.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/keyring.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage";
constexpr std::string_view kVaultLogTarget = "manager::platform::windows::legacy_storage";

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A key that is absent is fine; present, it must be a string.
base::Result<std::optional<std::string>, LegacyFileError> optional_string(const toml::table& table,
                                                                          std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>{};
  if (!node->is_string()) return base::unexpected(LegacyFileError(LegacyFileError::Kind::NotAString, std::string(key)));
  return std::optional<std::string>(std::string(node->as_string()->get()));
}

// The 1.x data from the vault: the uuid and the tokens (removed from the
// vault only once they are stored in the new database).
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

// Stores the token pair as the session of the user it belongs to (with that
// user's row, which the tenancy names when it is made), so that it outlives
// this run: held only in memory, it would be lost if the agent stopped
// before its first refresh, or if that user's tenancy were not made in this
// run. Whether it was stored.
bool store_legacy_session(Connection& connection, const LegacyStorage& record, bool single_user) {
  const std::optional<std::string> uid = single_user ? std::optional<std::string>(kDefaultUid) : record.owner;
  if (!uid || !record.access || !record.refresh) return false;
  if (auto user = connection.execute("INSERT OR IGNORE INTO user (id, name) VALUES (?1, '')", *uid); !user) {
    log_db_error(user, "save_user");
    return false;
  }
  return save_session(connection, *uid, *record.access, *record.refresh).has_value();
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

void delete_vault_credential(platform::LegacyVault& vault, std::string_view user_name) {
  auto failed = [&](const platform::OsError& error) {
    MG_LOG_TO(kVaultLogTarget, base::log::Level::Debug, "Error deleting key '{}' from PasswordVault! {}", user_name,
              error.message());
  };
  if (auto opened = vault.open(); !opened) return failed(opened.error());
  if (auto credential = vault.retrieve(kLegacyVaultResource, user_name); !credential) return failed(credential.error());
  if (auto removed = vault.remove(kLegacyVaultResource, user_name); !removed) return failed(removed.error());
}

std::optional<LegacyStorage> import_legacy_data(const LegacyPlatform& platform, const std::filesystem::path& storage_dir,
                                                Connection& connection, bool single_user) {
  std::optional<LegacyStorage> record;
  bool from_vault = false;
  auto content = platform::read_whole_file(storage_dir / kLegacyStorageFileName);
  if (content || content.error().opened) {
    std::string text;
    if (content) {
      text = text_of(*content);
    } else {
      MG_WARN("Error reading storage file {}", content.error().message());
    }
    auto file = read_legacy_storage(text);
    if (!file) return std::nullopt;
    record = std::move(*file);
    record->access = read_keyring_value(platform.credentials, kLegacyAccessEntry);
    record->refresh = read_keyring_value(platform.credentials, kLegacyRefreshEntry);
  } else {
    MG_WARN("Error opening toml storage: {}", content.error().message());
    record = import_from_vault(platform.vault);
    if (!record) return std::nullopt;
    from_vault = true;
  }

  if (record->access && record->refresh) record->owner = read_last_active_user_id(platform.credentials);

  auto inserted = connection.execute("INSERT OR REPLACE INTO device (uuid) VALUES (?1)", record->uuid);
  log_db_error(inserted, "Unable to insert old uuid");

  if (store_legacy_session(connection, *record, single_user)) {
    // The owner's client reads them from its row.
    record->taken->store(true);
    if (from_vault) {
      delete_vault_credential(platform.vault, "ReauthToken");
      delete_vault_credential(platform.vault, "AuthToken");
    }
  }
  return record;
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
