/*
 * Runs the start-up work against a recording fake tenancy and checks the order of its calls, the
 * settings it applies and the lines it logs. A test fills in a RuntimeConfig and the fake's
 * answers, then `run` drives `run_startup` to its end, so trace and log are complete when it
 * returns. The fake's trace and the captured log grow over a whole test. One that runs the work
 * more than once therefore puts in a new fake before the next run, and clears the capture if it
 * compares log lines again.
 */
#include "manager/src/adapters/startup/startup_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/capture.hpp"

namespace manager::adapters::startup {
namespace {

using base::async::Awaitable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace cmd = tenancies::cmd;

// The six values differ from one another, so the trace shows which token went into which call, and
// a plain substring search finds any of them in a log line.
constexpr std::string_view kPassword = "pw-Correct-Horse-7";
constexpr std::string_view kCode = "482913";
constexpr std::string_view kLoginToken = "login-token-5f2c";
constexpr std::string_view kChallengeToken = "challenge-access-91ab";
constexpr std::string_view kAccess = "session-access-33de";
constexpr std::string_view kRefresh = "session-refresh-77fa";

data_model::AccessToken session_pair() { return {.access = std::string(kAccess), .refresh = std::string(kRefresh)}; }

data_model::AuthResponse logged_in_answer() {
  data_model::AuthResponse answer;
  answer.token = session_pair();
  return answer;
}

// The access token here is not the session's. A trace with kChallengeToken in `verify_mfa`
// therefore proves that the code was sent with the challenge's token, not with the one from the
// user look-up.
data_model::AuthResponse challenge_answer() {
  data_model::AuthResponse answer;
  answer.requires_mfa_challenge = true;
  answer.mode = "sms";
  answer.token = {.access = std::string(kChallengeToken), .refresh = std::string(kRefresh)};
  return answer;
}

// What the fake tenancy answers, and what it was asked.
class FakeTenancy final : public StartupTenancy {
 public:
  // The three defaults describe an internal account whose password is accepted without a code, so
  // a test replaces just the answers it is about.
  ApiResult<data_model::LoginToken> agent_answer =
      data_model::LoginToken{.token = std::string(kLoginToken), .type = data_model::AccountType::Internal};
  ApiResult<data_model::AuthResponse> password_answer = logged_in_answer();
  ApiResult<data_model::AccessToken> mfa_answer = session_pair();
  // One per settings request, in order; the defaults once they run out.
  std::deque<tenancies::RequestResult<ipc::Settings>> settings_answers;

  // Every call and command, in order; the logins with what they were given.
  std::vector<std::string> trace;
  // Kept as values because the trace holds only the command's name; tests compare the settings
  // themselves and not their printed form.
  std::vector<ipc::Settings> applied;

  Awaitable<void> send(tenancies::TenancyCommand command) override {
    // ApplySettings is taken apart from the rest because its content is checked through `applied`.
    // The other commands go into the trace in their diagnostic form, such as "Connect" or
    // "LogOut(User)".
    if (auto* apply = std::get_if<cmd::ApplySettings>(&command)) {
      trace.emplace_back("ApplySettings");
      applied.push_back(apply->value);
    } else {
      trace.push_back(base::codec::diagnostic(command));
    }
    co_return;
  }
  Awaitable<ApiResult<data_model::LoginToken>> login_agent(std::string user_name) override {
    trace.push_back("login_agent " + user_name);
    co_return agent_answer;
  }
  Awaitable<ApiResult<data_model::AuthResponse>> login_password(base::Secret token, base::Secret password) override {
    // Both secrets are exposed so that a test can check which token went with which password. The
    // trace is a plain vector outside the log, so this does not disturb `expect_no_secrets`.
    trace.push_back("login_password " + token.expose() + " " + password.expose());
    co_return password_answer;
  }
  Awaitable<ApiResult<data_model::AccessToken>> verify_mfa(base::Secret token, base::Secret code) override {
    trace.push_back("verify_mfa " + token.expose() + " " + code.expose());
    co_return mfa_answer;
  }
  Awaitable<tenancies::RequestResult<ipc::Settings>> fetch_settings() override {
    trace.emplace_back("fetch_settings");
    // Running out of answers gives default settings, not an error, so login tests need not queue
    // any. With those defaults the work connects, which is what kConnectTail expects.
    if (settings_answers.empty()) co_return ipc::Settings{};
    // Moved out before `pop_front`, which destroys the front element; a reference to it would
    // dangle.
    auto answer = std::move(settings_answers.front());
    settings_answers.pop_front();
    co_return answer;
  }
};

// The tail of every single-user start: the connection settled, then the
// settings re-applied.
const std::vector<std::string> kConnectTail = {"fetch_settings", "Connect", "fetch_settings", "ApplySettings"};

class StartupTest : public ::testing::Test {
 protected:
  // Blocks until the start-up coroutine has finished. The `open` lambda is itself a coroutine that
  // reads `this` from its closure, so the closure has to live as long as it runs; moving it into
  // `run_startup`'s by-value parameter keeps it in that coroutine's frame.
  void run(RuntimeConfig config) {
    auto shared = std::make_shared<const RuntimeConfig>(std::move(config));
    OpenDefaultTenancy open = [this]() -> Awaitable<base::Result<std::shared_ptr<StartupTenancy>>> {
      // Counted before the error check, so a failed attempt to open the tenancy counts as well.
      ++opens_;
      if (open_error_) co_return std::unexpected(*open_error_);
      co_return tenancy_;
    };
    runtime_.block_on(run_startup(std::move(shared), std::move(open)));
  }

  // Leaves `connect_immediately` at its default, under which the tests expect Connect as long as
  // the settings do not disconnect on quit.
  static RuntimeConfig single_user() {
    RuntimeConfig config = default_runtime_config();
    config.single_user = true;
    return config;
  }

  // A missing code and an empty one stay different: nullopt leaves `one_time_code` unset, while an
  // empty string gives a secret that is present but empty. LoginOutcomes has a case for each.
  static RuntimeConfig with_login(std::optional<std::string> code) {
    RuntimeConfig config = single_user();
    config.login_as = LoginAs{.username = "alice@example.com",
                              .password = std::string(kPassword),
                              .one_time_code = code ? std::optional<base::Secret>(*code) : std::nullopt};
    return config;
  }

  // The adapter's lines as "LEVEL message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    constexpr std::string_view kTarget = " manager::adapters::startup: ";
    // The part before the target is the level, padded on the left: " INFO
    // manager::adapters::startup: MTU override set to 1380" has the target at 5, so the level is "
    // INFO", then "INFO" once the blank is erased.
    for (const auto& line : capture_.without_time()) {
      const auto at = line.find(kTarget);
      // Lines of other targets are skipped, so what the runtime or other components log cannot
      // break an exact comparison.
      if (at == std::string::npos) continue;
      std::string level = line.substr(0, at);
      level.erase(0, level.find_first_not_of(' '));
      out.push_back(level + " " + line.substr(at + kTarget.size()));
    }
    return out;
  }

  // No line of any target shows a credential.
  void expect_no_secrets() const {
    // Reads the capture directly and not through `lines()`, which would hide the lines of other
    // targets.
    for (const auto& line : capture_.lines()) {
      for (std::string_view secret : {kPassword, kCode, kLoginToken, kChallengeToken, kAccess, kRefresh}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  // Declared first and so destroyed last: the capture is still in place while the runtime is torn
  // down.
  base::log::LogCapture capture_;
  base::async::Runtime runtime_;
  std::shared_ptr<FakeTenancy> tenancy_ = std::make_shared<FakeTenancy>();
  std::optional<base::Error> open_error_;
  int opens_ = 0;
};

// `opens_` staying 0 shows that outside single-user mode the default tenancy is not even looked up
// or created.
TEST_F(StartupTest, WithoutAnyOverrideNothingIsLoggedOrDone) {
  run(default_runtime_config());
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(opens_, 0);
}

TEST_F(StartupTest, ReportsEachOverrideInOrderAndOutsideSingleUserTouchesNoTenancy) {
  RuntimeConfig config = default_runtime_config();
  config.mtu = 1380;
  config.no_dns = true;
  config.ignore_probes = true;
  config.allowed_users = std::vector<std::string>{"alice@example.com", "say \"hi\"\\\n"};
  config.allowed_ips_override = std::vector<IpNetwork>{boost::asio::ip::make_network_v4("10.0.0.0/8"),
                                                       boost::asio::ip::make_network_v6("fd00::/8")};
  // Ignored outside single-user mode.
  config.log_out = true;
  config.login_as = LoginAs{.username = "alice@example.com", .password = std::string(kPassword), .one_time_code = std::nullopt};
  run(std::move(config));

  EXPECT_THAT(lines(), ElementsAre("INFO MTU override set to 1380", "INFO DNS management is disabled",
                                   "INFO Connectivity probes are disabled",
                                   R"(INFO Only the following accounts may log in: ["alice@example.com", "say \"hi\"\\\n"])",
                                   "INFO Allowed IPs override: [10.0.0.0/8, fd00::/8]"));
  // Holds although `log_out` and `login_as` are both set: single-user mode alone decides whether
  // the tenancy is opened.
  EXPECT_EQ(opens_, 0);
}

TEST_F(StartupTest, EmptyListsPrintAsEmptyBrackets) {
  RuntimeConfig config = default_runtime_config();
  // Present but empty is not the same as unset. An unset list logs nothing, as the first test
  // shows, while an empty one is still an override in force and is reported.
  config.allowed_users = std::vector<std::string>{};
  config.allowed_ips_override = std::vector<IpNetwork>{};
  run(std::move(config));
  EXPECT_THAT(lines(), ElementsAre("INFO Only the following accounts may log in: []", "INFO Allowed IPs override: []"));
}

TEST_F(StartupTest, SingleUserConnectsAndReappliesTheSettingsHeldAfterwards) {
  ipc::Settings before;
  before.launch_on_login = true;
  ipc::Settings after = before;
  after.wifi_protection = true;
  // The first answer decides whether to connect, the second is what gets applied. They differ in
  // `wifi_protection`, so re-using the first answer for ApplySettings would fail the check on
  // `applied`.
  tenancy_->settings_answers = {before, after};
  run(single_user());

  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(tenancy_->trace, kConnectTail);
  EXPECT_THAT(tenancy_->applied, ElementsAre(after));
  EXPECT_THAT(lines(), ElementsAre("INFO Single user mode is enabled"));
}

TEST_F(StartupTest, ConnectsOnlyWhenAskedAndTheSettingsDoNotDisconnectOnQuit) {
  struct Case {
    bool connect_immediately;
    bool disconnect_on_quit;
    std::string command;
  };
  // All four combinations of the two flags; only true with false connects. The other three send an
  // explicit Disconnect, so a command goes out in each case.
  for (const Case& c : {Case{true, false, "Connect"}, Case{true, true, "Disconnect"}, Case{false, false, "Disconnect"},
                        Case{false, true, "Disconnect"}}) {
    SCOPED_TRACE(::testing::Message() << c.connect_immediately << " " << c.disconnect_on_quit);
    tenancy_ = std::make_shared<FakeTenancy>();
    ipc::Settings stored;
    stored.disconnect_on_quit = c.disconnect_on_quit;
    // Queued twice because one run asks for the settings twice; with a single answer the second
    // request would get the defaults.
    tenancy_->settings_answers = {stored, stored};
    RuntimeConfig config = single_user();
    config.connect_immediately = c.connect_immediately;
    run(std::move(config));
    EXPECT_THAT(tenancy_->trace, ElementsAre("fetch_settings", c.command, "fetch_settings", "ApplySettings"));
  }
}

TEST_F(StartupTest, LogOutByTheUserComesBeforeTheLogin) {
  RuntimeConfig config = with_login(std::nullopt);
  config.log_out = true;
  run(std::move(config));
  // The token given to `login_password` is the one `login_agent` answered with, so this also
  // checks that the look-up's result is passed on.
  std::vector<std::string> expected = {"LogOut(User)", "login_agent alice@example.com",
                                       "login_password " + std::string(kLoginToken) + " " + std::string(kPassword)};
  expected.insert(expected.end(), kConnectTail.begin(), kConnectTail.end());
  EXPECT_EQ(tenancy_->trace, expected);
}

TEST_F(StartupTest, LoginOutcomes) {
  using clients::marrowgate::ApiError;
  const std::string look_up = "login_agent alice@example.com";
  const std::string password = "login_password " + std::string(kLoginToken) + " " + std::string(kPassword);
  // The token comes out of the error: `ApiError::requires_mfa` carries the challenge answer, and
  // its access token goes with the code.
  const std::string verify = "verify_mfa " + std::string(kChallengeToken) + " " + std::string(kCode);
  // `calls` lists the login's own calls, without the connect tail, and `lines` what is logged
  // after the single-user line; the loop below adds the shared parts. Answers are filled in even
  // for calls that must not happen, and such a call would show up as an extra trace entry.
  struct Case {
    std::string name;
    ApiResult<data_model::LoginToken> agent;
    ApiResult<data_model::AuthResponse> password;
    ApiResult<data_model::AccessToken> mfa;
    std::optional<std::string> code;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const data_model::LoginToken internal{.token = std::string(kLoginToken), .type = data_model::AccountType::Internal};
  const data_model::LoginToken azure{.token = std::string(kLoginToken), .type = data_model::AccountType::Azure};
  const data_model::AuthResponse logged_in = logged_in_answer();
  // The code is sent only when one is configured and the password was refused with the MFA
  // challenge. An accepted password leaves it unused without a log line, an enrollment request
  // gives a warning of its own, and an empty code is treated like none. A wrong code is logged as
  // the response at INFO, not as a warning.
  const std::vector<Case> cases = {
      {"look-up refused", std::unexpected(ApiError::unauthorized()), logged_in, session_pair(), std::string(kCode),
       {look_up},
       {"WARN Error using provided creds Unauthorized"}},
      {"azure account", azure, logged_in, session_pair(), std::nullopt,
       {look_up},
       {"WARN Logging in as Azure user from cli is not supported"}},
      {"password accepted, code unused", internal, logged_in, session_pair(), std::string(kCode),
       {look_up, password},
       {}},
      {"password refused, no code", internal, std::unexpected(ApiError::unauthorized()), session_pair(), std::nullopt,
       {look_up, password},
       {"WARN Error using provided creds Unauthorized"}},
      {"password refused, empty code", internal, std::unexpected(ApiError::unauthorized()), session_pair(),
       std::string(),
       {look_up, password},
       {"WARN Error using provided creds Unauthorized"}},
      {"code asked, none configured", internal, std::unexpected(ApiError::requires_mfa(challenge_answer())),
       session_pair(), std::nullopt,
       {look_up, password},
       {"WARN Error using provided creds Requires MFA challenge"}},
      {"code asked and accepted", internal, std::unexpected(ApiError::requires_mfa(challenge_answer())),
       session_pair(), std::string(kCode),
       {look_up, password, verify},
       {"DEBUG Starting mfa challenge",
        "INFO MFA response Ok(MfaResponse { token: AccessToken { access: redacted, refresh: Some(redacted) } })"}},
      {"code asked, wrong code", internal, std::unexpected(ApiError::requires_mfa(challenge_answer())),
       std::unexpected(ApiError::invalid_mfa()), std::string(kCode),
       {look_up, password, verify},
       {"DEBUG Starting mfa challenge", "INFO MFA response Err(InvalidMfa)"}},
      {"code given, enrollment asked", internal, std::unexpected(ApiError::requires_enrollment(challenge_answer())),
       session_pair(), std::string(kCode),
       {look_up, password},
       {"WARN MFA otp provided but server did not ask for it Requires MFA enrollment"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `lines()` returns all that was captured so far, so without this each case would also see the
    // lines of the cases before it.
    capture_.clear();
    tenancy_ = std::make_shared<FakeTenancy>();
    tenancy_->agent_answer = c.agent;
    tenancy_->password_answer = c.password;
    tenancy_->mfa_answer = c.mfa;
    run(with_login(c.code));

    // A failed or refused login still settles the connection.
    std::vector<std::string> calls = c.calls;
    calls.insert(calls.end(), kConnectTail.begin(), kConnectTail.end());
    EXPECT_EQ(tenancy_->trace, calls);
    std::vector<std::string> expected = {"INFO Single user mode is enabled"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines(), expected);
    expect_no_secrets();
  }
}

TEST_F(StartupTest, AnEndedTenancyLeavesTheSettingsStepsOutAndStillSucceeds) {
  // Only the first answer is an error. Had the work gone on to a second request, it would have got
  // default settings and left more entries in the trace, so the single "fetch_settings" proves
  // that it stopped there.
  tenancy_->settings_answers = {std::unexpected(tenancies::TenancyClosed{})};
  run(single_user());
  EXPECT_THAT(tenancy_->trace, ElementsAre("fetch_settings"));
  EXPECT_THAT(lines(), ElementsAre("INFO Single user mode is enabled",
                                   "WARN Unable to read the default tenancy's settings: Tenancy closed"));

  // Gone between the two requests: nothing is applied.
  tenancy_ = std::make_shared<FakeTenancy>();
  tenancy_->settings_answers = {ipc::Settings{}, std::unexpected(tenancies::TenancyClosed{})};
  run(single_user());
  // Connect went out before the second request failed, so it stays in the trace; only
  // ApplySettings is missing. The log still holds the first run's lines, which is why just the
  // trace is compared.
  EXPECT_THAT(tenancy_->trace, ElementsAre("fetch_settings", "Connect", "fetch_settings"));
}

TEST_F(StartupTest, ATenancyThatCannotBeBuiltIsLoggedAndInitStillSucceeds) {
  // A login with a code is configured, yet no line about it is expected: when the tenancy cannot
  // be opened, none of its steps runs.
  open_error_ = base::Error("tunnel unavailable");
  run(with_login(std::string(kCode)));
  EXPECT_THAT(lines(), ElementsAre("INFO Single user mode is enabled",
                                   "WARN Unable to prepare the default tenancy: tunnel unavailable"));

  // An agent without tenancies: the adapter reports and succeeds.
  capture_.clear();
  // Goes through the adapter itself and not through `run`, so the opener is the adapter's own.
  // Having no tenancies turns up as an error from opening, logged with the same prefix as a failed
  // build, and `init` still returns success.
  StartupAdapter adapter(std::make_shared<const RuntimeConfig>(single_user()), std::nullopt);
  EXPECT_TRUE(runtime_.block_on(adapter.init()));
  EXPECT_THAT(lines(), ElementsAre("INFO Single user mode is enabled",
                                   "WARN Unable to prepare the default tenancy: this agent runs without tenancies"));
}

}  // namespace
}  // namespace manager::adapters::startup
