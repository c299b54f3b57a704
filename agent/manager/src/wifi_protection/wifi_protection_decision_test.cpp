// The machine's decision over the fake mechanisms: which casts reach the
// switch, what the votes of the tenancies' start and the active sessions do,
// and the line that says why protection asked for is not applied.

#include "manager/src/wifi_protection/wifi_protection_decision.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/capture.hpp"
#include "base/log/repeats.hpp"
#include "manager/src/wifi_protection/fake_wifi_protection.hpp"
#include "manager/src/wifi_protection/wifi_protection_switch.hpp"

namespace manager::wifi_protection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const WifiProtectionVote kEnforced{.signed_in = true, .enforced = true, .wanted = true};
const WifiProtectionVote kWants{.signed_in = true, .wanted = true};
const WifiProtectionVote kDeclines{.signed_in = true};
const WifiProtectionVote kSignedOutWants{.wanted = true};
using Uids = std::vector<std::string>;

// The lines that say protection asked for is not applied.
std::vector<std::string> not_applied(const base::log::LogCapture& log) {
  std::vector<std::string> lines = log.without_time();
  std::erase_if(lines, [](const std::string& line) { return !line.contains("Not applying wifi protection"); });
  return lines;
}

class WifiProtectionDecisionTest : public ::testing::Test {
 protected:
  WifiProtectionDecisionTest() { start(); }
  ~WifiProtectionDecisionTest() override { running_.abort(); }

  // A new decision over the same mechanisms, its switch running.
  void start() {
    running_.abort();
    decision_ = std::make_shared<WifiProtectionDecision>(
        fake_, clock_,
        clients::telemetry::TelemetryHandle(clients::telemetry::TelemetryHandle::Commands(telemetry_.first), clock_));
    running_ = base::async::spawn(runtime_.executor(), "wifi decision", WifiProtectionDecision::run(decision_));
    seen_ = fake_->calls().size();
  }

  // What reached the mechanisms since the last call, once everything handed
  // over is applied: the driver switched, or (a decision kept on) looked at
  // and told to block once more. A look stands for a second; each step here
  // comes a second later, so that every decision handed over shows.
  std::vector<std::string> applied() {
    runtime_.block_on(decision_->settled());
    clock_.advance(WifiProtectionSwitch::kFreshLook);
    std::vector<std::string> calls;
    const std::vector<std::string> all = fake_->calls();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].starts_with("driver(") || all[i] == "ensure(resend)") calls.push_back(all[i]);
    }
    seen_ = all.size();
    return calls;
  }

  std::vector<std::string> not_applied_lines() const { return not_applied(log_); }

  // Outlive the runtime, whose end destroys the switch's task.
  std::shared_ptr<fake::FakeWifiProtection> fake_ = std::make_shared<fake::FakeWifiProtection>();
  base::async::ManualClock clock_;
  base::log::LogCapture log_;
  // The switch reports only failures, and the mechanisms here never fail.
  std::pair<base::async::mpsc::Sender<clients::telemetry::TelemetryCommand>,
            base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand>>
      telemetry_ = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(4);
  base::async::Runtime runtime_;
  std::shared_ptr<WifiProtectionDecision> decision_;
  base::async::Task<void> running_;
  std::size_t seen_ = 0;
};

// Each step changes the decision's inputs; the mechanisms see a decision
// that changed, and an unchanged one only from a tenancy whose vote counts
// and whose settings changed.
TEST_F(WifiProtectionDecisionTest, TheSwitchGetsAChangedDecisionOrOneACountingVoteReasserts) {
  using Step = std::function<void(WifiProtectionDecision&)>;
  const auto cast = [](std::string uid, WifiProtectionVote vote, bool reasserts) -> Step {
    return [=](WifiProtectionDecision& decision) { decision.cast(uid, vote, reasserts); };
  };
  const auto active = [](std::optional<std::vector<std::string>> uids) -> Step {
    return [=](WifiProtectionDecision& decision) { decision.set_active(uids); };
  };
  const auto first_vote = [](std::string uid, WifiProtectionVote vote) -> Step {
    return [=](WifiProtectionDecision& decision) { decision.vote(uid, vote); };
  };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, std::vector<std::string>>> steps;
  };
  const Case cases[] = {
      {"the first decision goes, also an off one", {{cast("a", kDeclines, false), {"driver(false)"}}}},
      {"an unchanged decision stays where nothing reasserts it",
       {{active(Uids{"a"}), {}}, {cast("a", kWants, true), {"driver(true)"}}, {cast("a", kWants, false), {}}}},
      {"a counting vote that reasserts brings the machine back in line",
       {{active(Uids{"a"}), {}},
        {cast("a", kWants, true), {"driver(true)"}},
        {cast("a", kWants, true), {"ensure(resend)"}},
        {cast("a", kDeclines, true), {"driver(false)"}},
        {cast("a", kDeclines, true), {"driver(false)"}}}},
      {"a vote that does not count never reasserts",
       {{active(Uids{"a"}), {}}, {cast("a", kDeclines, true), {"driver(false)"}}, {cast("b", kWants, true), {}},
        {cast("b", kDeclines, true), {}}}},
      {"nobody's session before the first push: only enforcement decides",
       {{cast("a", kWants, true), {"driver(false)"}}, {cast("b", kEnforced, false), {"driver(true)"}}}},
      {"a tenancy's first vote decides nothing until a cast",
       {{first_vote("b", kEnforced), {}}, {cast("a", kDeclines, false), {"driver(true)"}}}},
      {"the active sessions decide nothing until a cast",
       {{active(Uids{"a"}), {}},
        {cast("a", kWants, true), {"driver(true)"}},
        {active(Uids{"b"}), {}},
        {cast("a", kWants, false), {"driver(false)"}}}},
      {"single-user mode: every tenancy is the user's",
       {{active(std::nullopt), {}}, {cast("a", kWants, false), {"driver(true)"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      c.steps[i].first(*decision_);
      EXPECT_EQ(applied(), c.steps[i].second);
    }
  }
}

// Protection a tenancy's changed settings ask for and the machine does not
// take is said, with why, under the tenancy's target; each tenancy's lines
// are held back on their own when it repeats them.
TEST_F(WifiProtectionDecisionTest, ProtectionAskedForAndNotAppliedIsLoggedWithWhy) {
  const auto line = [](const std::string& why, const std::string& uid) {
    return " WARN manager::tenancies::tenancy: Not applying wifi protection: " + why + " tenancy=" + uid;
  };
  decision_->set_active(Uids{"a"});
  decision_->cast("b", kWants, /*reasserts=*/false);
  EXPECT_THAT(applied(), ElementsAre("driver(false)"));
  decision_->cast("b", kDeclines, /*reasserts=*/true);
  EXPECT_THAT(applied(), IsEmpty());
  EXPECT_THAT(not_applied_lines(), IsEmpty());

  decision_->cast("b", kWants, true);
  decision_->cast("c", kSignedOutWants, true);
  EXPECT_THAT(applied(), IsEmpty());
  EXPECT_THAT(not_applied_lines(), ElementsAre(line("the account has no active session", "b"),
                                   line("the account is not signed in", "c")));
  // Asked for and in force: nothing to say.
  decision_->cast("a", kWants, true);
  EXPECT_THAT(applied(), ElementsAre("driver(true)"));
  EXPECT_EQ(not_applied_lines().size(), 2U);

  log_.clear();
  decision_->cast("a", kDeclines, true);
  EXPECT_THAT(applied(), ElementsAre("driver(false)"));
  for (std::size_t i = 0; i < base::log::kRepeatBurst + 3; ++i) decision_->cast("b", kWants, true);
  decision_->cast("c", kSignedOutWants, true);
  // b wrote one of its lines above already.
  std::vector<std::string> expected(base::log::kRepeatBurst - 1, line("the account has no active session", "b"));
  expected.push_back(line("the account is not signed in", "c"));
  EXPECT_EQ(not_applied_lines(), expected);
}

// Without mechanisms the votes are still counted (protection asked for and
// not in force is told, and not once a counting vote gives it), and nothing
// waits: the decision settles at once and its run ends at once.
TEST(WifiProtectionDecisionWithoutMechanisms, CastsAndSettlesWithNothingToSwitch) {
  base::log::LogCapture log;
  base::async::ManualClock clock;
  auto [sender, receiver] = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(4);
  const auto decision = std::make_shared<WifiProtectionDecision>(
      nullptr, clock, clients::telemetry::TelemetryHandle(clients::telemetry::TelemetryHandle::Commands(sender), clock));
  base::async::Runtime runtime;
  decision->set_active(Uids{"a"});
  decision->cast("b", kWants, /*reasserts=*/true);
  EXPECT_THAT(not_applied(log),
              ElementsAre(" WARN manager::tenancies::tenancy: Not applying wifi protection: the account has no active "
                          "session tenancy=b"));
  log.clear();
  decision->cast("a", kWants, /*reasserts=*/false);
  decision->cast("c", kSignedOutWants, /*reasserts=*/true);
  EXPECT_THAT(not_applied(log), IsEmpty());
  runtime.block_on(decision->settled());
  runtime.block_on(WifiProtectionDecision::run(decision));
  decision->stop();
}

}  // namespace
}  // namespace manager::wifi_protection
