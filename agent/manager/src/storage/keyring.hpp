#pragma once
// The agent's entries in the operating system's credential store: generic
// credentials of the service "marrowgate-service", each addressed by a user
// name (target "<user name>.marrowgate-service"), the value stored as
// UTF-16LE text. Failures are logged here (target manager::storage::vault)
// and never reach the caller: a value that cannot be read is no value.

#include <optional>
#include <string>
#include <string_view>

#include "manager/src/platform/credential_store.hpp"

namespace manager::storage {

inline constexpr std::string_view kKeyringService = "marrowgate-service";

// Entries the agent uses.
inline constexpr std::string_view kDbKeyEntry = "db_key";
inline constexpr std::string_view kLastActiveUserIdEntry = "last_active_user_id";
inline constexpr std::string_view kLegacyAccessEntry = "access";
inline constexpr std::string_view kLegacyRefreshEntry = "refresh";

// The entry's value; nothing when there is none or it cannot be read.
std::optional<std::string> read_keyring_value(platform::CredentialStore& store, std::string_view user_name);

// Writes the entry when `value` is given, deletes it when not.
void store_keyring_value(platform::CredentialStore& store, std::string_view user_name,
                         std::optional<std::string_view> value);

// Deletes the entry; whether none is left (an entry that was not there is
// no failure).
bool delete_keyring_value(platform::CredentialStore& store, std::string_view user_name);

void store_last_active_user_id(platform::CredentialStore& store, std::optional<std::string_view> id);
std::optional<std::string> read_last_active_user_id(platform::CredentialStore& store);

}  // namespace manager::storage
