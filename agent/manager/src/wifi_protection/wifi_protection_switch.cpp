#include "manager/src/wifi_protection/wifi_protection_switch.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/async/timer.hpp"
#include "base/log/log.hpp"

namespace manager::wifi_protection {
namespace {

// The lines keep the targets they have always been written under: the
// tenancy's for the decision, the firewall's for its mechanisms.
constexpr std::string_view kLogTarget = "manager::tenancies::tenancy";
constexpr std::string_view kFirewallTarget = "manager::platform_impl::platform::firewall";

using base::async::Awaitable;
using DriverResult = base::Result<void, WifiProtection::DriverError>;

}  // namespace

WifiProtectionSwitch::WifiProtectionSwitch(std::shared_ptr<WifiProtection> mechanisms,
                                           base::async::ClockRef clock,
                                           clients::telemetry::TelemetryHandle telemetry)
    : mechanisms_(std::move(mechanisms)), clock_(clock), telemetry_(std::move(telemetry)) {}

void WifiProtectionSwitch::request(bool protect, std::string uid) {
  {
    std::lock_guard lock(mutex_);
    pending_ = Decision{.protect = protect, .uid = std::move(uid)};
  }
  // A wake already queued takes this decision with it.
  (void)wakes_.first.try_send(Wake{});
}

Awaitable<void> WifiProtectionSwitch::settled() {
  auto [answer, answered] = base::async::oneshot::channel<bool>();
  if (!co_await wakes_.first.send(Wake{.settled = std::move(answer)})) co_return;
  (void)co_await answered.recv();
}

void WifiProtectionSwitch::stop() {
  stopping_.store(true);
  (void)wakes_.first.try_send(Wake{});
}

Awaitable<void> WifiProtectionSwitch::run(std::shared_ptr<WifiProtectionSwitch> self) {
  // Closed on the way out, however it ends: a later `settled` must not wait
  // for a worker that is gone.
  struct Close {
    WifiProtectionSwitch& self;
    ~Close() {
      self.wakes_.second.close();
      // Wakes left in the channel answer their waiters by going.
      while (self.wakes_.second.try_recv()) {
      }
    }
  } close{*self};
  co_await self->serve();
}

Awaitable<void> WifiProtectionSwitch::serve() {
  for (;;) {
    // Only a driver that holds the protection is watched: nothing wakes
    // the switch otherwise.
    std::optional<base::Result<Wake, base::async::mpsc::RecvError>> woken;
    if (in_force_ == true && driver_holds_) {
      auto within = co_await base::async::timeout(clock_, kDriverWatchPeriod, wakes_.second.recv());
      if (!within) {
        if (stopping_.load()) co_return;
        co_await watch_driver();
        continue;
      }
      woken = std::move(*within);
    } else {
      woken = co_await wakes_.second.recv();
    }
    if (!*woken) co_return;
    for (;;) {
      std::optional<Decision> next;
      {
        std::lock_guard lock(mutex_);
        next = std::exchange(pending_, std::nullopt);
      }
      if (!next) break;
      co_await apply(std::move(*next));
    }
    if ((*woken)->settled) (void)std::move(*(*woken)->settled).send(true);
    if (stopping_.load()) co_return;
  }
}

Awaitable<void> WifiProtectionSwitch::apply(Decision decision) {
  last_uid_ = decision.uid;
  const bool protect = decision.protect;
  if (in_force_ == protect && protect) {
    // Kept on: the protection is never lifted to put it back. A look just
    // taken stands for the repeats that follow it.
    const auto now = clock_->now();
    if (driver_holds_ && last_look_ && now - *last_look_ < kFreshLook) co_return;
    const bool held = driver_holds_;
    auto ensured = co_await mechanisms_->ensure_firewall_driver(/*resend=*/true);
    last_look_ = clock_->now();
    if (ensured && held) {
      if (*ensured) {
        MG_LOG_TO(kFirewallTarget, base::log::Level::Warn,
                  "The firewall driver was not running; started it again");
      }
      co_return;
    }
    DriverResult driver = ensured ? DriverResult{} : DriverResult{base::unexpected(std::move(ensured.error()))};
    co_await finish(protect, std::move(decision.uid), std::move(driver));
    co_return;
  }
  in_force_ = protect;
  DriverResult driver = co_await mechanisms_->configure_firewall_driver(protect);
  last_look_ = clock_->now();
  co_await finish(protect, std::move(decision.uid), std::move(driver));
}

Awaitable<void> WifiProtectionSwitch::watch_driver() {
  if (in_force_ != true || !driver_holds_) co_return;
  auto ensured = co_await mechanisms_->ensure_firewall_driver(/*resend=*/false);
  last_look_ = clock_->now();
  if (ensured) {
    if (*ensured) {
      MG_LOG_TO(kFirewallTarget, base::log::Level::Warn, "The firewall driver was not running; started it again");
    }
    co_return;
  }
  DriverResult driver{base::unexpected(std::move(ensured.error()))};
  co_await finish(true, last_uid_, std::move(driver));
}

Awaitable<void> WifiProtectionSwitch::finish(bool protect, std::string uid, DriverResult driver) {
  driver_holds_ = protect && driver.has_value();
  base::Result<void> result;
  if (driver) {
    result = co_await mechanisms_->set_system_firewall_block_inbound(false);
  } else {
    MG_LOG_TO(kFirewallTarget, base::log::Level::Warn, "Unable to use mg firewall, falling back to windows {}",
              driver.error().text);
    report_failure(driver.error().text, driver.error().os_code);
    result = co_await mechanisms_->set_system_firewall_block_inbound(protect);
  }
  if (!result) {
    const std::string text = fmt::format("Error setting wifi protection to {}: {}", protect ? "true" : "false",
                                         result.error().message());
    MG_WARN("{}", text, field("tenancy", uid));
    // Neither mechanism is in force: the service hears of it as it did of
    // the driver's failure.
    if (!driver) report_failure(text, 0);
  }
}

void WifiProtectionSwitch::report_failure(std::string text, std::uint32_t os_code) const {
  clients::telemetry::telemetry_error_event(
      telemetry_, clients::telemetry::ErrorEvent{.code = clients::telemetry::ErrorCode::DriverLoad,
                                                 .error = std::move(text),
                                                 .os_code = os_code});
}

}  // namespace manager::wifi_protection
