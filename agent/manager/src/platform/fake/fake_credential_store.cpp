/*
 * Keeps credentials in a map by target name and logs each read, write and remove before anything
 * can fail, so refused calls show up too. A scripted error is returned ahead of the map look-up
 * and leaves the map unchanged. put and get reach the same map under the same mutex, but skip both
 * the log and the scripted errors.
 */
#include "manager/src/platform/fake/fake_credential_store.hpp"

namespace manager::platform::fake {

base::Result<std::vector<std::byte>, OsError> FakeCredentialStore::read(std::string_view target_name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("read " + std::string(target_name));
  if (read_error) return base::unexpected(*read_error);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return base::unexpected(OsError::of(OsError::kNotFound));
  return it->second.secret;
}

base::Result<void, OsError> FakeCredentialStore::write(const GenericCredential& credential) {
  std::lock_guard lock(mutex_);
  calls_.push_back("write " + credential.target_name);
  if (write_error) return base::unexpected(*write_error);
  credentials_[credential.target_name] = credential;
  return {};
}

// Removing the same target twice succeeds once, then gives kNotFound.
base::Result<void, OsError> FakeCredentialStore::remove(std::string_view target_name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove " + std::string(target_name));
  if (remove_error) return base::unexpected(*remove_error);
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return base::unexpected(OsError::of(OsError::kNotFound));
  credentials_.erase(it);
  return {};
}

void FakeCredentialStore::put(const GenericCredential& credential) {
  std::lock_guard lock(mutex_);
  credentials_[credential.target_name] = credential;
}

// Returns a copy, so later writes do not change what the test holds.
std::optional<GenericCredential> FakeCredentialStore::get(std::string_view target_name) const {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace manager::platform::fake
