#pragma once
// The machine's one Wi-Fi protection switch, driven by the tenancies'
// decision (wifi_protection_decision.hpp) but working apart from their loops:
// a tenancy hands over the decision and goes on with its commands while the
// driver's service is worked on here, one application at a time. Decisions
// that arrive meanwhile fold into one more application with the latest.
//
// A decision that stays as it is never lifts the protection to put it back:
// the driver is looked at, and brought up again only when it is not running.
// While the driver holds the protection it is also looked at every
// `kDriverWatchPeriod`, so that a driver stopped by another program is
// started again instead of leaving the machine open behind a tray that
// still shows protection on.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/wifi_protection/wifi_protection.hpp"

namespace manager::wifi_protection {

class WifiProtectionSwitch {
 public:
  // How often the driver is looked at while it holds the protection, and
  // how long a look stands for the decisions repeated after it.
  static constexpr std::chrono::seconds kDriverWatchPeriod{5};
  static constexpr std::chrono::seconds kFreshLook{1};

  WifiProtectionSwitch(std::shared_ptr<WifiProtection> mechanisms, base::async::ClockRef clock,
                       clients::telemetry::TelemetryHandle telemetry);
  WifiProtectionSwitch(const WifiProtectionSwitch&) = delete;
  WifiProtectionSwitch& operator=(const WifiProtectionSwitch&) = delete;

  // The machine is to be protected (or not) as the tenancy `uid` decided;
  // returns at once. The driver's failure, and the system firewall's after
  // it, are logged at WARN under the tenancy and sent as telemetry error
  // events, as they were the tenancy's.
  void request(bool protect, std::string uid);
  // Completes once every decision requested before has been applied (at
  // once when the switch has stopped).
  base::async::Awaitable<void> settled();
  // Ends `run` once it has applied what was requested before; never waits.
  void stop();

  // Applies the decisions and watches the driver until aborted; keeps the
  // switch alive meanwhile.
  static base::async::Awaitable<void> run(std::shared_ptr<WifiProtectionSwitch> self);

 private:
  struct Wake {
    std::optional<base::async::oneshot::Sender<bool>> settled;
  };
  struct Decision {
    bool protect = false;
    std::string uid;
  };

  base::async::Awaitable<void> serve();
  base::async::Awaitable<void> apply(Decision decision);
  // The periodic look at a driver that holds the protection.
  base::async::Awaitable<void> watch_driver();
  // Falls back to the system firewall after the driver failed (or switches
  // it off after the driver took over) and reports what is not in force.
  base::async::Awaitable<void> finish(bool protect, std::string uid,
                                      base::Result<void, WifiProtection::DriverError> driver);
  void report_failure(std::string text, std::uint32_t os_code) const;

  std::shared_ptr<WifiProtection> mechanisms_;
  base::async::ClockRef clock_;
  clients::telemetry::TelemetryHandle telemetry_;
  std::mutex mutex_;
  std::optional<Decision> pending_;
  std::atomic<bool> stopping_{false};
  // A wake of capacity one: a request made while one is queued needs none
  // of its own, its decision waits in `pending_`.
  std::pair<base::async::mpsc::Sender<Wake>, base::async::mpsc::Receiver<Wake>> wakes_ =
      base::async::mpsc::channel<Wake>(1);

  // The worker's own (only `run` touches them).
  // What was last applied; none before the first decision.
  std::optional<bool> in_force_;
  // The driver holds the protection (not the system firewall).
  bool driver_holds_ = false;
  std::optional<base::async::Clock::Instant> last_look_;
  std::string last_uid_;
};

}  // namespace manager::wifi_protection
