// A logout as it lies on disk afterwards: the built agent against a service
// that issues short-lived access tokens (200 s, inside the agent's 300 s
// refresh margin, so every use of a token refreshes it), a tray that signs
// in and logs out, the agent stopped, and the database read back with the
// SQLCipher shell. No session row may survive, or the next start would be
// signed in again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "support/agent_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tests::support::Tray;
namespace paths = fake_mg::paths;

class LogoutProcessTest : public tests::support::AgentFixture {
 protected:
  // Signs in and out with a service whose tokens live 200 s; `first_refresh`
  // answers the first refresh after the sign-in. Expects no session row
  // once the agent has stopped.
  void sign_in_and_out(std::optional<fake_mg::Reply> first_refresh) {
    fake_mg::Account account = server().account();
    account.token_lifetime = 200s;
    server().set_account(account);
    if (first_refresh) server().push("POST", std::string(paths::kTokenRefresh), *first_refresh);
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto tray = this->tray();
    ASSERT_TRUE(tray);
    ASSERT_NO_FATAL_FAILURE(log_in(*tray));
    // The sign-in's own work (company, control policy, connect) refreshes
    // the short-lived token: the logout comes while that goes on.
    ASSERT_TRUE(server().wait_for_requests_to(paths::kTokenRefresh, 1, 30s)) << "no refresh after the sign-in";

    ASSERT_TRUE(tray->client().send({ipc::msg::Logout{}, tray->next_id()}));
    auto logged_out = tray->next<ipc::msg::Logout>({}, 30s);
    ASSERT_TRUE(logged_out) << logged_out.error().message();
    ASSERT_TRUE(server().wait_for_requests_to(paths::kLogout, 1, 30s));
    ASSERT_NO_FATAL_FAILURE(harness().stop_agent());

    const auto rows = query("SELECT count(*) FROM session;\n");
    ASSERT_EQ(rows.exit_code, 0) << rows.err;
    EXPECT_EQ(rows.out, "ok\n0\n") << "a session row survived the logout";
  }
};

TEST_F(LogoutProcessTest, NoSessionRowSurvivesALogoutWithShortLivedTokens) {
  sign_in_and_out(std::nullopt);
}

TEST_F(LogoutProcessTest, NoSessionRowSurvivesALogoutAfterAFailedRefresh) {
  sign_in_and_out(fake_mg::Reply::json(R"({"detail":"Service unavailable"})", 503));
}

}  // namespace
