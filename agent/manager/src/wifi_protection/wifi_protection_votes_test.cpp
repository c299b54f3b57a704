// Wi-Fi protection as one decision for the machine: the rule over the
// tenancies' votes, and tenancies of several accounts switching it.

#include "manager/src/wifi_protection/wifi_protection_votes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/async/runtime.hpp"
#include "manager/src/tenancies/test_fixture.hpp"
#include "manager/src/wifi_protection/wifi_protection_switch.hpp"

namespace manager::wifi_protection {
namespace {

using namespace tenancies::testing;
using ::testing::ElementsAre;
using tenancies::TenancyHandle;
using tenancies::LogoutReason;
namespace cmd = tenancies::cmd;

TEST(WifiProtectionVotesTest, EnforcementOrTheActiveUsersWishDecides) {
  const WifiProtectionVote enforced{.signed_in = true, .enforced = true, .wanted = true};
  const WifiProtectionVote wants{.signed_in = true, .wanted = true};
  const WifiProtectionVote declines{.signed_in = true};
  const WifiProtectionVote signed_out_enforced{.enforced = true, .wanted = true};
  const WifiProtectionVote signed_out_wants{.wanted = true};
  struct Case {
    const char* name;
    std::map<std::string, WifiProtectionVote> votes;
    std::optional<std::vector<std::string>> active;
    bool protect;
    std::vector<std::string> counted;
  };
  const Case cases[] = {
      {"nobody voted", {}, std::vector<std::string>{"a"}, false, {}},
      {"the active user wants it", {{"a", wants}, {"b", declines}}, std::vector<std::string>{"a"}, true, {"a"}},
      {"an account without the session cannot lift it", {{"a", wants}, {"b", declines}},
       std::vector<std::string>{"a"}, true, {"a"}},
      {"an account without the session cannot switch it on", {{"a", declines}, {"b", wants}},
       std::vector<std::string>{"a"}, false, {"a"}},
      {"any signed-in tenancy's policy enforces it", {{"a", declines}, {"b", enforced}},
       std::vector<std::string>{"a"}, true, {"a", "b"}},
      {"a signed-out tenancy neither enforces nor wants", {{"a", signed_out_wants}, {"b", signed_out_enforced}},
       std::vector<std::string>{"a", "b"}, false, {}},
      {"nobody at the machine: only enforcement", {{"a", wants}}, std::vector<std::string>{}, false, {}},
      {"single-user mode: every tenancy is the user's", {{"default", wants}}, std::nullopt, true, {"default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WifiProtectionVotes votes;
    votes.set_active(c.active);
    for (const auto& [uid, vote] : c.votes) votes.vote(uid, vote);
    EXPECT_EQ(votes.decide(), c.protect);
    std::vector<std::string> counted;
    for (const auto& [uid, vote] : c.votes) {
      if (votes.counts(uid)) counted.push_back(uid);
    }
    EXPECT_EQ(counted, c.counted);
  }
}

TEST(WifiProtectionVotesTest, AVoteIsReadFromTheSettingsWithThePolicyApplied) {
  ipc::Settings settings;
  settings.wifi_protection = true;
  EXPECT_EQ(wifi_protection_vote(settings, true), (WifiProtectionVote{.signed_in = true, .wanted = true}));
  settings.policy.emplace();
  for (const auto setting : {ipc::PolicySetting::DefaultTrue, ipc::PolicySetting::EnforceFalse,
                             ipc::PolicySetting::Unknown}) {
    settings.policy->wifi_protection = setting;
    EXPECT_FALSE(wifi_protection_vote(settings, true).enforced);
  }
  settings.policy->wifi_protection = ipc::PolicySetting::EnforceTrue;
  EXPECT_EQ(wifi_protection_vote(settings, false),
            (WifiProtectionVote{.signed_in = false, .enforced = true, .wanted = true}));
}

class WifiDecisionTest : public TenancyTest {
 protected:
  // The driver switches so far ("driver(true)", ...).
  std::vector<std::string> driver_calls() {
    std::vector<std::string> calls;
    for (const auto& call : wifi_->calls()) {
      if (call.starts_with("driver(")) calls.push_back(call);
    }
    return calls;
  }
  void apply_settings(const TenancyHandle& handle, bool wifi_protection) {
    ipc::Settings settings;
    settings.wifi_protection = wifi_protection;
    send(handle, cmd::ApplySettings{settings});
    sync(handle);
  }
};

// Alice sits at the machine under her company's enforced protection; Bob, a
// local account without a session, has a login of his own.
TEST_F(WifiDecisionTest, AnAccountWithoutTheSessionCannotSwitchTheMachine) {
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  store_session(kBob.sid, "bob@example.com");
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);

  data_model::AgentControlPolicy enforced;
  enforced.wifi_protection = data_model::PolicySetting::EnforceTrue;
  send(alice, cmd::AgentControlPolicy{enforced});
  sync(alice);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)"));

  // Neither off nor on from Bob changes anything.
  apply_settings(bob, false);
  apply_settings(bob, true);
  apply_settings(bob, false);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)"));

  // Alice signs out: nobody signed in at the machine wants protection.
  send(alice, cmd::LogOut{LogoutReason::User});
  sync(alice);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)", "driver(false)"));
  apply_settings(bob, true);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)", "driver(false)"));

  // Bob's session becomes the active one: his wish now counts.
  run(push_active_users(collection(), {{2, kBob}}));
  sync(alice);
  sync(bob);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)", "driver(false)", "driver(true)"));
  // Alice's session is the active one again: Bob's wish no longer counts,
  // and Alice, signed out, has no say.
  run(push_active_users(collection(), {{1, kAlice}}));
  sync(alice);
  sync(bob);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)", "driver(false)", "driver(true)", "driver(false)"));
  apply_settings(alice, true);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)", "driver(false)", "driver(true)", "driver(false)"));
}

// Protection asked for that the machine does not take is said in the log,
// with why: here in multi-user mode, from an account whose session is not
// the active one, then with no active session at all, then signed out.
TEST_F(WifiDecisionTest, ProtectionAskedForAndNotAppliedIsLoggedWithWhy) {
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kBob.sid, "bob@example.com");
  TenancyHandle bob = add(kBob);
  const std::string no_session =
      " WARN manager::tenancies::tenancy: Not applying wifi protection: the account has no active session tenancy=" +
      std::string(kBob.sid);
  const std::string signed_out =
      " WARN manager::tenancies::tenancy: Not applying wifi protection: the account is not signed in tenancy=" +
      std::string(kBob.sid);

  apply_settings(bob, false);
  EXPECT_TRUE(lines_with("Not applying wifi protection").empty());
  apply_settings(bob, true);
  EXPECT_THAT(lines_with("Not applying wifi protection"), ElementsAre(no_session));
  run(push_active_users(collection(), {}));
  sync(bob);
  apply_settings(bob, true);
  EXPECT_THAT(lines_with("Not applying wifi protection"), ElementsAre(no_session, no_session));
  EXPECT_THAT(driver_calls(), ::testing::Not(::testing::Contains("driver(true)")));

  send(bob, cmd::LogOut{LogoutReason::User});
  sync(bob);
  run(push_active_users(collection(), {{2, kBob}}));
  sync(bob);
  apply_settings(bob, true);
  EXPECT_THAT(lines_with("Not applying wifi protection"), ElementsAre(no_session, no_session, signed_out));
}

// Protection the user switched on and neither mechanism put in force is
// reported to the service as the driver's failure is, besides the log; a
// failure that leaves the driver in force is only logged.
TEST_F(WifiDecisionTest, ProtectionNeitherMechanismPutInForceIsReported) {
  using clients::telemetry::ErrorCode;
  using clients::telemetry::ErrorEvent;
  const std::string fallback =
      " WARN manager::platform_impl::platform::firewall: Unable to use mg firewall, falling back to windows start service";
  const std::string setting = "Error setting wifi protection to true: Access is denied.";
  const std::string setting_warn =
      " WARN manager::tenancies::tenancy: " + setting + " tenancy=" + std::string(kAlice.sid);
  const ErrorEvent driver_event{.code = ErrorCode::DriverLoad, .error = "start service", .os_code = 5};
  const struct {
    const char* name;
    bool driver_fails;
    bool system_fails;
    std::vector<std::string> warns;
    std::vector<ErrorEvent> events;
  } cases[] = {
      {"the system firewall takes over", true, false, {fallback}, {driver_event}},
      {"neither takes it", true, true, {fallback, setting_warn},
       {driver_event, ErrorEvent{.code = ErrorCode::DriverLoad, .error = setting, .os_code = 0}}},
      {"the driver does; the system firewall is not switched off", false, true, {setting_warn}, {}},
  };
  // Alice, at the machine and signed in: her settings decide.
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  const TenancyHandle alice = add(kAlice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wifi_->fail_driver(c.driver_fails ? std::optional(WifiProtection::DriverError{"start service", 5})
                                      : std::nullopt);
    wifi_->fail_system_firewall(c.system_fails ? std::optional<std::string>("Access is denied.") : std::nullopt);
    (void)telemetry_records();
    log_.clear();

    apply_settings(alice, true);

    std::vector<std::string> warns;
    for (const std::string& line : lines_with(" WARN ")) {
      if (line.find("firewall") != std::string::npos || line.find("wifi protection") != std::string::npos) {
        warns.push_back(line);
      }
    }
    EXPECT_EQ(warns, c.warns);
    std::vector<ErrorEvent> events;
    for (const auto& record : telemetry_records()) {
      if (const auto* error = std::get_if<ErrorEvent>(&record.kind())) events.push_back(*error);
    }
    EXPECT_EQ(events, c.events);
  }
}

// After a restart nothing has made Bob's tenancy vote yet, but his stored
// login and his company's policy enforce protection from the start.
TEST_F(WifiDecisionTest, AStoredLoginUnderAnEnforcingPolicyCountsFromTheStart) {
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  store_session(kBob.sid, "bob@example.com");
  {
    auto guard = storage_.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute(
        "INSERT INTO control_policy (uid, wifi_protection, launch_on_login, disconnect_on_quit, allow_logout, "
        "allow_disconnect) VALUES (?1, 'EnforceTrue', 'DefaultTrue', 'DefaultFalse', 1, 'Unrestricted')",
        std::string(kBob.sid)));
    ASSERT_TRUE((*guard)->execute("INSERT INTO settings (uid, disconnect_on_quit, launch_on_login, wifi_protection, "
                                  "desktop_notifications) VALUES (?1, 0, 1, 1, 0)",
                                  std::string(kBob.sid)));
  }
  add(kBob);
  TenancyHandle alice = add(kAlice);
  apply_settings(alice, false);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)"));
}

// Settings that ask for what is in force, as often as trays send them:
// protection stays on and the driver is never switched again, only looked
// at; a decision that does change still switches it.
TEST_F(WifiDecisionTest, AnUnchangedDecisionNeverSwitchesTheDriverAgain) {
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  const TenancyHandle alice = add(kAlice);
  data_model::AgentControlPolicy enforced;
  enforced.wifi_protection = data_model::PolicySetting::EnforceTrue;
  send(alice, cmd::AgentControlPolicy{enforced});
  sync(alice);
  ASSERT_THAT(driver_calls(), ElementsAre("driver(true)"));

  for (int i = 0; i < 20; ++i) apply_settings(alice, true);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)"));
  // A look once the last one is stale; repeats right after it fold into it.
  clock_.advance(WifiProtectionSwitch::kFreshLook);
  apply_settings(alice, true);
  apply_settings(alice, true);
  EXPECT_THAT(wifi_->calls(), ::testing::Contains("ensure(resend)").Times(1));
  EXPECT_THAT(wifi_->calls(), ::testing::Not(::testing::Contains("system(true)")));

  send(alice, cmd::LogOut{LogoutReason::User});
  sync(alice);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)", "driver(false)"));
}

// Settings in force without protection, as often as trays send them: the
// machine's switch is not worked at all; a change still switches it.
TEST_F(WifiDecisionTest, UnchangedSettingsWithoutProtectionLeaveTheSwitchAlone) {
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  const TenancyHandle alice = add(kAlice);
  // Her first vote makes the machine's first decision.
  apply_settings(alice, false);
  ASSERT_THAT(driver_calls(), ElementsAre("driver(false)"));
  const std::vector<std::string> before = wifi_->calls();

  for (int i = 0; i < 20; ++i) apply_settings(alice, false);
  EXPECT_EQ(wifi_->calls(), before);
  apply_settings(alice, true);
  apply_settings(alice, false);
  EXPECT_THAT(driver_calls(), ElementsAre("driver(false)", "driver(true)", "driver(false)"));
}

// Another program stops the driver while it holds the protection: the
// switch's next look finds it and starts it again, and says so; a driver
// that then cannot be used falls back to the system firewall.
TEST_F(WifiDecisionTest, ADriverStoppedByAnotherProgramIsStartedAgain) {
  const std::string restarted =
      " WARN manager::platform_impl::platform::firewall: The firewall driver was not running; started it again";
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  const TenancyHandle alice = add(kAlice);
  apply_settings(alice, true);
  ASSERT_THAT(driver_calls(), ElementsAre("driver(true)"));

  wifi_->stop_driver();
  ASSERT_TRUE(eventually([&] {
    clock_.advance(std::chrono::milliseconds(500));
    return !lines_with("started it again").empty();
  }));
  EXPECT_THAT(lines_with("started it again"), ElementsAre(restarted));
  EXPECT_THAT(wifi_->calls(), ::testing::Contains("ensure(look)"));
  EXPECT_THAT(driver_calls(), ElementsAre("driver(true)"));

  wifi_->fail_driver(WifiProtection::DriverError{"start service", 2});
  ASSERT_TRUE(eventually([&] {
    clock_.advance(std::chrono::milliseconds(500));
    return !lines_with("falling back to windows").empty();
  }));
  ASSERT_TRUE(eventually([&] {
    const auto calls = wifi_->calls();
    return std::find(calls.begin(), calls.end(), "system(true)") != calls.end();
  }));
  EXPECT_THAT(lines_with("falling back to windows"),
              ElementsAre(" WARN manager::platform_impl::platform::firewall: Unable to use mg firewall, falling back "
                          "to windows start service"));
}

// The driver's service work is slow (here: held until the test lets it
// go). Meanwhile the tenancy answers, and the decisions that arrive fold
// into one more application with the latest.
class HeldWifiProtection final : public WifiProtection {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  base::async::Awaitable<base::Result<void, DriverError>> configure_firewall_driver(bool protect) override {
    record(protect ? "driver(true)" : "driver(false)");
    co_await base::async::spawn_blocking([this] {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !held_; });
    });
    co_return base::Result<void, DriverError>{};
  }
  base::async::Awaitable<base::Result<bool, DriverError>> ensure_firewall_driver(bool resend) override {
    record(resend ? "ensure(resend)" : "ensure(look)");
    co_return false;
  }
  base::async::Awaitable<base::Result<void>> set_system_firewall_block_inbound(bool block) override {
    record(block ? "system(true)" : "system(false)");
    co_return base::Result<void>{};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = true;
  std::vector<std::string> calls_;
};

TEST_F(WifiDecisionTest, TheDriversWorkHoldsNoTenancyAndRepeatsFoldIntoOne) {
  auto held = std::make_shared<HeldWifiProtection>();
  wifi_override_ = held;
  // Also when an assertion ends the test early: nothing may stay held.
  const struct ReleaseAtEnd {
    std::shared_ptr<HeldWifiProtection> held;
    ~ReleaseAtEnd() { held->release(); }
  } release_at_end{held};
  run(push_active_users(collection(), {{1, kAlice}}));
  store_session(kAlice.sid);
  const TenancyHandle alice = add(kAlice);
  ipc::Settings on;
  on.wifi_protection = true;
  ipc::Settings off;
  send(alice, cmd::ApplySettings{on});
  ASSERT_TRUE(eventually([&] { return held->calls() == std::vector<std::string>{"driver(true)"}; }));

  // The switch is busy with the driver; the tenancy takes every command.
  for (int i = 0; i < 10; ++i) {
    send(alice, cmd::ApplySettings{off});
    send(alice, cmd::ApplySettings{on});
  }
  send(alice, cmd::ApplySettings{off});
  static base::async::SystemClock real;
  const auto answered = run(base::async::timeout(real, std::chrono::seconds(10), tenancy_fetch_settings(alice)));
  ASSERT_TRUE(answered) << "the tenancy waited for the driver";
  EXPECT_EQ(answered->value().wifi_protection, false);
  EXPECT_EQ(held->calls(), std::vector<std::string>{"driver(true)"});

  held->release();
  sync(alice);
  // The one running, then one more with the latest decision.
  EXPECT_EQ(held->calls(), (std::vector<std::string>{"driver(true)", "system(false)", "driver(false)", "system(false)"}));
}

}  // namespace
}  // namespace manager::wifi_protection
