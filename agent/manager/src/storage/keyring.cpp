/*
 * Turns a user name and a text value into a credential of the store the caller passes in, and back
 * again. Reading, writing and deleting first build a checked entry from the name, and a refused
 * name ends the call before the store is touched. Values are converted from UTF-8 on the way in
 * and back to it on the way out. Nothing is kept between calls, so the store holds the only state.
 */
#include "manager/src/storage/keyring.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "base/codec/utf.hpp"
#include "base/log/log.hpp"

namespace manager::storage {

namespace {

// Part of the log lines' text: the tests compare whole lines that contain it.
constexpr std::string_view kLogTarget = "manager::storage::vault";

// The credential manager's limits (CRED_MAX_USERNAME_LENGTH,
// CRED_MAX_GENERIC_TARGET_NAME_LENGTH).
constexpr std::size_t kMaxUserName = 513;
constexpr std::size_t kMaxTargetName = 32767;

struct Entry {
  std::string user_name;
  std::string target_name;
};

struct EntryError {
  std::string text;
  const std::string& message() const { return text; }
};

// Reading, writing and deleting must derive the same target name, or a stored value could not be
// found again; that is why they share this function. "db_key" gives the target
// "db_key.marrowgate-service".
base::Result<Entry, EntryError> make_entry(std::string_view user_name) {
  if (user_name.empty()) return base::unexpected(EntryError{"Invalid user name: it must not be empty"});
  // NUL is valid UTF-8, so the encoding check alone would let it through.
  if (user_name.find('\0') != std::string_view::npos || !base::codec::is_utf8(user_name)) {
    return base::unexpected(EntryError{"Invalid user name: it must be text without NUL characters"});
  }
  if (user_name.size() > kMaxUserName) {
    return base::unexpected(EntryError{"Invalid user name: it must be 513 characters or less"});
  }
  std::string target = std::string(user_name) + "." + std::string(kKeyringService);
  if (target.size() > kMaxTargetName) {
    return base::unexpected(EntryError{"Invalid target name: it must be 32767 characters or less"});
  }
  return Entry{std::string(user_name), std::move(target)};
}

// A view of the same memory, not a copy: the source must outlive it.
std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::vector<std::byte> as_bytes(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::byte> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::byte>(bytes[i]);
  return out;
}

}  // namespace

std::optional<std::string> read_keyring_value(platform::CredentialStore& store, std::string_view user_name) {
  auto entry = make_entry(user_name);
  if (!entry) {
    MG_WARN("Unable to create keyring entry {}", entry.error().text);
    return std::nullopt;
  }
  auto secret = store.read(entry->target_name);
  if (!secret) {
    // A missing entry is an ordinary state and stays out of the log; other errors are warned
    // about, though the caller gets the same empty result.
    if (secret.error().code != platform::OsError::kNotFound) {
      MG_WARN("Error fetching {}: {}", user_name, secret.error().message());
    }
    return std::nullopt;
  }
  // Bytes that are not valid UTF-16LE, such as an odd number of them, end here as a warning and no
  // value.
  auto text = base::codec::utf16le_to_utf8(as_u8(*secret));
  if (!text) {
    MG_WARN("Error fetching {}: {}", user_name, text.error().message());
    return std::nullopt;
  }
  return std::move(*text);
}

void store_keyring_value(platform::CredentialStore& store, std::string_view user_name,
                         std::optional<std::string_view> value) {
  // Only an absent value deletes. A present but empty text goes on to be written.
  if (!value) {
    (void)delete_keyring_value(store, user_name);
    return;
  }
  auto entry = make_entry(user_name);
  if (!entry) {
    MG_WARN("Unable to create keyring entry {}", entry.error().text);
    return;
  }
  auto secret = base::codec::utf8_to_utf16le(*value);
  if (!secret) {
    MG_WARN("Error setting {}: {}", user_name, secret.error().message());
    return;
  }
  platform::GenericCredential credential{
      .target_name = entry->target_name,
      .user_name = entry->user_name,
      .comment = "Stored by " + std::string(kKeyringService) + " for " + entry->user_name,
      .secret = as_bytes(*secret),
  };
  if (auto written = store.write(credential); !written) {
    MG_WARN("Error setting {}: {}", user_name, written.error().message());
  }
}

bool delete_keyring_value(platform::CredentialStore& store, std::string_view user_name) {
  auto entry = make_entry(user_name);
  if (!entry) {
    MG_WARN("Unable to create keyring entry {}", entry.error().text);
    return false;
  }
  // True means that no entry is left, not that one was removed. The legacy token removal relies on
  // this: a false here keeps its import from being marked done.
  auto removed = store.remove(entry->target_name);
  if (removed) return true;
  if (removed.error().code == platform::OsError::kNotFound) {
    MG_DEBUG("NO entry for {}", user_name);
    return true;
  }
  MG_WARN("Error deleting {}: {}", user_name, removed.error().message());
  return false;
}

void store_last_active_user_id(platform::CredentialStore& store, std::optional<std::string_view> id) {
  store_keyring_value(store, kLastActiveUserIdEntry, id);
}

std::optional<std::string> read_last_active_user_id(platform::CredentialStore& store) {
  return read_keyring_value(store, kLastActiveUserIdEntry);
}

}  // namespace manager::storage
