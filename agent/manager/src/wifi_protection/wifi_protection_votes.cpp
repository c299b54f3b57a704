/*
 * Keeps the latest vote of each tenancy and the list of active uids, and works the answer out from
 * both on each call, so votes and sessions may change in either order.
 */
#include "manager/src/wifi_protection/wifi_protection_votes.hpp"

#include <algorithm>

namespace manager::wifi_protection {

WifiProtectionVote wifi_protection_vote(const ipc::Settings& settings, bool signed_in) {
  return WifiProtectionVote{
      .signed_in = signed_in,
      .enforced = settings.policy && settings.policy->wifi_protection == ipc::PolicySetting::EnforceTrue,
      .wanted = settings.wifi_protection};
}

void WifiProtectionVotes::vote(const std::string& uid, WifiProtectionVote vote) { votes_[uid] = vote; }

void WifiProtectionVotes::set_active(std::optional<std::vector<std::string>> uids) { active_ = std::move(uids); }

bool WifiProtectionVotes::active(std::string_view uid) const {
  return !active_ || std::find(active_->begin(), active_->end(), uid) != active_->end();
}

bool WifiProtectionVotes::decide() const {
  bool wanted = false;
  for (const auto& [uid, vote] : votes_) {
    if (!vote.signed_in) continue;
    // Enforcement returns before active() is asked, so a policy holds even while its account has
    // no session.
    if (vote.enforced) return true;
    wanted = wanted || (vote.wanted && active(uid));
  }
  return wanted;
}

bool WifiProtectionVotes::counts(std::string_view uid) const {
  // A uid that has not voted ends up at end() and does not count.
  auto it = votes_.find(uid);
  return it != votes_.end() && it->second.signed_in && (it->second.enforced || active(uid));
}

}  // namespace manager::wifi_protection
