#pragma once
// The database key and the key file "key" in the storage directory.
//
// The key is 14 random letters and digits, created on the first start. The
// key file holds it protected with machine-scope data protection and a fixed
// 20-byte entropy, written as standard Base64 without padding, one line
// without a line ending. An earlier version kept the key in the credential
// entry "db_key"; it is moved into the file once. The key is never logged.
// Log lines go to the target manager::storage::vault.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/platform/credential_store.hpp"
#include "manager/src/platform/data_protection.hpp"

namespace manager::storage {

inline constexpr std::string_view kKeyFileName = "key";
inline constexpr std::size_t kDatabaseKeyLength = 14;

// The only keys handed to the database library: 14 to 64 ASCII letters and
// digits. Anything else cannot change the key statement's meaning, and counts
// as a bad key.
bool is_valid_database_key(std::string_view key);

// A new key: 14 characters drawn uniformly from A-Z, a-z, 0-9.
base::Secret generate_database_key(base::codec::RandomSource& random = base::codec::system_random());

// The extra entropy of the data-protection calls (20 bytes).
std::array<std::byte, 20> database_key_entropy();

// Why the key file's text did not give a key.
class KeyFileError {
 public:
  enum class Kind {
    Decode,     // not standard Base64 without padding
    Unprotect,  // the data protection refused the blob
    NotUtf8,    // the protected bytes are not UTF-8
    InvalidKey, // not 14 to 64 letters and digits
  };

  KeyFileError(Kind kind, std::optional<base::Error> cause = std::nullopt)
      : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  Kind kind_;
  std::optional<base::Error> cause_;
};

// The key file's text for `key`: the protected blob as Base64 without padding.
base::Result<std::string, platform::OsError> protect_database_key(platform::DataProtection& protection,
                                                                  std::span<const std::byte> key);

// The key from the key file's text.
base::Result<base::Secret, KeyFileError> unprotect_database_key(platform::DataProtection& protection,
                                                               std::string_view text);

// What the key functions need of the platform.
struct KeyPlatform {
  platform::DataProtection& protection;
  platform::CredentialStore& credentials;
};

// The stored key, or nothing (every failure is logged): read from the key
// file, or, when there is no key file, moved there from the entry "db_key".
std::optional<base::Secret> get_database_key(const KeyPlatform& platform, const std::filesystem::path& storage_dir);

// Writes the key file (owner-only, replaced in one step); a failure is logged
// at ERROR as "Error saving database key: " and one of "opening key",
// "encrypting key", "writing key". Returns whether the file was written.
bool save_database_key(const KeyPlatform& platform, const base::Secret& key, const std::filesystem::path& storage_dir);

}  // namespace manager::storage
