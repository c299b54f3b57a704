#pragma once
// Opening the local database at start: the key, the file, the proof that the
// key fits, the schema, the import of the previous version, and the recovery
// when the file cannot be used (moved aside and created anew; when even that
// fails, a database in memory that is lost at exit).

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/platform/credential_store.hpp"
#include "manager/src/platform/data_protection.hpp"
#include "manager/src/platform/legacy_vault.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/sqlite.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::storage {

inline constexpr std::string_view kEncryptedDatabaseFileName = "agent.db";
inline constexpr std::string_view kPlainDatabaseFileName = "unencrypted-agent.db";

// What the open reads of the runtime configuration.
struct StorageOptions {
  std::filesystem::path storage_path;
  bool storage_encryption = true;
  bool single_user = false;
};

// The platform facilities the key and the import use.
struct StoragePlatform {
  platform::DataProtection& protection;
  platform::CredentialStore& credentials;
  platform::LegacyVault& vault;
};

// The key handed to the database. Production uses the passphrase (the key
// file's key, stretched by the library's key derivation); the raw form skips
// the derivation, for tests and benchmarks only. Never printed.
class DatabaseKey {
 public:
  static DatabaseKey passphrase(base::Secret text) { return DatabaseKey(std::move(text), false); }
  static DatabaseKey raw(std::span<const std::byte, 32> bytes);

  // A passphrase of 14 to 64 letters and digits, or a raw key.
  bool is_valid() const;
  // The statement that hands the key to the database; nothing for a key
  // that is not valid.
  std::optional<base::Secret> pragma_statement() const;

 private:
  DatabaseKey(base::Secret text, bool raw) : text_(std::move(text)), raw_(raw) {}
  base::Secret text_;  // the passphrase, or 64 hexadecimal digits
  bool raw_;
};

class OpenError {
 public:
  enum class Kind {
    Connection,        // "unable to open db": the connection itself (fatal)
    EnterKey,          // "Error entering key"
    ReadDb,            // "Error reading db": wrong key, not a database, damaged
    Migration,         // "migration error"
    MemoryConnection,  // "Unable to open in memory db"
  };

  OpenError(Kind kind, base::Error cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  const base::Error* cause() const { return &cause_; }

 private:
  Kind kind_;
  base::Error cause_;
};

// Opens `path` (a file, created owner-only when missing, or ":memory:"),
// hands it the key, reads from it and brings the schema up to date; `now`
// stamps the migrations it applies.
base::Result<Connection, OpenError> open_database(const std::filesystem::path& path,
                                                  const std::optional<DatabaseKey>& key,
                                                  std::chrono::system_clock::time_point now);

// A storage handle over a new in-memory database: no key, no import, not
// single-user.
base::Result<Storage, OpenError> open_memory_database(std::chrono::system_clock::time_point now);

// The file steps of `open_storage`, replaceable so that tests can make any
// of them fail.
struct OpenSteps {
  std::function<base::Result<Connection, OpenError>(const std::filesystem::path&, const std::optional<DatabaseKey>&,
                                                    std::chrono::system_clock::time_point)>
      open_database = storage::open_database;
  // Renames without replacing an existing file (OsError::kAlreadyExists).
  std::function<base::Result<void, platform::OsError>(const std::filesystem::path&, const std::filesystem::path&)>
      rename = platform::rename_no_replace;
};

// The start-up open, blocking. A key file that gives no key is moved aside
// (under the backup name the database gets, never over an earlier one)
// before a new key is written; when it cannot be moved, the open goes to the
// in-memory database and leaves the key and the database as they are.
// Gives an error only when the database cannot be used at all: `Connection` (the file's connection could not be opened:
// the caller ends with "unable to open db"), or the in-memory fall-back's own
// failure (the caller ends with "Error opening database connection").
// `now` names the backups and stamps the migrations.
base::Result<Storage, OpenError> open_storage(const StorageOptions& options, const StoragePlatform& platform,
                                              std::chrono::system_clock::time_point now, const OpenSteps& steps = {});

// The name a database (or its key file) moved aside gets: the file name with
// the extension "bak", or, when that exists already, with a UTC time stamp before it
// ("agent.20261214T055112Z.bak", then "-1", "-2" ... on collisions), so that
// no earlier backup is lost.
std::filesystem::path backup_path(const std::filesystem::path& database, std::chrono::system_clock::time_point now,
                                  int attempt);

}  // namespace manager::storage
