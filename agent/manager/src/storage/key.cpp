/*
 * Creates, protects, stores and reads back the database key. Saving runs the key through data
 * protection and Base64 into the key file; loading goes the same way backwards and checks the
 * result before handing it out. When there is no key file, loading first tries to move the key
 * over from the credential store, then reads the file again. Failures become log lines that name
 * the step and never the key.
 */
#include "manager/src/storage/key.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/codec/base64.hpp"
#include "base/codec/utf.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/storage/bytes.hpp"
#include "manager/src/storage/keyring.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage::vault";

// A view without a copy: the text must stay alive as long as the bytes are used.
std::span<const std::byte> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Wipes a plain copy of the key when it goes out of scope.
struct WipeOnExit {
  std::string* text;
  ~WipeOnExit() {
    if (text != nullptr) base::wipe_string(*text);
  }
};

// The step at which saving stopped; save_failure_text turns it into the ending of the log line.
enum class SaveFailure { Opening, Encrypting, Writing };

std::string_view save_failure_text(SaveFailure failure) {
  switch (failure) {
    case SaveFailure::Opening: return "opening key";
    case SaveFailure::Encrypting: return "encrypting key";
    case SaveFailure::Writing: return "writing key";
  }
  return {};
}

base::Result<void, SaveFailure> write_key_file(const KeyPlatform& platform, std::string_view key,
                                               const std::filesystem::path& file) {
  // Protection comes before the file is touched, so a failure here leaves an existing key file as
  // it was.
  auto text = protect_database_key(platform.protection, bytes_of(key));
  if (!text) return base::unexpected(SaveFailure::Encrypting);
  if (auto written = platform::replace_file_private(file, bytes_of(*text)); !written) {
    // A temporary file that cannot be created is the "opening" failure.
    return base::unexpected(written.error().opened ? SaveFailure::Writing : SaveFailure::Opening);
  }
  return {};
}

// The key from the key file's content, logging why there is none.
std::optional<base::Secret> key_from_file(const KeyPlatform& platform,
                                         const base::Result<std::vector<std::byte>, platform::FileError>& content) {
  // Failures to open the file are handled in get_database_key; an error that arrives here came
  // from reading it.
  if (!content) {
    MG_WARN("Error reading key {}", content.error().message());
    return std::nullopt;
  }
  auto key = unprotect_database_key(platform.protection, text_of(*content));
  if (!key) {
    MG_WARN("Error decrypting key {}", base::Error::from(key.error()).diagnostic());
    return std::nullopt;
  }
  return std::move(*key);
}

// Moves the key of the entry "db_key" into the key file. The entry goes only
// once the file has been written and gives the same key back, so that the key
// is never left without a copy.
void move_key_from_keyring(const KeyPlatform& platform, const std::filesystem::path& file,
                           const std::filesystem::path& storage_dir) {
  auto moved = read_keyring_value(platform.credentials, kDbKeyEntry);
  // A null pointer when nothing was read, so the destructor has nothing to wipe. Otherwise the
  // plain key is wiped on every return below.
  const WipeOnExit wipe_moved{moved ? &*moved : nullptr};
  // An entry that is not a valid key is left where it is, neither copied nor deleted.
  if (!moved || !is_valid_database_key(*moved)) return;
  if (!save_database_key(platform, *moved, storage_dir)) return;
  // Reads from disk instead of using the text just written, so that the comparison covers what a
  // later start will find.
  auto content = platform::read_whole_file(file);
  if (!content) return;
  auto back = unprotect_database_key(platform.protection, text_of(*content));
  if (!back || back->expose() != *moved) return;
  // Storing no value deletes the entry. If that fails the key still works, because later starts
  // find the file and do not ask the store.
  store_keyring_value(platform.credentials, kDbKeyEntry, std::nullopt);
}

}  // namespace

// Explicit ASCII ranges do not depend on the locale and refuse bytes of multi-byte characters.
// Quotes and semicolons are refused too, so a key cannot end a quoted SQL string. 14 characters
// pass, 13 and 65 do not.
bool is_valid_database_key(std::string_view key) {
  return key.size() >= kDatabaseKeyLength && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

base::Secret generate_database_key(base::codec::RandomSource& random) {
  return base::codec::random_key(kDatabaseKeyLength, random);
}

std::array<std::byte, 20> database_key_entropy() {
  // A fixed value, spelled out here so that it never changes by accident: a
  // key file written with another entropy does not decrypt.
  constexpr std::string_view kText = "marrowgate.db-key.v1";
  // The array has room for exactly 20 bytes, and the copy below does not check its bounds; a
  // longer text would write past the end.
  static_assert(kText.size() == 20);
  std::array<std::byte, 20> entropy{};
  std::transform(kText.begin(), kText.end(), entropy.begin(), [](char c) { return static_cast<std::byte>(c); });
  return entropy;
}

// Gives the reason only; the underlying error stays in cause().
std::string KeyFileError::message() const {
  switch (kind_) {
    case Kind::Decode: return "key file is not Base64 text";
    case Kind::Unprotect: return "unable to unprotect key";
    case Kind::NotUtf8: return "key is not UTF-8";
    case Kind::InvalidKey: return "key is not 14 to 64 letters and digits";
  }
  return {};
}

base::Result<std::string, platform::OsError> protect_database_key(platform::DataProtection& protection,
                                                                  std::span<const std::byte> key) {
  const auto entropy = database_key_entropy();
  auto blob = protection.protect(key, entropy);
  if (!blob) return base::unexpected(blob.error());
  return base::codec::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()),
      base::codec::kBase64StandardNoPad);
}

base::Result<base::Secret, KeyFileError> unprotect_database_key(platform::DataProtection& protection,
                                                               std::string_view text) {
  using Kind = KeyFileError::Kind;
  // Decoding is strict: a good text followed by a line ending or by "==" is refused, so the file
  // must hold the Base64 text and nothing else.
  auto blob = base::codec::base64_decode(text, base::codec::kBase64StandardNoPad);
  if (!blob) return base::unexpected(KeyFileError(Kind::Decode, base::Error::from(blob.error())));
  const auto entropy = database_key_entropy();
  auto plain = protection.unprotect(std::span<const std::byte>(reinterpret_cast<const std::byte*>(blob->data()),
                                                               blob->size()),
                                    entropy);
  if (!plain) return base::unexpected(KeyFileError(Kind::Unprotect, base::Error::from(plain.error())));
  std::string key = text_of(*plain);
  // The key now exists twice; the decrypted buffer is wiped at once, before any of the returns
  // below.
  base::wipe_bytes(plain->data(), plain->size());
  const WipeOnExit wipe_key{&key};  // left behind only on the failures below
  // A valid key is ASCII, so the next check would refuse these bytes as well; testing here gives
  // the more exact reason.
  if (auto valid = base::codec::validate_utf8(key); !valid) {
    return base::unexpected(KeyFileError(Kind::NotUtf8, base::Error::from(valid.error())));
  }
  if (!is_valid_database_key(key)) return base::unexpected(KeyFileError(Kind::InvalidKey));
  return base::Secret(std::move(key));
}

std::optional<base::Secret> get_database_key(const KeyPlatform& platform, const std::filesystem::path& storage_dir) {
  const auto file = storage_dir / kKeyFileName;
  auto content = platform::read_whole_file(file);
  // An error with opened set means that the file exists but could not be read; it skips the move
  // and is logged by key_from_file.
  if (!content && !content.error().opened) {
    // Only a missing file leads to the credential store. After a refused access, for example, a
    // key file may well exist, and moving the entry would replace it with an older key.
    if (content.error().error.code != platform::OsError::kFileNotFound) {
      MG_WARN("Error opening key {}", content.error().message());
      return std::nullopt;
    }
    move_key_from_keyring(platform, file, storage_dir);
    // The move returns nothing; whether it worked shows in this second read. On a first start the
    // file is still missing, and the warning below is the one line logged.
    content = platform::read_whole_file(file);
    if (!content && !content.error().opened) {
      MG_WARN("Error opening key {}", content.error().message());
      return std::nullopt;
    }
  }
  return key_from_file(platform, content);
}

bool save_database_key(const KeyPlatform& platform, const base::Secret& key, const std::filesystem::path& storage_dir) {
  if (auto saved = write_key_file(platform, key.expose(), storage_dir / kKeyFileName); !saved) {
    MG_ERROR("Error saving database key: {}", save_failure_text(saved.error()));
    return false;
  }
  return true;
}

}  // namespace manager::storage
