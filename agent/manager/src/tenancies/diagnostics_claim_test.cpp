#include "manager/src/tenancies/diagnostics_claim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace manager::tenancies {
namespace {

using Instant = base::async::Clock::Instant;
using std::chrono::seconds;

constexpr std::uint64_t kSession = 7;
constexpr std::uint64_t kNextSession = 8;
constexpr auto kAccount = DiagnosticsAsker::kAccount;
constexpr auto kService = DiagnosticsAsker::kService;

struct Request {
  DiagnosticsAsker asker;
  std::uint64_t session;
};

// Who is answered by a package on its way, and which request is made again
// once it ends: a package sent answers the accounts of its session, one that
// was not sent answers nobody, and the service always gets one begun after
// it asked.
TEST(DiagnosticsClaimTest, TheRequestsFoldedIntoAPackageAreMadeAgainOnlyWhenItDoesNotAnswerThem) {
  struct Case {
    std::string name;
    std::vector<Request> meanwhile;
    std::optional<std::uint64_t> sent_in;  // none: nothing was sent
    std::optional<DiagnosticsAsker> again;
  };
  const std::vector<Case> cases = {
      {"nobody asked", {}, kSession, std::nullopt},
      {"the account, sent", {{kAccount, kSession}, {kAccount, kSession}}, kSession, std::nullopt},
      {"the account, nothing sent", {{kAccount, kSession}}, std::nullopt, kAccount},
      {"the account, sent in the next session", {{kAccount, kSession}}, kNextSession, kAccount},
      {"accounts of two sessions", {{kAccount, kNextSession}, {kAccount, kSession}}, kSession, kAccount},
      {"the service", {{kService, kSession}}, kSession, kService},
      {"the service and the account", {{kAccount, kSession}, {kService, kSession}}, kSession, kService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticsGate gate = new_diagnostics_gate();
    auto claim = DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession);
    ASSERT_TRUE(claim);
    for (const Request& r : c.meanwhile) EXPECT_FALSE(DiagnosticsClaim::take(gate, r.asker, Instant{}, r.session));
    EXPECT_FALSE(gate->idle());
    EXPECT_EQ(c.sent_in ? claim->sent(Instant{} + seconds(5), *c.sent_in) : claim->finish(), c.again);
    EXPECT_TRUE(gate->idle());
  }
}

// After a package was sent, who gets a fresh one and when.
TEST(DiagnosticsClaimTest, APackageSentAnswersItsSessionsAccountsForAMinute) {
  struct Case {
    std::string name;
    Request request;
    Instant::duration after_sent;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"the account at once", {kAccount, kSession}, seconds(0), false},
      {"the account just before the minute", {kAccount, kSession}, kPackageAnswersFor - seconds(1), false},
      {"the account a minute on", {kAccount, kSession}, kPackageAnswersFor, true},
      {"the account in the next session", {kAccount, kNextSession}, seconds(1), true},
      {"the service at once", {kService, kSession}, seconds(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticsGate gate = new_diagnostics_gate();
    const Instant sent = Instant{} + seconds(100);
    auto first = DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sent(sent, kSession), std::nullopt);
    auto next = DiagnosticsClaim::take(gate, c.request.asker, sent + c.after_sent, c.request.session);
    EXPECT_EQ(next.has_value(), c.fresh);
    EXPECT_EQ(gate->idle(), !c.fresh);
  }
}

// A claim let go without a word (its tenancy ended, its command dropped)
// frees the gate and starts no window: the next request builds.
TEST(DiagnosticsClaimTest, AClaimDroppedFreesTheGate) {
  const DiagnosticsGate gate = new_diagnostics_gate();
  {
    auto claim = DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession));
  }
  EXPECT_TRUE(gate->idle());
  EXPECT_TRUE(DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession));
}

// An upload may end after its tenancy and every handle of it are gone: the
// claim keeps the gate until it has let it go.
TEST(DiagnosticsClaimTest, AClaimOutlivesItsTenancysHandles) {
  DiagnosticsGate gate = new_diagnostics_gate();
  auto claim = DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(DiagnosticsClaim::take(gate, kAccount, Instant{}, kSession));
  gate.reset();
  EXPECT_EQ(claim->sent(Instant{}, kSession), std::nullopt);
}

}  // namespace
}  // namespace manager::tenancies
