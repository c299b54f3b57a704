#pragma once
// Wi-Fi protection is one switch for the whole machine, while every tenancy
// has settings of its own. Each tenancy's settings and login are its vote,
// and the machine follows the decision of all of them:
//   - on while the control policy of any signed-in tenancy enforces it;
//   - otherwise on while a signed-in tenancy of an account with an active
//     session wants it (in single-user mode every tenancy counts as that);
//   - otherwise off.
// So a tenancy that is not signed in, or whose account has no active
// session, cannot switch it: one local account cannot lift the protection
// another's company enforces, nor switch the machine for the person at it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records.hpp"

namespace manager::wifi_protection {

struct WifiProtectionVote {
  bool signed_in = false;
  // The control policy enforces protection on.
  bool enforced = false;
  // The settings (with the policy applied) ask for protection.
  bool wanted = false;

  friend bool operator==(const WifiProtectionVote&, const WifiProtectionVote&) = default;
};

WifiProtectionVote wifi_protection_vote(const ipc::Settings& settings, bool signed_in);

class WifiProtectionVotes {
 public:
  // Replaces the vote of the tenancy `uid`.
  void vote(const std::string& uid, WifiProtectionVote vote);
  // The uids of the tenancies whose accounts hold an active session; none:
  // every tenancy (single-user mode). Nobody's before the first call.
  void set_active(std::optional<std::vector<std::string>> uids);

  // Whether the machine is to be protected.
  bool decide() const;
  // Whether the vote of `uid` takes part in the decision at all.
  bool counts(std::string_view uid) const;

 private:
  bool active(std::string_view uid) const;

  std::map<std::string, WifiProtectionVote, std::less<>> votes_;
  std::optional<std::vector<std::string>> active_ = std::vector<std::string>{};
};

}  // namespace manager::wifi_protection
