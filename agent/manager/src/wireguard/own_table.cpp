/*
 * Counts the users of a mark rule as a set of ids: `take` adds the rule to the system before it
 * records the id, and `let_go` deletes it once the set is empty. Each rule's mutex stays held
 * across the system call, so one object's add and delete cannot interleave.
 */
#include "manager/src/wireguard/own_table.hpp"

#include "base/log/log.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::wireguard";

// A rule that is already missing counts as removed, so `let_go` stops retrying it.
bool gone(std::uint32_t code) {
  return code == platform::win32::kSuccess || code == platform::win32::kNotFound ||
         code == platform::win32::kFileNotFound;
}

}  // namespace

std::uint64_t OwnTableRule::new_user() {
  const std::lock_guard lock(mutex_);
  return next_user_++;
}

bool OwnTableRule::take(platform::IpHelper& ip, std::uint64_t user) {
  const std::lock_guard lock(mutex_);
  // Asked each time, not only for the first user: another program may have
  // deleted the rule meanwhile, and the routes about to be added need it.
  const std::uint32_t code = ip.add_mark_rule(mark_, table_);
  if (code != platform::win32::kSuccess && code != platform::win32::kObjectAlreadyExists) {
    MG_WARN("Unable to add the rule for the agent's own traffic: {}", code);
    return false;
  }
  standing_ = true;
  // A set, not a counter: a user that takes twice is still released by one `let_go`.
  users_.insert(user);
  return true;
}

void OwnTableRule::let_go(platform::IpHelper& ip, std::uint64_t user) {
  const std::lock_guard lock(mutex_);
  users_.erase(user);
  // After a failed delete `standing_` stays true with no users, so even a call whose id is absent
  // gets past this check and retries.
  if (!standing_ || !users_.empty()) return;
  const std::uint32_t code = ip.delete_mark_rule(mark_, table_);
  if (gone(code)) {
    standing_ = false;
  } else {
    MG_WARN("Unable to remove the rule for the agent's own traffic: {}", code);
  }
}

std::shared_ptr<OwnTableRule> OwnTableRules::of(std::uint32_t mark, std::uint32_t table) {
  const std::lock_guard lock(mutex_);
  // A new pair gets a null pointer here, filled in below under the same lock.
  auto& rule = rules_[{mark, table}];
  if (!rule) rule = std::make_shared<OwnTableRule>(OwnTableRule::Key(), mark, table);
  return rule;
}

}  // namespace manager::wireguard
