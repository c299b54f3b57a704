/*
 * Keeps credentials in a map keyed by resource and user name. Opening, retrieving and removing are
 * logged before the answer is decided, so failed calls appear in the log too, while the test's own
 * `put` and `contains` leave no trace there. Retrieving and removing do not check that the vault
 * was opened.
 */
#include "manager/src/platform/fake/fake_legacy_vault.hpp"

namespace manager::platform::fake {

namespace {
std::string describe(std::string_view resource, std::string_view user_name) {
  return std::string(resource) + "/" + std::string(user_name);
}
}  // namespace

base::Result<void, OsError> FakeLegacyVault::open() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("open");
  // The error is not used up: each open fails for as long as it is set.
  if (open_error) return base::unexpected(*open_error);
  return {};
}

base::Result<VaultCredential, OsError> FakeLegacyVault::retrieve(std::string_view resource,
                                                                std::string_view user_name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("retrieve " + describe(resource, user_name));
  auto it = credentials_.find(Key(resource, user_name));
  if (it == credentials_.end()) return base::unexpected(OsError::of(OsError::kElementNotFound));
  return VaultCredential{std::string(resource), std::string(user_name), it->second};
}

base::Result<void, OsError> FakeLegacyVault::remove(std::string_view resource, std::string_view user_name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove " + describe(resource, user_name));
  // Comes before the erase, so after a scripted failure the credential is still there and
  // `contains` stays true.
  if (remove_error) return base::unexpected(*remove_error);
  if (credentials_.erase(Key(resource, user_name)) == 0) {
    return base::unexpected(OsError::of(OsError::kElementNotFound));
  }
  return {};
}

void FakeLegacyVault::put(std::string_view resource, std::string_view user_name, std::string_view password) {
  std::lock_guard lock(mutex_);
  std::vector<std::byte> bytes;
  // One byte per character with no terminator: "ab" is stored as 0x61 0x62, and an empty password
  // as no bytes.
  for (char c : password) bytes.push_back(static_cast<std::byte>(c));
  // Putting the same resource and user name again replaces the password.
  credentials_[Key(resource, user_name)] = std::move(bytes);
}

bool FakeLegacyVault::contains(std::string_view resource, std::string_view user_name) const {
  std::lock_guard lock(mutex_);
  return credentials_.contains(Key(resource, user_name));
}

std::vector<std::string> FakeLegacyVault::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace manager::platform::fake
