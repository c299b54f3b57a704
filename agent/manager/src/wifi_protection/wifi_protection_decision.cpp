/*
 * Turns the tenancies' votes into one device-wide on or off and hands changes of it to the switch.
 * Voting and setting the active accounts just update the tally; casting also decides and may send
 * a request. One mutex guards the tally, the last decision and the muting of repeated warnings.
 */
#include "manager/src/wifi_protection/wifi_protection_decision.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log/log.hpp"
#include "manager/src/wifi_protection/wifi_protection_switch.hpp"

namespace manager::wifi_protection {
namespace {

// The decision is written under the target of the tenancy that cast it, as
// it always has been: the service's filters know it.
constexpr std::string_view kLogTarget = "manager::tenancies::tenancy";

}  // namespace

// Without mechanisms there is no switch: votes are still counted and decided, but nothing is
// requested.
WifiProtectionDecision::WifiProtectionDecision(std::shared_ptr<WifiProtection> mechanisms,
                                               base::async::ClockRef clock,
                                               clients::telemetry::TelemetryHandle telemetry)
    : clock_(clock),
      switch_(mechanisms ? std::make_shared<WifiProtectionSwitch>(std::move(mechanisms), clock, std::move(telemetry))
                         : nullptr) {}

WifiProtectionDecision::~WifiProtectionDecision() = default;

void WifiProtectionDecision::vote(const std::string& uid, WifiProtectionVote vote) {
  const std::lock_guard lock(mutex_);
  votes_.vote(uid, vote);
}

void WifiProtectionDecision::set_active(std::optional<std::vector<std::string>> uids) {
  const std::lock_guard lock(mutex_);
  votes_.set_active(std::move(uids));
}

void WifiProtectionDecision::cast(const std::string& uid, WifiProtectionVote vote, bool reasserts) {
  const std::lock_guard lock(mutex_);
  votes_.vote(uid, vote);
  const bool protect = votes_.decide();
  // Asked for and not in force: a vote that counts and wants protection
  // would have decided it.
  if (reasserts && vote.wanted && !protect) {
    // The key holds the account, so one account's repeats do not mute another's warning.
    if (const auto turn = repeats_.take("wifi_not_applied " + uid, clock_->now())) {
      MG_WARN("Not applying wifi protection: {}{}",
              vote.signed_in ? "the account has no active session" : "the account is not signed in", turn.suffix(),
              base::log::field("tenancy", uid));
    }
  }
  // An unchanged decision is requested again just when the caller reasserts and its vote counts;
  // on after on with a plain cast stops here. `applied_` records what was asked for, not whether
  // the switch succeeded.
  if (applied_ == protect && !(reasserts && votes_.counts(uid))) return;
  applied_ = protect;
  if (switch_) switch_->request(protect, uid);
}

// Takes the shared pointer by value, so the object outlives the suspended coroutine.
base::async::Awaitable<void> WifiProtectionDecision::run(std::shared_ptr<WifiProtectionDecision> self) {
  if (self->switch_) co_await WifiProtectionSwitch::run(self->switch_);
}

base::async::Awaitable<void> WifiProtectionDecision::settled() const {
  if (switch_) co_await switch_->settled();
}

void WifiProtectionDecision::stop() const {
  if (switch_) switch_->stop();
}

}  // namespace manager::wifi_protection
