/*
 * Answers account look-ups from a map keyed by uid, where a SID is the fixed prefix followed by
 * the uid in decimal. Tests fill the map and set failures, and the look-ups then translate between
 * names, SIDs and uids. One mutex guards the map, the failure switches and the call log, and each
 * look-up logs itself before it can fail.
 */
#include "manager/src/platform/fake/fake_accounts.hpp"

#include <charconv>

namespace manager::platform::fake {

std::string FakeAccounts::sid_of(std::uint32_t uid) { return std::string(kSidPrefix) + std::to_string(uid); }

void FakeAccounts::add(std::uint32_t uid, std::string name, std::string domain) {
  std::lock_guard lock(mutex_);
  accounts_[uid] = Entry{std::move(name), std::move(domain)};
}

void FakeAccounts::fail_sid_lookups(std::optional<OsError> error) {
  std::lock_guard lock(mutex_);
  sid_error_ = std::move(error);
}

void FakeAccounts::set_no_machine_sid(bool none) {
  std::lock_guard lock(mutex_);
  no_machine_sid_ = none;
}

// The scripted error comes first, then the shape of the SID. "S-1-5-18" is well formed but lacks
// the prefix, so it maps to no account, while "abc" is an invalid SID.
base::Result<OsUser, OsError> FakeAccounts::sid_to_account(std::string_view sid) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("sid_to_account " + std::string(sid));
  if (sid_error_) return std::unexpected(*sid_error_);
  if (!sid.starts_with("S-1-")) return std::unexpected(OsError::of(OsError::kInvalidSid));
  if (!sid.starts_with(kSidPrefix)) return std::unexpected(OsError::of(OsError::kNoneMapped));
  const std::string_view digits = sid.substr(kSidPrefix.size());
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // The whole remainder must be a number that fits 32 bits: "1001" passes, while "", "10x" and
  // "4294967296" are invalid.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected(OsError::of(OsError::kInvalidSid));
  auto it = accounts_.find(uid);
  if (it == accounts_.end()) return std::unexpected(OsError::of(OsError::kNoneMapped));
  return OsUser{.name = it->second.name, .domain = it->second.domain, .sid = std::string(sid)};
}

// Names match exactly, case included. If two uids share a name and domain, the lowest uid wins, as
// the map is ordered.
base::Result<OsUser, OsError> FakeAccounts::account_to_sid(std::string_view name, std::string_view domain) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("account_to_sid " + std::string(domain) + "\\" + std::string(name));
  for (const auto& [uid, entry] : accounts_) {
    if (entry.name == name && entry.domain == domain) {
      return OsUser{.name = std::string(name), .domain = std::string(domain), .sid = sid_of(uid)};
    }
  }
  return std::unexpected(OsError::of(OsError::kNoneMapped));
}

// The uid need not have been added: the SID is computed without looking at the map.
std::optional<std::string> FakeAccounts::uid_to_sid(std::uint32_t uid) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("uid_to_sid " + std::to_string(uid));
  if (no_machine_sid_) return std::nullopt;
  return sid_of(uid);
}

std::vector<std::string> FakeAccounts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace manager::platform::fake
