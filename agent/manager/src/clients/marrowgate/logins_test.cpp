// The user look-up, the logins, the one-time code and the logout against the
// fake service over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "manager/src/clients/marrowgate/identity_token.hpp"
#include "manager/src/clients/marrowgate/test_fixture.hpp"

namespace manager::clients::marrowgate {
namespace {

using namespace std::chrono_literals;
using base::async::Awaitable;
using fake_mg::Reply;
using testing::json_keys;
using testing::json_text;
using testing::kUid;
using testing::kUuid;

// Drives the client's sign-in and logout calls against a fake service and checks the returned
// value, the requests the server recorded, the stored session and the log. Replies are set before
// the call they answer: push queues one for a coming request, on sets one that stays, and without
// either the server answers by default. The logout's request goes out from a background task, so
// tests wait for it before they read it, and handlers that hold back an answer fix the order of
// events. The last test needs no server.
class LoginTest : public testing::ClientTest {
 protected:
  // Both strings go in unescaped. The access token gets its quotes here, while refresh_json is raw
  // JSON and must bring its own, so that a caller can also pass null: the argument "null" ends the
  // token object with "refresh":null.
  std::string auth_answer(bool challenge, bool enrollment, const std::string& access,
                          const std::string& refresh_json = R"("refresh-1")") {
    return std::string(R"({"requires_mfa_enrollment":)") + (enrollment ? "true" : "false") +
           R"(,"requires_mfa_challenge":)" + (challenge ? "true" : "false") +
           R"(,"user":"alice","mode":"sms","token":{"access":")" + access + R"(","refresh":)" + refresh_json +
           R"(},"last_four_phone_number":"1234"})";
  }
};

TEST_F(LoginTest, TheLookUpSendsTheNameWithoutAToken) {
  ApiClient client = make_client();
  auto token = run(client.login_agent("alice@example.com"));
  ASSERT_TRUE(token) << fmt_api_error_debug(token.error());
  EXPECT_EQ(*token, (data_model::LoginToken{"login-token", data_model::AccountType::Internal}));
  const auto requests = server_.requests_to(fake_mg::paths::kLoginAgent);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"email":"alice@example.com"})");
  EXPECT_EQ(requests[0].header("X-Agent-Uuid"), std::string(kUuid));
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::marrowgate: log in attempt for alice@example.com"));

  // A 200 answer with this body is refused as Transport, whereas login_password reports a body it
  // cannot read as Deserialization. The 404 below keeps the service's own text, taken from its
  // detail field.
  server_.on("POST", std::string(fake_mg::paths::kLoginAgent), Reply::json(R"({"token":"t","type":"Internal"})"));
  EXPECT_EQ(run(client.login_agent("a")).error().kind(), ApiError::Kind::Transport);
  server_.on("POST", std::string(fake_mg::paths::kLoginAgent), Reply::json(R"({"detail":"No such user."})", 404));
  EXPECT_EQ(run(client.login_agent("a")).error(), ApiError::detail_error("No such user."));
}

TEST_F(LoginTest, APasswordLoginStoresTheSessionAndLogsNoSecret) {
  ApiClient client = make_client();
  const std::string access = token_expiring_in(1h);
  server_.on("POST", std::string(fake_mg::paths::kLoginPassword), Reply::json(auth_answer(false, false, access)));

  auto answer = run(client.login_password("login-token", "hunter2"));
  ASSERT_TRUE(answer) << fmt_api_error_debug(answer.error());
  EXPECT_EQ(answer->token.access, access);
  const auto requests = server_.requests_to(fake_mg::paths::kLoginPassword);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json_keys(requests[0].body), (std::vector<std::string>{"password", "token"}));
  EXPECT_EQ(json_text(requests[0].body, "password"), "hunter2");
  EXPECT_EQ(json_text(requests[0].body, "token"), "login-token");
  EXPECT_FALSE(requests[0].header("Authorization"));

  EXPECT_TRUE(run(client.is_logged_in()));
  // The answer's user field says alice, yet the name is the full address. It comes from the access
  // token, as the sign-in test below shows by storing a token alone.
  EXPECT_EQ(run(client.api_user_name()), "alice@example.com");
  EXPECT_EQ(stored_session(kUid)->access_token, access);
  EXPECT_EQ(stored_session(kUid)->refresh_token, "refresh-1");
  EXPECT_EQ(lines_with("DEBUG manager::clients::marrowgate: login " + server_.api_url() + "/login/pw/: ").size(), 1u);
  // The body is logged inside quotes, so its own quotes appear with backslashes, which the raw
  // string matches literally. One word stands in for the whole nested token object.
  EXPECT_TRUE(log_.contains(R"(\"token\":\"redacted\")"));
  expect_not_logged(access);
  expect_not_logged("hunter2");
  expect_not_logged("refresh-1");
}

// One client goes through all the cases without a reset, so a session wrongly kept by one case
// would fail the later ones too. Nothing may be stored even when the answer carries a good access
// token, as the MFA and enrollment cases do.
TEST_F(LoginTest, RefusedAndUnfinishedLoginsLeaveTheSessionAlone) {
  ApiClient client = make_client();
  const std::string access = token_expiring_in(1h);
  struct Case {
    Reply reply;
    ApiError::Kind kind;
    // Whether the answer gets a login line in the log: the 200 answers do, whatever their body,
    // and the 401, 403 and 302 do not.
    bool login_line;
  };
  // With both flags set the challenge wins, so (true, true) gives RequiresMfa. A redirect is a
  // Transport error even with a good body. A null refresh token gets past the reading of the JSON,
  // which would give Deserialization, and fails when the session is made from it.
  const Case cases[] = {
      {Reply::json(R"({"detail":"bad password"})", 401), ApiError::Kind::Unauthorized, false},
      {Reply::json(R"({"detail":"locked"})", 403), ApiError::Kind::Forbidden, false},
      {Reply::json(auth_answer(true, true, access)), ApiError::Kind::RequiresMfa, true},
      {Reply::json(auth_answer(false, true, access)), ApiError::Kind::RequiresEnrollment, true},
      {Reply::text("<html>maintenance</html>"), ApiError::Kind::Deserialization, true},
      {Reply::json(R"({"requires_mfa_challenge":false})"), ApiError::Kind::Deserialization, true},
      {Reply::json(auth_answer(false, false, access), 302), ApiError::Kind::Transport, false},
      // Tokens that cannot be decoded make no session: the login failed.
      {Reply::json(auth_answer(false, false, access, "null")), ApiError::Kind::Other, true},
      {Reply::json(auth_answer(false, false, "not-a-jwt")), ApiError::Kind::Other, true},
  };
  std::size_t decode_errors = 0;
  for (const Case& c : cases) {
    // Cleared at the start of a round, so the lines of the last case are still there for the check
    // after the loop. The decode errors are summed outside for the same reason: the last two cases
    // make up the 2.
    log_.clear();
    server_.push("POST", std::string(fake_mg::paths::kLoginPassword), c.reply);
    auto answer = run(client.login_password("t", "p"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind) << fmt_api_error_debug(answer.error());
    EXPECT_EQ(lines_with(": login ").size(), c.login_line ? 1u : 0u) << fmt_api_error_debug(answer.error());
    EXPECT_FALSE(run(client.is_logged_in()));
    decode_errors += lines_with("ERROR manager::clients::marrowgate: Failed to decode token: ").size();
  }
  EXPECT_EQ(decode_errors, 2u);
  EXPECT_FALSE(stored_session(kUid));
  EXPECT_TRUE(log_.contains("ERROR manager::clients::marrowgate: Failed to decode token: malformed token"));
  log_.clear();
  // The page is 6 + 11 + 7 = 24 characters long, the size the log line must name.
  server_.push("POST", std::string(fake_mg::paths::kLoginPassword), Reply::text("<html>maintenance</html>"));
  EXPECT_EQ(run(client.login_password("t", "p")).error().kind(), ApiError::Kind::Deserialization);
  // A body that is not JSON is told only by its size and type.
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::marrowgate: login " + server_.api_url() +
                            "/login/pw/: \"<24 bytes of text/plain>\""));

  server_.push("POST", std::string(fake_mg::paths::kLoginPassword), Reply::json(auth_answer(true, false, access)));
  auto mfa = run(client.login_password("t", "p"));
  ASSERT_EQ(mfa.error().kind(), ApiError::Kind::RequiresMfa);
  EXPECT_EQ(mfa.error().auth_response()->token.access, access);  // the challenge token for verify_mfa
  EXPECT_EQ(user_error_text(ApiError::unauthorized()), "Wrong password. Try again or click Forgot password.");
}

// The service accepts this login by its default answer, so the failure comes from the storing
// alone: there is no user row left to hold the session. It must not live on in memory either,
// where a restart would lose it.
TEST_F(LoginTest, ALoginThatCannotBeStoredFails) {
  ApiClient client = make_client();
  {
    // The inner block gives the storage lock back before the login, which needs the storage for
    // its own write.
    auto guard = storage_.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute("DELETE FROM user"));
  }
  auto answer = run(client.login_password("t", "p"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(fmt_api_error(answer.error()), "Unable to store session");
  EXPECT_FALSE(run(client.is_logged_in()));
  EXPECT_TRUE(log_.contains("ERROR manager::storage::db: save_session"));
}

// The used_ptr flag travels as a JSON string and not as a boolean. The second login runs over the
// session of the first and must succeed as well.
TEST_F(LoginTest, SingleSignOnSendsTheFlagAsText) {
  ApiClient client = make_client();
  ASSERT_TRUE(run(client.login_ad("id-token", false)));
  ASSERT_TRUE(run(client.login_ad("id-token", true)));
  const auto requests = server_.requests_to(fake_mg::paths::kLoginAd);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json_text(requests[0].body, "used_ptr"), "false");
  EXPECT_EQ(json_text(requests[1].body, "used_ptr"), "true");
  EXPECT_EQ(json_text(requests[0].body, "token"), "id-token");
  EXPECT_TRUE(run(client.is_logged_in()));
  EXPECT_EQ(lines_with("ad login attempt").size(), 2u);
}

TEST_F(LoginTest, TheOneTimeCodeStoresThePairAndAWrongCodeIsInvalidMfa) {
  ApiClient client = make_client();
  // One 401 is queued, so it meets the first call and the second gets the default answer. The
  // status that login_password reports as Unauthorized is InvalidMfa here, with a text of its own
  // for the user.
  server_.push("POST", std::string(fake_mg::paths::kLoginMfa), Reply::json(R"({"detail":"wrong"})", 401));
  auto wrong = run(client.verify_mfa("challenge", "000000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ApiError::invalid_mfa());
  EXPECT_EQ(fmt_api_error(wrong.error()), "Wrong code. Try again.");

  auto pair = run(client.verify_mfa("challenge", "123456"));
  ASSERT_TRUE(pair) << fmt_api_error_debug(pair.error());
  EXPECT_EQ(stored_session(kUid)->access_token, pair->access);
  EXPECT_TRUE(run(client.is_logged_in()));
  const auto requests = server_.requests_to(fake_mg::paths::kLoginMfa);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json_keys(requests[1].body), (std::vector<std::string>{"code", "token"}));
  EXPECT_EQ(lines_with("mfa attempt").size(), 2u);
  expect_not_logged("123456");
  expect_not_logged(pair->access.expose());
}

// What a sign-in over a session gives back: nothing for the same account
// (its replaced session is queued to be ended), the replaced session's
// token for another account, whose holdings the caller ends first.
TEST_F(LoginTest, ASignInGivesBackOnlyAnotherAccountsReplacedSession) {
  ApiClient client = make_client();
  // The token is all that store_sign_in gets to tell accounts apart. The lifetimes of 1 h and 2 h
  // give alice two tokens that differ in text, so the test can tell which one was handed back.
  const auto pair = [&](const fake_mg::Account& account, std::chrono::seconds lifetime) {
    return data_model::AccessToken{base::Secret(fake_mg::access_token(account, now_seconds() + lifetime.count())),
                                   base::Secret("refresh")};
  };
  fake_mg::Account alice = server_.account();
  auto stored = run(client.store_sign_in(pair(alice, 1h)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::nullopt);
  // Read after the first sign-in: alice's second one and dave's then add one each, which makes the
  // generation + 2 expected below.
  const std::uint64_t generation = client.session_generation();
  stored = run(client.store_sign_in(pair(alice, 2h)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::nullopt);
  const std::string second = run(client.access_token_in_hand()).value().expose();

  fake_mg::Account dave = alice;
  dave.user_id = "0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a";
  dave.email = "dave@example.com";
  stored = run(client.store_sign_in(pair(dave, 1h)));
  ASSERT_TRUE(stored);
  // There are two levels: stored says whether the sign-in worked, and *stored whether it hands
  // back a token.
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->expose(), second);
  EXPECT_EQ(run(client.api_user_name()), "dave@example.com");
  EXPECT_EQ(client.session_generation(), generation + 2);
  // The same user of another company is another account too.
  fake_mg::Account elsewhere = dave;
  elsewhere.company_id = "7e6d5c4b-3a29-4817-9605-f4e3d2c1b0a9";
  stored = run(client.store_sign_in(pair(elsewhere, 1h)));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  // Only the same account's replaced session was queued to be ended.
  client.tell_ended_sessions(background_);
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kLogout, 1));
  // Three sessions were replaced: alice's by alice, alice's by dave, and dave's by the other
  // company. The last two went back to the caller, which leaves one for the queue.
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kLogout).size(), 1u);
}

TEST_F(LoginTest, LogoutWithoutASessionSendsNothing) {
  ApiClient client = make_client();
  run(client.logout(background_));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::marrowgate: Logout - no auth token, skipping serverside logout"));
  EXPECT_FALSE(run(client.is_logged_in()));
}

// A refresh would store a session again after the tenancy deleted the row:
// the logout goes out with the token in hand, due or not.
TEST_F(LoginTest, LogoutTellsTheServiceWithTheTokenInHandAndNeverRefreshes) {
  // With 30 s left the token is due, as the paging tests already treat one with 200 s left as due.
  // The row is written before the client is made, so that the client finds a session.
  const std::string due = token_expiring_in(30s);
  store_session(kUid, due, "r");
  ApiClient client = make_client();
  run(client.logout(background_));
  EXPECT_FALSE(run(client.is_logged_in()));
  // The wait has to come before the check for refreshes: one made for the sake of the logout would
  // have reached the server ahead of it, so an empty list is proof only from here on.
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kLogout, 1));
  EXPECT_TRUE(server_.requests_to(fake_mg::paths::kTokenRefresh).empty());
  // The row went with the session, and no refresh stored it again.
  EXPECT_FALSE(stored_session(kUid));
  const auto logout = server_.requests_to(fake_mg::paths::kLogout);
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].method, "GET");
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + due);
  EXPECT_EQ(logout[0].header("X-Agent-Uuid"), std::string(kUuid));
  // The status is logged when the answer is back, which can be later than the arrival of the
  // request, so the line is polled for.
  EXPECT_TRUE(base::async::testing::eventually([&] { return !lines_with("Logout attempt status").empty(); }));
  EXPECT_EQ(lines_with("Logout attempt status"),
            std::vector<std::string>{"DEBUG manager::clients::marrowgate: Logout attempt status: 200 OK"});
}

// The service's answer is not waited for, and the request runs as the
// caller's task, so that it ends with the caller rather than on its own.
TEST_F(LoginTest, TheServiceSideLogoutIsACallersTaskThatTheLogoutDoesNotAwait) {
  store_session(kUid, token_expiring_in(1h), "r");
  // Shared, because the server keeps the handler and outlives the locals of this test body.
  auto open = std::make_shared<std::atomic<bool>>(false);
  server_.on("GET", std::string(fake_mg::paths::kLogout), [open](const fake_mg::RecordedRequest&) {
    base::async::testing::eventually([&] { return open->load(); });
    return fake_mg::Reply::json("{}");
  });
  ApiClient client = make_client();
  run(client.logout(background_));
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kLogout, 1));
  EXPECT_EQ(background_.running(), 1u) << "the answer is still held";
  EXPECT_FALSE(run(client.is_logged_in()));
  // The flag must be set before join_all, which waits for the held request. After the join the
  // status line has been written, so it is read without polling.
  open->store(true);
  run(background_.join_all());
  EXPECT_EQ(background_.running(), 0u);
  EXPECT_EQ(lines_with("Logout attempt status"),
            std::vector<std::string>{"DEBUG manager::clients::marrowgate: Logout attempt status: 200 OK"});
}

// A refresh that a background request started before the logout and that
// is answered after it stores nothing and gives LoggedOut.
TEST_F(LoginTest, ARefreshAnsweredAfterTheLogoutIsDropped) {
  const std::string due = token_expiring_in(30s);
  store_session(kUid, due, "r");
  ApiClient client = make_client();
  // The answer waits until the logout has returned.
  auto logged_out = std::make_shared<std::atomic<bool>>(false);
  const std::string answer = R"({"access":")" + token_expiring_in(1h) + R"(","refresh":"refresh-after-logout"})";
  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh), [logged_out, answer](const fake_mg::RecordedRequest&) {
    base::async::testing::eventually([&] { return logged_out->load(); });
    return fake_mg::Reply::json(answer);
  });

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by run() while the test holds the server
  auto outcome = run([](ApiClient client, const fake_mg::FakeMg& server, base::async::TaskSet* background,
                        std::shared_ptr<std::atomic<bool>> logged_out) -> Awaitable<ApiResult<base::Secret>> {
    // The steps are ordered: the refresh starts and is held at the server, the logout finishes,
    // the flag lets the answer go, and the refresh is joined. Waiting for the request blocks a
    // thread, so it goes through spawn_blocking and leaves the executor free to run the refresh.
    const auto executor = co_await base::async::current_executor();
    // The client is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object, which may be gone when it resumes.
    auto call = [](ApiClient c) -> Awaitable<ApiResult<base::Secret>> { co_return co_await c.get_valid_access_token(); };
    auto refreshing = base::async::spawn(executor, "refresh", call(client));
    // The refresh is on its way before the logout starts.
    co_await base::async::spawn_blocking(
        [&server] { return server.wait_for_requests_to(fake_mg::paths::kTokenRefresh, 1); });
    co_await client.logout(*background);
    logged_out->store(true);
    co_return (co_await refreshing.join()).value();
  }(client, server_, &background_, logged_out));

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ApiError::logged_out());
  EXPECT_FALSE(run(client.is_logged_in()));
  // Deleted with the session, and not stored again by the late answer.
  EXPECT_FALSE(stored_session(kUid));
}

// The time is passed in, so the tokens and the check share one instant. A token 30 s past its
// expiry is accepted and one 120 s past it is refused, so the tolerance lies between the two.
TEST(DecodeUpn, ReadsTheNameOfATokenNotLongExpired) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  EXPECT_EQ(decode_upn(fake_mg::identity_token("alice@example.com", seconds - 30), now).value(),
            "alice@example.com");
  auto expired = decode_upn(fake_mg::identity_token("alice@example.com", seconds - 120), now);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "Unable to decode token! ExpiredSignature");

  // The far-off exp keeps the expiry check out of the way, so that the missing name is what fails.
  // The reverse is refused too: a name without an exp.
  auto no_upn = decode_upn(fake_mg::make_jwt(R"({"exp":99999999999})"), now);
  ASSERT_FALSE(no_upn);
  EXPECT_TRUE(no_upn.error().message().starts_with("Unable to decode token! token claims do not read"));
  EXPECT_NE(no_upn.error().message().find("missing field `upn`"), std::string::npos) << no_upn.error().message();
  EXPECT_FALSE(decode_upn(fake_mg::make_jwt(R"({"upn":"a"})"), now));
  EXPECT_FALSE(decode_upn("not a token", now));
}

}  // namespace
}  // namespace manager::clients::marrowgate
