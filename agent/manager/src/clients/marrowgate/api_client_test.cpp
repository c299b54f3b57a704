// Creating the client from the stored session, and the token getter with its
// refresh, against the fake service over TLS.

#include "manager/src/clients/marrowgate/api_client.hpp"

#include <gtest/gtest.h>

#include "base/async/task.hpp"
#include "base/async/test_support.hpp"
#include "manager/src/clients/marrowgate/test_fixture.hpp"
#include "manager/src/storage/migrations.hpp"

namespace manager::clients::marrowgate {
namespace {

using namespace std::chrono_literals;
using base::async::Awaitable;
using testing::kUid;
using testing::kUuid;

// Runs a real client against the fixture's fake service, with session rows written beforehand and
// a clock the tests move by hand. Creating a client reads the stored row, so a test stores its
// session first and calls make_client afterwards. The token getter is then driven through its
// outcomes: token still good, refreshed, refused, undecodable. Each outcome is checked in up to
// four places: the returned value, the requests the service counted, the stored row and the
// captured log lines. Replies set with `server_.on` stand in for the service's own answers where a
// test needs a particular one.
class ApiClientTest : public testing::ClientTest {};

TEST_F(ApiClientTest, StartsWithTheStoredSession) {
  const std::string access = token_expiring_in(1h);
  store_session(kUid, access, "stored-refresh");
  ApiClient client = make_client();

  EXPECT_TRUE(run(client.is_logged_in()));
  EXPECT_EQ(run(client.api_user_name()), "alice@example.com");
  EXPECT_EQ(run(client.api_user_id()), server_.account().user_id);
  const ApiClient::SessionNames names = run(client.session_names());
  EXPECT_TRUE(names.logged_in);
  EXPECT_EQ(names.user_name, "alice@example.com");
  EXPECT_EQ(names.display_name, "Alice Smith");
  // An hour is well beyond the 300 s margin, so the getter returns the stored token as it is; the
  // request count of zero below depends on that.
  EXPECT_EQ(run(client.get_valid_access_token()).value(), access);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(lines_with("new config client"),
            std::vector<std::string>{"DEBUG manager::clients::marrowgate: new config client for " +
                                     std::string(kUid) + ", logged in: true"});

  // A clone shares the session.
  ApiClient clone = client;
  // Logout empties the slot behind the shared pointer, so the clone, copied beforehand, sees it
  // too; its names then come back as a default SessionNames.
  run(client.logout(background_));
  EXPECT_FALSE(run(clone.is_logged_in()));
  const ApiClient::SessionNames none = run(clone.session_names());
  EXPECT_FALSE(none.logged_in);
  EXPECT_EQ(none.user_name, "");
  EXPECT_EQ(none.display_name, std::nullopt);
}

// Neither uid has a session row in the fresh database, so creation falls back to the legacy pair.
// "default" is looked up with no legacy owner, while another uid is passed along as the owner. The
// first client is created first and takes the pair; the second is left logged out.
TEST_F(ApiClientTest, WithoutARowTheFirstClientTakesThePreviousVersionsTokens) {
  const std::string access = token_expiring_in(1h);
  storage::LegacyStorage legacy;
  legacy.uuid = std::string(kUuid);
  legacy.access = access;
  legacy.refresh = "legacy-refresh";
  auto connection = std::move(storage::Connection::open(":memory:").value());
  ASSERT_TRUE(storage::run_migrations(connection, clock_.wall_now()));
  // Has to be in place before the clients are made, because the tokens are read during creation
  // and not at first use.
  storage_ = storage::Storage(legacy, std::move(connection), /*single_user=*/true);
  ApiClient first = make_client("default");
  ApiClient second = make_client("other-user");
  EXPECT_TRUE(run(first.is_logged_in()));
  EXPECT_EQ(run(first.get_valid_access_token()).value(), access);
  EXPECT_FALSE(run(second.is_logged_in()));
}

// Two different failures end in the same empty slot. A row that cannot be read gives a warning; a
// row that reads well but holds a malformed token is dropped without one.
TEST_F(ApiClientTest, AnUnreadableOrUndecodableSessionStartsLoggedOut) {
  {
    // The guard lives in its own block so that the database is free again when the clients below
    // read their rows through it.
    auto guard = storage_.try_lock();
    ASSERT_TRUE(guard);
    storage::save_user(**guard, "bad-row", "x");
    storage::save_user(**guard, "bad-token", "x");
    // X'01' is a blob where text is expected, which makes the load itself fail; 'a' is valid text
    // but no token, so only the decoding fails.
    ASSERT_TRUE((*guard)->execute(
        "INSERT INTO session (uid, access_token, refresh_token) VALUES ('bad-row', 'a', X'01'), ('bad-token', 'a', 'r')"));
  }
  ApiClient unreadable = make_client("bad-row");
  EXPECT_FALSE(run(unreadable.is_logged_in()));
  EXPECT_EQ(lines_with("Unable to load session").size(), 1u);
  EXPECT_TRUE(log_.contains(" WARN manager::clients::marrowgate: Unable to load session for bad-row: "
                            "InvalidColumnType(1, \"refresh_token\", Blob)"));

  ApiClient undecodable = make_client("bad-token");
  EXPECT_FALSE(run(undecodable.is_logged_in()));
  // The line says true although the client is logged out: it reports whether a row was loaded and
  // is written before the tokens are decoded.
  EXPECT_TRUE(log_.contains("new config client for bad-token, logged in: true"));
  EXPECT_EQ(run(undecodable.get_valid_access_token()).error(), ApiError::logged_out());
  EXPECT_EQ(server_.request_count(), 0u);
}

// The line break would end the X-Agent-Uuid header and begin another one. The check comes first in
// new_api_client, so a refused uuid does not use up the legacy tokens.
TEST_F(ApiClientTest, AUuidThatIsNoHeaderValueIsRefused) {
  auto client = try_make_client(std::string(kUid), "0f8fad5b\r\nX-Evil: 1");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "invalid uuid");
}

TEST_F(ApiClientTest, ATokenIsRefreshedOnlyWithinFiveMinutesOfItsExpiry) {
  store_session(kUid, token_expiring_in(300s), "refresh-1");
  ApiClient client = make_client();
  const std::string first = run(client.get_valid_access_token()).value().expose();
  EXPECT_EQ(server_.request_count(), 0u);  // exactly now + 300 s is still valid

  // The token now has 299 s left: the deadline, now + 300 s, lies one second past the expiry, so
  // the comparison `deadline <= expires_at` fails and the refresh runs.
  clock_.advance(1s);
  const std::string second = run(client.get_valid_access_token()).value().expose();
  EXPECT_NE(second, first);
  const auto refreshes = server_.requests_to(fake_mg::paths::kTokenRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh":"refresh-1"})");
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(refreshes[0].header("X-Agent-Uuid"), std::string(kUuid));
  // The refresh goes through `send`, not `send_authorized`. The latter asks for a valid access
  // token first and would come back to the refresh.
  EXPECT_FALSE(refreshes[0].header("Authorization"));

  // The new pair is the session and the stored row.
  EXPECT_EQ(stored_session(kUid)->access_token, second);
  EXPECT_EQ(stored_session(kUid)->refresh_token, "refresh-token-2");
  // The refreshed token is served from memory, so the refresh count below stays at one.
  EXPECT_EQ(run(client.get_valid_access_token()).value(), second);
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kTokenRefresh).size(), 1u);

  EXPECT_EQ(lines_with("Refresh completed"),
            std::vector<std::string>{"DEBUG manager::clients::marrowgate: Refresh completed with code 200 OK"});
  EXPECT_EQ(lines_with("expires at: ").size(), 1u);
  EXPECT_EQ(lines_with("Starting refresh request for alice@example.com").size(), 1u);
  expect_not_logged("refresh-1");
  expect_not_logged(second);
}

// INT64_MAX must not pass for an expiry in the far future, which would mean no refresh at all. The
// token counts as due, yet the calls still succeed.
TEST_F(ApiClientTest, ATokenWithAnExpiryOutOfRangeIsRefreshedOnEveryUse) {
  store_session(kUid, fake_mg::access_token(server_.account(), INT64_MAX), "r");
  ApiClient client = make_client();
  // The answer carries the same out-of-range expiry, so the session is due again after the first
  // refresh and the second call sends a second request.
  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh),
             fake_mg::Reply::json(R"({"access":")" + fake_mg::access_token(server_.account(), INT64_MAX) +
                                  R"(","refresh":"r"})"));
  EXPECT_TRUE(run(client.get_valid_access_token()));
  EXPECT_TRUE(run(client.get_valid_access_token()));
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kTokenRefresh).size(), 2u);
}

TEST_F(ApiClientTest, ConcurrentCallersShareOneRefresh) {
  store_session(kUid, token_expiring_in(10s), "r");
  // One worker thread: the callers' start is then deterministic.
  base::async::Runtime single(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  ApiClientOptions options;
  options.ca_file = server_.ca_file();
  ApiClient client = single
                         .block_on(new_api_client(single.executor(), storage_, server_.api_url(),
                                                  std::string(kUuid), std::string(kUid), clock_, options))
                         .value();
  constexpr int kCallers = 5;

  // The client is a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures would stay in the lambda object. The inner lambda, gone after each loop
  // pass, does the same.
  auto tokens = single.block_on([](ApiClient client) -> Awaitable<std::vector<std::string>> {
    const auto executor = co_await base::async::current_executor();
    std::vector<base::async::Task<ApiResult<base::Secret>>> tasks;
    {
      // Held while the callers start, so that they all find the token due
      // together and then queue for the one refresh.
      auto held = co_await client.session_lock().write();
      for (int i = 0; i < kCallers; ++i) {
        auto call = [](ApiClient c) -> Awaitable<ApiResult<base::Secret>> {
          co_return co_await c.get_valid_access_token();
        };
        tasks.push_back(base::async::spawn(executor, "caller", call(client)));
      }
      // Lets the spawned callers run up to their first read of the session, where the write lock
      // stops them. The block must end before the joins below, or the callers would wait for the
      // lock and the joins for the callers.
      co_await base::async::testing::settle();
    }
    std::vector<std::string> out;
    for (auto& task : tasks) out.push_back((co_await task.join()).value().value().expose());
    co_return out;
  }(client));

  EXPECT_EQ(server_.requests_to(fake_mg::paths::kTokenRefresh).size(), 1u);
  for (const std::string& token : tokens) EXPECT_EQ(token, tokens.front());
  EXPECT_EQ(tokens.front(), stored_session(kUid)->access_token.expose());
  // All five saw the old token before queueing, hence five lines here. The first to get the turn
  // refreshes; the other four read the session again, find the new token and log the line counted
  // next.
  EXPECT_EQ(lines_with("about to expire").size(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(lines_with("Refresh handled by another thread").size(), static_cast<std::size_t>(kCallers - 1));
}

// Three bad answers in turn, 401, 500 and a 200 without an access token, give LoggedOut, Other and
// Transport. None of them reaches `save_session`, so the slot and the row stay as they were.
TEST_F(ApiClientTest, ARefusedRefreshIsLoggedOutAndChangesNothing) {
  const std::string access = token_expiring_in(60s);
  store_session(kUid, access, "old-refresh");
  ApiClient client = make_client();
  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh),
             fake_mg::Reply::json(R"({"detail":"Token is invalid or expired","code":"token_not_valid"})", 401));

  EXPECT_EQ(run(client.get_valid_access_token()).error(), ApiError::logged_out());
  EXPECT_TRUE(run(client.is_logged_in()));  // the client never clears the session itself
  EXPECT_EQ(stored_session(kUid)->access_token, access);
  EXPECT_TRUE(log_.contains(" WARN manager::clients::marrowgate: Refresh error: Ok(\"{\\\"detail\\\":\\\"Token is "
                            "invalid or expired\\\",\\\"code\\\":\\\"redacted\\\"}\")"));
  // The refusal is not remembered: the token is still due, so each call asks the service again,
  // which makes two requests.
  EXPECT_EQ(run(client.get_valid_access_token()).error(), ApiError::logged_out());
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kTokenRefresh).size(), 2u);

  // The body looks like a usable answer, but the status is checked before the body is read.
  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh), fake_mg::Reply::json(R"({"access":"x"})", 500));
  auto failed = run(client.get_valid_access_token());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ApiError::Kind::Other);
  EXPECT_EQ(fmt_api_error(failed.error()), "response was not OK");

  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh), fake_mg::Reply::json(R"({"refresh":"x"})"));
  EXPECT_EQ(run(client.get_valid_access_token()).error().kind(), ApiError::Kind::Transport);
  EXPECT_EQ(run(client.api_user_name()), "alice@example.com");
}

// The getter ignores the failure of `save_session` and returns what the slot holds, here the old
// token with 60 s left. Decoding comes before storing, so the row is untouched too.
TEST_F(ApiClientTest, ARefreshedPairThatDoesNotDecodeKeepsTheOldToken) {
  const std::string access = token_expiring_in(60s);
  store_session(kUid, access, "r");
  ApiClient client = make_client();
  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh), fake_mg::Reply::json(R"({"access":"not-a-jwt"})"));
  EXPECT_EQ(run(client.get_valid_access_token()).value(), access);
  EXPECT_TRUE(log_.contains("ERROR manager::clients::marrowgate: Failed to decode token: malformed token"));
  EXPECT_EQ(stored_session(kUid)->access_token, access);
}

// The service need not rotate the refresh token: the new access token is
// taken with the current refresh token, and the next use does not refresh.
TEST_F(ApiClientTest, ARefreshAnswerWithoutARefreshTokenKeepsTheCurrentOne) {
  store_session(kUid, token_expiring_in(60s), "kept-refresh");
  ApiClient client = make_client();
  const std::string fresh = token_expiring_in(1h);
  server_.on("POST", std::string(fake_mg::paths::kTokenRefresh), fake_mg::Reply::json(R"({"access":")" + fresh + R"("})"));
  EXPECT_EQ(run(client.get_valid_access_token()).value(), fresh);
  EXPECT_EQ(run(client.get_valid_access_token()).value(), fresh);
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kTokenRefresh).size(), 1u);
  EXPECT_EQ(stored_session(kUid)->access_token, fresh);
  // The current refresh token is filled into the pair before it is decoded and saved, so the row
  // gets both tokens.
  EXPECT_EQ(stored_session(kUid)->refresh_token, "kept-refresh");
  EXPECT_TRUE(lines_with("Failed to decode token").empty());
}

TEST_F(ApiClientTest, AnAnswerThatNeverComesIsATimeOut) {
  ApiClientOptions options;
  options.ca_file = server_.ca_file();
  options.timeout = 300ms;
  // An hour of validity keeps a refresh out of the way, so the request that hangs is the policy
  // request itself.
  store_session(kUid, token_expiring_in(1h), "r");
  auto client = run(new_api_client(runtime_.executor(), storage_, server_.api_url(), std::string(kUuid),
                                   std::string(kUid), clock_, options))
                    .value();
  server_.on("GET", std::string(fake_mg::paths::kControlPolicy), fake_mg::Reply::hang());
  auto policy = run(client.get_control_policy());
  ASSERT_FALSE(policy);
  // `send` turns a failure of the HTTP layer into Transport; the time-out is still recognisable
  // inside it, as the user text shows.
  EXPECT_EQ(policy.error().kind(), ApiError::Kind::Transport);
  EXPECT_EQ(user_error_text(policy.error()), "Timed out communicating with server.");
}

}  // namespace
}  // namespace manager::clients::marrowgate
