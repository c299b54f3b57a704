#pragma once
// The machine's Wi-Fi protection as the tenancies decide it together: their
// votes (the rule in wifi_protection_votes.hpp), what was last handed to the
// switch, and the switch that applies it (wifi_protection_switch.hpp). One
// for all the tenancies; each of them casts its vote here and goes on.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/log/repeats.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/wifi_protection/wifi_protection.hpp"
#include "manager/src/wifi_protection/wifi_protection_votes.hpp"

namespace manager::wifi_protection {

class WifiProtectionSwitch;

class WifiProtectionDecision {
 public:
  // `mechanisms` null: the votes are still counted, but nothing is switched.
  WifiProtectionDecision(std::shared_ptr<WifiProtection> mechanisms, base::async::ClockRef clock,
                         clients::telemetry::TelemetryHandle telemetry);
  WifiProtectionDecision(const WifiProtectionDecision&) = delete;
  WifiProtectionDecision& operator=(const WifiProtectionDecision&) = delete;
  ~WifiProtectionDecision();

  // The vote of the tenancy `uid` as it stands when the tenancy is made (a
  // stored login under an enforcing policy counts from the start); decides
  // nothing until a tenancy casts.
  void vote(const std::string& uid, WifiProtectionVote vote);
  // The tenancies whose accounts hold an active session; none: every
  // tenancy (single-user mode). Nobody's before the first call. Decides
  // nothing: each tenancy casts again once it hears of the change.
  void set_active(std::optional<std::vector<std::string>> uids);
  // Casts the vote of the tenancy `uid` and hands the machine's decision to
  // the switch when it changed. An unchanged decision goes again only for a
  // tenancy whose vote counts and that `reasserts` (its settings changed:
  // the machine is brought back in line), never for another. Protection a
  // reasserting vote asks for and the decision does not give is logged at
  // WARN, with why. Never waits for the switch.
  void cast(const std::string& uid, WifiProtectionVote vote, bool reasserts);

  // Applies the decisions and watches the driver until aborted (at once
  // without mechanisms); keeps the decision alive meanwhile.
  static base::async::Awaitable<void> run(std::shared_ptr<WifiProtectionDecision> self);
  // Completes once every decision handed over before has been applied.
  base::async::Awaitable<void> settled() const;
  // Ends `run` once it has applied what was handed over before.
  void stop() const;

 private:
  base::async::ClockRef clock_;
  std::shared_ptr<WifiProtectionSwitch> switch_;
  // Held while a decision is made and handed to the switch, so that the
  // switch gets the latest one last.
  std::mutex mutex_;
  WifiProtectionVotes votes_;
  // What was last handed to the switch; none before the first time.
  std::optional<bool> applied_;
  // A tray may send its settings as often as it likes.
  base::log::LineRepeats repeats_;
};

}  // namespace manager::wifi_protection
