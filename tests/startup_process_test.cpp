// The agent's start-up work in single-user mode, run by the built agent
// under mg-scm against the fake management service: the override report,
// the configured login (password, then a one-time code when the service asks
// for one), and not one credential in the log files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kService = tests::support::kAgentService;
constexpr std::string_view kUser = "alice@example.com";
// The secrets are long, distinct strings so that a plain substring search can find one anywhere in
// a log line. kUser is not among those searched for, since the report is expected to show it.
constexpr std::string_view kPassword = "pw-Tr0ub4dor-3";
constexpr std::string_view kCode = "719304";
constexpr std::string_view kLookupToken = "lookup-token-8e1f";
constexpr std::string_view kChallengeToken = "challenge-token-2b7c";
constexpr std::string_view kRefresh = "refresh-token-c41d";

// SetUp starts the manager and prepares the lookup reply that both tests need. Each test then adds
// its own login replies, installs the agent with toml(), calls run_until_logged_in(), and
// afterwards judges the requests the fake service recorded and the log lines. Replies have to be
// in place before the agent starts, because it logs in by itself from its configuration.
class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal-failure wrapper matters because an ASSERT inside a helper returns only from that
    // helper; without it the set-up would go on after a failed start.
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(
        tests::support::clean_environment()
            .set("SSL_CERT_FILE", server_.ca_file().string())
            .set("MARROWGATE_PIPE_DIR", (harness_.dir() / "pipes").string())));
    server_.on("POST", std::string(fake_mg::paths::kLoginAgent),
               fake_mg::Reply::json(R"({"token":)" + fake_mg::json_quote(kLookupToken) + R"(,"type":"internal"})"));
  }

  // Single-user mode, every override, and the login with `code` (empty: none).
  std::string toml(std::string_view code) const {
    return "log_filter = \"Debug\"\n"
           "api = \"127.0.0.1:" + std::to_string(server_.port()) + "\"\n"
           "telemetry_enabled = false\n"
           "single_user = true\n"
           "mtu = 1380\n"
           "no_dns = true\n"
           "ignore_probes = true\n"
           "allowed_users = [\"" + std::string(kUser) + "\"]\n"
           "allowed_ips_override = [\"10.0.0.0/8\", \"fd00::/8\"]\n"
           "login_as = [\"" + std::string(kUser) + "\", \"" + std::string(kPassword) + "\", \"" + std::string(code) +
           "\"]\n";
  }

  // The token pair of a successful login, as the service sends it.
  std::string token_pair_json() const {
    // The same object serves both flows: nested under "token" in the password reply, or as the
    // whole body of the one-time code reply.
    return R"({"access":)" + fake_mg::json_quote(access_) + R"(,"refresh":)" + fake_mg::json_quote(kRefresh) + "}";
  }

  // Runs the agent until the service has seen a request made with the
  // session's access token, then stops it.
  void run_until_logged_in() {
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
    const std::string bearer = "Bearer " + access_;
    // A timeout here is a non-fatal failure, so the agent is still stopped and its exit state
    // still checked.
    EXPECT_TRUE(tests::support::wait_until([&] {
      const auto requests = server_.requests();
      return std::any_of(requests.begin(), requests.end(),
                         [&](const auto& request) { return request.header("Authorization") == bearer; });
    })) << "no request with the session's token";
    ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
    EXPECT_THAT(harness_.manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));
  }

  // The whole log holds none of the credentials the login used.
  void expect_no_credentials_logged() const {
    // The part after the last dot is searched for by itself too, which catches a line that shows
    // only the token's tail: "a.b.c" gives "c". With no dot, rfind gives npos, adding 1 wraps to
    // 0, and the whole token is taken.
    const std::string signature = access_.substr(access_.rfind('.') + 1);
    const auto lines = harness_.log_lines();
    // The search means something only over the most detailed log there is.
    EXPECT_THAT(lines, Contains(HasSubstr("DEBUG manager::clients::marrowgate")));
    for (const auto& line : lines) {
      // The list needs a single element type, hence the explicit views of the two strings; both
      // strings outlive the loop. Values a test did not use are searched for as well, which costs
      // nothing.
      for (std::string_view secret : {kPassword, kCode, kLookupToken, kChallengeToken, kRefresh,
                                      std::string_view(access_), std::string_view(signature)}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  fake_mg::FakeMg server_;
  // Built from server_.account(), so it must stay declared after server_. The expiry, an hour
  // ahead, keeps the token valid for the whole test.
  const std::string access_ = fake_mg::access_token(server_.account(), fake_mg::unix_now() + 3600);
  // Last, so that the agent and its manager end before the service they talk to.
  tests::support::AgentHarness harness_{"mg-startup", MG_SCM};
};

TEST_F(StartupProcessTest, PasswordLoginAndTheOverrideReport) {
  // With no challenge required, "token" carries the access and refresh pair itself, so the login
  // is complete after this one reply.
  server_.on("POST", std::string(fake_mg::paths::kLoginPassword),
             fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                                  R"("mode":null,"token":)" + token_pair_json() + R"(,"last_four_phone_number":null})"));
  ASSERT_NO_FATAL_FAILURE(harness_.install_agent(STARTUP_TEST_AGENT, toml("")));
  ASSERT_NO_FATAL_FAILURE(run_until_logged_in());

  const auto looked_up = server_.requests_to(fake_mg::paths::kLoginAgent);
  ASSERT_EQ(looked_up.size(), 1u);
  EXPECT_EQ(looked_up[0].body, R"({"email":"alice@example.com"})");
  const auto logins = server_.requests_to(fake_mg::paths::kLoginPassword);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(fake_mg::json_quote(kLookupToken)));
  EXPECT_THAT(logins[0].body, HasSubstr(fake_mg::json_quote(kPassword)));
  EXPECT_TRUE(server_.requests_to(fake_mg::paths::kLoginMfa).empty());

  // Keeps only the text after the target, so " manager::adapters::startup: MTU override set to
  // 1380" becomes "MTU override set to 1380" and can be compared whole.
  std::vector<std::string> report;
  constexpr std::string_view kTarget = " manager::adapters::startup: ";
  for (const auto& line : harness_.log_lines()) {
    const auto at = line.find(kTarget);
    if (at != std::string::npos) report.push_back(line.substr(at + kTarget.size()));
  }
  // Each message must equal a complete report entry; order and additional entries are not checked.
  for (const char* expected : {"Single user mode is enabled", "MTU override set to 1380", "DNS management is disabled",
                               "Connectivity probes are disabled",
                               "Only the following accounts may log in: [\"alice@example.com\"]",
                               "Allowed IPs override: [10.0.0.0/8, fd00::/8]"}) {
    EXPECT_THAT(report, Contains(std::string(expected))) << ::testing::PrintToString(report);
  }
  expect_no_credentials_logged();
}

TEST_F(StartupProcessTest, OneTimeCodeWhenTheServiceAsksForIt) {
  // Here "token" is a plain string, the challenge token, and not a pair. The access token comes
  // only from the reply to the code, so run_until_logged_in() cannot succeed unless the agent
  // completes the second step.
  server_.on("POST", std::string(fake_mg::paths::kLoginPassword),
             fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":true,"user":null,)"
                                  R"("mode":"sms","token":)" + fake_mg::json_quote(kChallengeToken) +
                                  R"(,"last_four_phone_number":"1234"})"));
  server_.on("POST", std::string(fake_mg::paths::kLoginMfa), fake_mg::Reply::json(token_pair_json()));
  ASSERT_NO_FATAL_FAILURE(harness_.install_agent(STARTUP_TEST_AGENT, toml(kCode)));
  ASSERT_NO_FATAL_FAILURE(run_until_logged_in());

  const auto verified = server_.requests_to(fake_mg::paths::kLoginMfa);
  ASSERT_EQ(verified.size(), 1u);
  // The request must carry both the challenge token from the password reply and the code from the
  // configuration.
  EXPECT_THAT(verified[0].body, HasSubstr(fake_mg::json_quote(kChallengeToken)));
  EXPECT_THAT(verified[0].body, HasSubstr(fake_mg::json_quote(kCode)));
  EXPECT_THAT(harness_.log_lines(),
              Contains(HasSubstr(" manager::adapters::startup: MFA response Ok(MfaResponse { token: AccessToken { "
                                 "access: redacted, refresh: Some(redacted) } })")));
  expect_no_credentials_logged();
}

}  // namespace
