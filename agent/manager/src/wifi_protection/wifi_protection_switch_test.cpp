// The switch alone over the fake mechanisms: which mechanism holds the
// protection after each outcome, and the watch of a driver that holds it.

#include "manager/src/wifi_protection/wifi_protection_switch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/capture.hpp"
#include "manager/src/wifi_protection/fake_wifi_protection.hpp"

namespace manager::wifi_protection {
namespace {

using clients::telemetry::ErrorCode;
using clients::telemetry::ErrorEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUid = "S-1-5-21-1-2-3-1001";
const std::string kFallBack =
    " WARN manager::platform_impl::platform::firewall: Unable to use mg firewall, falling back to windows start service";
const std::string kRestarted =
    " WARN manager::platform_impl::platform::firewall: The firewall driver was not running; started it again";
const ErrorEvent kDriverEvent{.code = ErrorCode::DriverLoad, .error = "start service", .os_code = 5};

class WifiProtectionSwitchTest : public ::testing::Test {
 protected:
  WifiProtectionSwitchTest() {
    running_ = base::async::spawn(runtime_.executor(), "wifi switch", WifiProtectionSwitch::run(switch_));
  }
  ~WifiProtectionSwitchTest() override { running_.abort(); }

  // Hands `protect` over and waits until it is applied.
  void decide(bool protect) {
    switch_->request(protect, kUid);
    runtime_.block_on(switch_->settled());
  }

  long looks() const { return std::ranges::count(fake_->calls(), std::string("ensure(look)")); }

  // A period of the watch passes once its timer is set: true when the
  // driver was looked at. False when no timer was set within `limit` of real
  // time: a switch that watches sets one at once, so a short limit shows
  // one that does not.
  bool watched(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const long before = looks();
    if (!clock_.wait_for_sleepers(1, limit)) return false;
    clock_.advance(WifiProtectionSwitch::kDriverWatchPeriod);
    const bool looked = base::async::testing::eventually([&] { return looks() > before; });
    // The look's pass ends before the switch takes this wake.
    runtime_.block_on(switch_->settled());
    return looked;
  }
  bool unwatched() { return !watched(std::chrono::milliseconds(200)); }

  std::vector<ErrorEvent> error_events() {
    std::vector<ErrorEvent> events;
    while (auto command = telemetry_.second.try_recv()) {
      if (auto* buffer = std::get_if<clients::telemetry::Buffer>(&*command)) {
        if (auto* error = std::get_if<ErrorEvent>(&buffer->message.payload.kind())) events.push_back(*error);
      }
    }
    return events;
  }

  std::vector<std::string> warns() const {
    std::vector<std::string> found;
    for (const std::string& line : log_.without_time()) {
      if (line.starts_with(" WARN")) found.push_back(line);
    }
    return found;
  }

  base::log::LogCapture log_;
  // Outlive the runtime, whose end destroys the switch's task.
  base::async::ManualClock clock_;
  std::pair<base::async::mpsc::Sender<clients::telemetry::TelemetryCommand>,
            base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand>>
      telemetry_ = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(64);
  std::shared_ptr<fake::FakeWifiProtection> fake_ = std::make_shared<fake::FakeWifiProtection>();
  std::shared_ptr<WifiProtectionSwitch> switch_ = std::make_shared<WifiProtectionSwitch>(
      fake_, clock_,
      clients::telemetry::TelemetryHandle(clients::telemetry::TelemetryHandle::Commands(telemetry_.first), clock_));
  base::async::Runtime runtime_;
  base::async::Task<void> running_;
};

struct Outcome {
  const char* name;
  std::vector<bool> decisions;
  bool driver_fails;
  bool system_fails;
  std::vector<std::string> calls;
  std::vector<std::string> warns;
  std::vector<ErrorEvent> events;
  // The driver holds the protection, and only then is it watched.
  bool watched;
};

const std::string kSettingOn =
    " WARN manager::tenancies::tenancy: Error setting wifi protection to true: Access is denied. tenancy=" +
    std::string(kUid);

const Outcome kOutcomes[] = {
    {"TheDriver", {true}, false, false, {"driver(true)", "system(false)"}, {}, {}, true},
    {"TheSystemFirewall", {true}, true, false, {"driver(true)", "system(true)"}, {kFallBack}, {kDriverEvent}, false},
    {"Neither",
     {true},
     true,
     true,
     {"driver(true)", "system(true)"},
     {kFallBack, kSettingOn},
     {kDriverEvent, ErrorEvent{.code = ErrorCode::DriverLoad,
                               .error = "Error setting wifi protection to true: Access is denied.",
                               .os_code = 0}},
     false},
    // Still the driver: the system firewall it could not switch off only
    // blocks as well.
    {"TheDriverWithTheSystemFirewallLeftOn", {true}, false, true, {"driver(true)", "system(false)"}, {kSettingOn}, {},
     true},
    {"NothingOnceSwitchedOff",
     {true, false},
     false,
     false,
     {"driver(true)", "system(false)", "driver(false)", "system(false)"},
     {},
     {},
     false},
};

void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome.name; }

class WhatHoldsTheProtection : public WifiProtectionSwitchTest, public ::testing::WithParamInterface<Outcome> {};

// Only a driver that holds the protection is watched: a look at a driver
// that protection was switched off for would bring it up again, and one
// after the fall-back would report the same failure every period.
TEST_P(WhatHoldsTheProtection, AfterTheDecisions) {
  const Outcome& c = GetParam();
  fake_->fail_driver(c.driver_fails ? std::optional(WifiProtection::DriverError{"start service", 5}) : std::nullopt);
  fake_->fail_system_firewall(c.system_fails ? std::optional<std::string>("Access is denied.") : std::nullopt);
  for (const bool protect : c.decisions) decide(protect);

  EXPECT_EQ(fake_->calls(), c.calls);
  EXPECT_EQ(warns(), c.warns);
  EXPECT_EQ(error_events(), c.events);
  if (c.watched) {
    EXPECT_TRUE(watched());
  } else {
    EXPECT_TRUE(unwatched());
  }
  // Whatever holds it, the watch reports nothing more.
  EXPECT_EQ(warns(), c.warns);
  EXPECT_THAT(error_events(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WhatHoldsTheProtection, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

// Another program stops the driver: the watch starts it again and says
// so, without the system firewall. A driver that can no longer be used
// falls back once, reported once, and is no longer watched.
TEST_F(WifiProtectionSwitchTest, TheWatchRestartsAStoppedDriverAndFallsBackOnceWhenItCannot) {
  decide(true);
  ASSERT_TRUE(watched());
  EXPECT_THAT(warns(), IsEmpty());

  fake_->stop_driver();
  ASSERT_TRUE(watched());
  EXPECT_THAT(warns(), ElementsAre(kRestarted));
  EXPECT_TRUE(watched()) << "the restarted driver is watched on";

  fake_->fail_driver(WifiProtection::DriverError{"start service", 5});
  ASSERT_TRUE(watched());
  EXPECT_THAT(warns(), ElementsAre(kRestarted, kFallBack));
  EXPECT_THAT(error_events(), ElementsAre(kDriverEvent));
  EXPECT_TRUE(unwatched());
  EXPECT_THAT(error_events(), IsEmpty());
  const auto calls = fake_->calls();
  EXPECT_EQ(std::ranges::count(calls, std::string("system(true)")), 1);
  EXPECT_EQ(std::ranges::count(calls, std::string("driver(true)")), 1) << "a look never switches the driver";
}

// After the fall-back, the same decision again tries the driver once more;
// once it works again the system firewall is lifted and the driver watched.
TEST_F(WifiProtectionSwitchTest, TheSameDecisionAfterTheFallBackGivesTheProtectionBackToTheDriver) {
  fake_->fail_driver(WifiProtection::DriverError{"start service", 5});
  decide(true);
  ASSERT_THAT(fake_->calls(), ElementsAre("driver(true)", "system(true)"));

  fake_->fail_driver(std::nullopt);
  decide(true);
  EXPECT_THAT(fake_->calls(), ElementsAre("driver(true)", "system(true)", "ensure(resend)", "system(false)"));
  EXPECT_TRUE(watched());
}

// The collection stops the switch on its way out: what was asked before is
// applied, the switch ends, and a wait on it afterwards does not hang.
TEST_F(WifiProtectionSwitchTest, StopAppliesWhatWasAskedThenEnds) {
  switch_->request(true, kUid);
  switch_->stop();
  ASSERT_TRUE(base::async::testing::eventually([this] { return running_.is_finished(); }));
  EXPECT_THAT(fake_->calls(), ElementsAre("driver(true)", "system(false)"));
  runtime_.block_on(switch_->settled());
  switch_->request(false, kUid);
  runtime_.block_on(switch_->settled());
  EXPECT_THAT(fake_->calls(), ElementsAre("driver(true)", "system(false)"));
}

}  // namespace
}  // namespace manager::wifi_protection
