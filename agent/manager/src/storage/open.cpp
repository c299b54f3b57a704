#include "manager/src/storage/open.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/codec/diagnostic.hpp"
#include "base/codec/hex.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/import_state.hpp"
#include "manager/src/storage/key.hpp"
#include "manager/src/storage/keyring.hpp"
#include "manager/src/storage/legacy.hpp"
#include "manager/src/storage/migrations.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage::db";
constexpr std::string_view kKeyLogTarget = "manager::storage::vault";
constexpr std::string_view kMemoryDatabase = ":memory:";
constexpr int kMaxBackupAttempts = 100;

// The diagnostic form of a column read: Ok("...") or Err(...).
std::string outcome_form(const DbResult<std::string>& read) {
  if (read) return "Ok(" + base::codec::diagnostic(*read) + ")";
  return "Err(" + read.error().debug_form() + ")";
}

// Runs a statement that must give a row, and gives the first column read as
// text (whatever that read's own outcome).
DbResult<DbResult<std::string>> first_column_as_text(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return base::unexpected(stmt.error());
  auto stepped = stmt->step();
  if (!stepped) return base::unexpected(stepped.error());
  if (!*stepped) return base::unexpected(DbError::no_rows());
  return stmt->row().get<std::string>(0);
}

base::Error error_of(const DbError& error) { return base::Error::from(error); }

// The database's companions that must move with it: a hot journal left
// beside a new database of the same name would be rolled into it.
constexpr std::string_view kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string() + std::string(suffix));
}

// Moves the database aside without replacing an earlier backup, trying the
// backup names from `first_attempt` on; gives the new name.
base::Result<std::filesystem::path, platform::OsError> move_aside(const OpenSteps& steps,
                                                                 const std::filesystem::path& database,
                                                                 std::chrono::system_clock::time_point now,
                                                                 int first_attempt) {
  for (int attempt = first_attempt;; ++attempt) {
    const auto target = backup_path(database, now, attempt);
    auto moved = steps.rename(database, target);
    if (moved) {
      for (std::string_view suffix : kCompanionSuffixes) {
        std::error_code ignored;
        if (std::filesystem::exists(with_suffix(database, suffix), ignored)) {
          (void)steps.rename(with_suffix(database, suffix), with_suffix(target, suffix));
        }
      }
      return target;
    }
    if (moved.error().code != platform::OsError::kAlreadyExists || attempt + 1 >= kMaxBackupAttempts) {
      return base::unexpected(moved.error());
    }
  }
}

// A kill while the key file was written leaves its temporary copy beside
// it, the key inside: this start removes it (the agent alone writes there).
void remove_unfinished_key_files(const std::filesystem::path& dir) {
  const std::string prefix = std::string(kKeyFileName) + ".tmp-";
  // The six characters mkstemp puts in place of "XXXXXX".
  constexpr std::size_t kTemporarySuffix = 6;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporarySuffix) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (std::filesystem::remove(it->path(), ignored)) {
      MG_LOG_TO(kKeyLogTarget, base::log::Level::Warn, "Removed the unfinished key file '{}'", it->path().string());
    }
  }
}

bool exists_or_link(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// A key file that gave no key still opens the database it was made for (with
// the machine secret it was protected under): it is moved aside before a new
// key takes its place, under the backup name the database will get too, so
// that the two stay recognisable as a pair. Gives that name's attempt number.
base::Result<int, platform::OsError> keep_unusable_key_file(const OpenSteps& steps,
                                                           const std::filesystem::path& key_file,
                                                           const std::filesystem::path& database,
                                                           std::chrono::system_clock::time_point now) {
  for (int attempt = 0;; ++attempt) {
    const auto target = backup_path(key_file, now, attempt);
    if (!exists_or_link(target) && !exists_or_link(backup_path(database, now, attempt))) {
      auto moved = steps.rename(key_file, target);
      if (moved) {
        MG_LOG_TO(kKeyLogTarget, base::log::Level::Warn, "Moved key file '{}' aside to '{}'", key_file.string(),
                  target.string());
        return attempt;
      }
      if (moved.error().code != platform::OsError::kAlreadyExists) return base::unexpected(moved.error());
    }
    if (attempt + 1 >= kMaxBackupAttempts) {
      return base::unexpected(platform::OsError::of(platform::OsError::kAlreadyExists));
    }
  }
}

// Keeps a key that the key file could not take in the credential entry that
// the next start moves into the file; whether the entry gives it back.
bool keep_key_in_credentials(platform::CredentialStore& credentials, const base::Secret& key) {
  store_keyring_value(credentials, kDbKeyEntry, key.expose());
  const auto kept = read_keyring_value(credentials, kDbKeyEntry);
  return kept && *kept == key.expose();
}

// A key kept in the credential entry because the key file could not be
// written (and still cannot be).
std::optional<base::Secret> key_kept_in_credentials(platform::CredentialStore& credentials) {
  auto kept = read_keyring_value(credentials, kDbKeyEntry);
  if (!kept || !is_valid_database_key(*kept)) return std::nullopt;
  return base::Secret(std::move(*kept));
}

// The import as far as the database's mark says it is still to be done:
// the import itself on a database that waits for it, else the removal of
// the previous version's tokens that an earlier start could not finish.
std::optional<LegacyStorage> finish_legacy_import(const StoragePlatform& platform, const std::filesystem::path& dir,
                                                  Connection& connection, bool single_user) {
  const LegacyPlatform legacy{platform.credentials, platform.vault};
  auto state = read_import_state(connection);
  if (!state) {
    // Better no import than one over data that may be there.
    log_db_error(state, "Unable to read the import's state");
    return std::nullopt;
  }
  switch (*state) {
    case ImportState::Due: return import_legacy_data(legacy, dir, connection, single_user);
    case ImportState::Unmarked:
    case ImportState::Imported: remove_legacy_tokens(legacy, dir, connection, LegacyTokenPlaces::Both); break;
    case ImportState::Done: break;
  }
  return std::nullopt;
}

}  // namespace

// ---- DatabaseKey ----

DatabaseKey DatabaseKey::raw(std::span<const std::byte, 32> bytes) {
  return DatabaseKey(base::codec::hex_encode(bytes), true);
}

bool DatabaseKey::is_valid() const { return raw_ || is_valid_database_key(text_.expose()); }

std::optional<base::Secret> DatabaseKey::pragma_statement() const {
  // Safe to splice: a valid key holds only letters and digits (or hex).
  if (!is_valid()) return std::nullopt;
  if (raw_) return base::Secret("PRAGMA key = \"x'" + text_.expose() + "'\"");
  return base::Secret("PRAGMA key = '" + text_.expose() + "'");
}

// ---- OpenError ----

std::string OpenError::message() const {
  switch (kind_) {
    case Kind::Connection: return "unable to open db";
    case Kind::EnterKey: return "Error entering key";
    case Kind::ReadDb: return "Error reading db";
    case Kind::Migration: return "migration error";
    case Kind::MemoryConnection: return "Unable to open in memory db";
  }
  return {};
}

// ---- opening ----

base::Result<Connection, OpenError> open_database(const std::filesystem::path& path,
                                                  const std::optional<DatabaseKey>& key,
                                                  std::chrono::system_clock::time_point now) {
  using Kind = OpenError::Kind;
  const auto statement = key ? key->pragma_statement() : std::nullopt;
  if (key && !statement) return base::unexpected(OpenError(Kind::EnterKey, error_of(DbError::invalid_key())));

  std::string name(kMemoryDatabase);
  if (path != kMemoryDatabase) {
    // An absolute name never starts with "file:", so the library cannot take
    // it for a URI with options of its own.
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    name = (error ? path : absolute).string();
    // The library refuses a link too, but without saying why.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(name, error))) {
      return base::unexpected(OpenError(Kind::Connection, base::Error(fmt::format("'{}' is a symbolic link", name))));
    }
    // The library would create the file readable by everyone; a failure here
    // shows again, better explained, in the open below.
    (void)platform::ensure_private_file(name);
  }
  auto opened = Connection::open(name);
  if (!opened) return base::unexpected(OpenError(Kind::Connection, error_of(opened.error())));
  Connection connection = std::move(*opened);

  if (statement) {
    auto entered = first_column_as_text(connection, statement->expose());
    if (entered) MG_DEBUG("pragma key: {}", outcome_form(*entered));
    if (!entered) return base::unexpected(OpenError(Kind::EnterKey, error_of(entered.error())));
  }

  auto read = first_column_as_text(connection, "SELECT count(*) FROM sqlite_master");
  if (read) MG_DEBUG("row: {}", outcome_form(*read));
  if (!read) return base::unexpected(OpenError(Kind::ReadDb, error_of(read.error())));

  if (auto migrated = run_migrations(connection, now); !migrated) {
    return base::unexpected(OpenError(Kind::Migration, base::Error::from(migrated.error())));
  }
  return connection;
}

base::Result<Storage, OpenError> open_memory_database(std::chrono::system_clock::time_point now) {
  using Kind = OpenError::Kind;
  auto opened = Connection::open(kMemoryDatabase);
  if (!opened) return base::unexpected(OpenError(Kind::MemoryConnection, error_of(opened.error())));
  if (auto migrated = run_migrations(*opened, now); !migrated) {
    return base::unexpected(OpenError(Kind::Migration, base::Error::from(migrated.error())));
  }
  return Storage(std::nullopt, std::move(*opened), false);
}

base::Result<Storage, OpenError> open_storage(const StorageOptions& options, const StoragePlatform& platform,
                                              std::chrono::system_clock::time_point now, const OpenSteps& steps) {
  const auto& dir = options.storage_path;
  std::filesystem::path file;
  std::optional<DatabaseKey> key;
  int first_backup_attempt = 0;
  if (options.storage_encryption) {
    file = dir / kEncryptedDatabaseFileName;
    const KeyPlatform key_platform{platform.protection, platform.credentials};
    const auto key_file = dir / kKeyFileName;
    remove_unfinished_key_files(dir);
    auto stored = get_database_key(key_platform, dir);
    if (!stored && !exists_or_link(key_file)) stored = key_kept_in_credentials(platform.credentials);
    if (!stored) {
      if (exists_or_link(key_file)) {
        auto kept = keep_unusable_key_file(steps, key_file, file, now);
        if (!kept) {
          // Writing a new key over the only one that opens the database
          // would lose its data for good: this run goes without it.
          MG_LOG_TO(kKeyLogTarget, base::log::Level::Error, "Unable to keep the key file '{}': {}",
                    key_file.string(), base::Error::from(kept.error()).diagnostic());
          return open_memory_database(now);
        }
        first_backup_attempt = *kept;
      }
      stored = generate_database_key();
      if (!save_database_key(key_platform, *stored, dir) && !keep_key_in_credentials(platform.credentials, *stored)) {
        // A database made with a key that is gone at exit could never be
        // opened again: every later start would move it aside for a new one.
        MG_LOG_TO(kKeyLogTarget, base::log::Level::Error,
                  "Unable to keep the new database key anywhere, running on a database in memory");
        return open_memory_database(now);
      }
    }
    key = DatabaseKey::passphrase(std::move(*stored));
  } else {
    file = dir / kPlainDatabaseFileName;
  }

  auto connection = steps.open_database(file, key, now);
  if (!connection) {
    if (connection.error().kind() == OpenError::Kind::Connection) return base::unexpected(connection.error());
    MG_ERROR("Unable to open database '{}': {}", file.string(), base::Error::from(connection.error()).diagnostic());
    if (auto moved = move_aside(steps, file, now, first_backup_attempt); moved) {
      MG_WARN("Moved database '{}' aside to '{}'", file.string(), moved->string());
    } else {
      log_db_error(base::Error("rename db", base::Error::from(moved.error())));
    }
    connection = steps.open_database(file, key, now);
    if (!connection) {
      if (connection.error().kind() == OpenError::Kind::Connection) return base::unexpected(connection.error());
      MG_ERROR("Unable to open or recreate db! {}", base::Error::from(connection.error()).diagnostic());
      return open_memory_database(now);
    }
  }

  std::optional<LegacyStorage> legacy = finish_legacy_import(platform, dir, *connection, options.single_user);
  // Before any session is read, and after the import, which may have stored
  // one.
  LogoutsDue logouts_due = LogoutsDue::read(dir);
  logouts_due.retry(*connection);
  return Storage(std::move(legacy), std::move(*connection), options.single_user, std::move(logouts_due));
}

std::filesystem::path backup_path(const std::filesystem::path& database, std::chrono::system_clock::time_point now,
                                  int attempt) {
  std::filesystem::path plain = database;
  plain.replace_extension("bak");
  if (attempt == 0) return plain;
  const auto stamp = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(stamp);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{stamp - day};
  std::string name = fmt::format("{}.{:04}{:02}{:02}T{:02}{:02}{:02}Z", database.stem().string(),
                                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                                 time.seconds().count());
  if (attempt > 1) name += fmt::format("-{}", attempt - 1);
  return database.parent_path() / (name + ".bak");
}

}  // namespace manager::storage
