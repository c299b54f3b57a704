// Construction, the session and its tokens, and the request helpers.

#include "manager/src/clients/marrowgate/api_client.hpp"

#include "base/codec/diagnostic.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/session.hpp"

namespace manager::clients::marrowgate {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::marrowgate";
constexpr auto kRefreshMargin = std::chrono::seconds(300);

using base::async::Awaitable;

struct LoadedTokens {
  std::optional<storage::SessionTokens> tokens;
  std::optional<storage::DbError> error;
};

}  // namespace

Awaitable<base::Result<ApiClient, base::Error>> new_api_client(base::async::Executor executor,
                                                               storage::Storage storage, std::string base_url,
                                                               std::string device_uuid, std::string uid,
                                                               base::async::ClockRef clock, ApiClientOptions options) {
  // Checked before the stored tokens are read: the previous version's pair is
  // handed out once, and a client that cannot be built must not take it.
  if (!base::http::is_valid_header_value(device_uuid)) co_return base::fail("invalid uuid");
  base::http::ClientOptions http_options;
  http_options.ca_file = options.ca_file;
  http_options.timeout = options.timeout;
  http_options.default_headers = {{"X-Agent-Uuid", device_uuid}};
  // Every address the client calls comes from the configured host or the
  // service's own answers; a redirect must not take a bearer token elsewhere.
  http_options.max_redirects = 0;
  http_options.https_only = true;
  auto web_client = base::http::HttpClient::create(executor, std::move(http_options));
  if (!web_client) co_return base::fail("Unable to create http client", base::Error::from(web_client.error()));

  const std::optional<std::string_view> legacy_owner =
      uid == storage::kDefaultUid ? std::nullopt : std::optional<std::string_view>(uid);
  LoadedTokens loaded = co_await storage.with_connection([&](storage::Connection& connection) {
    LoadedTokens out;
    auto tokens = storage::load_session_tokens(storage, connection, uid, legacy_owner);
    if (tokens) {
      out.tokens = std::move(*tokens);
    } else {
      out.error = std::move(tokens.error());
    }
    return out;
  });
  if (loaded.error) MG_WARN("Unable to load session for {}: {}", uid, loaded.error->debug_form());
  MG_DEBUG("new config client for {}, logged in: {}", uid, loaded.tokens ? "true" : "false");

  std::optional<ApiSession> session;
  if (loaded.tokens) {
    auto decoded = decode_session_tokens(loaded.tokens->access_token, loaded.tokens->refresh_token);
    if (decoded) session = std::move(*decoded);
  }
  auto lock = std::make_shared<ApiClient::SessionLock>(std::move(session));
  co_return ApiClient(std::move(base_url), std::move(device_uuid), std::move(uid), std::move(storage),
                      std::move(*web_client), std::move(lock), &*clock);
}

Awaitable<bool> ApiClient::is_logged_in() const {
  auto slot = co_await session_->read();
  co_return slot->has_value();
}

Awaitable<ApiClient::SessionNames> ApiClient::session_names() const {
  auto slot = co_await session_->read();
  if (!*slot) co_return SessionNames{};
  co_return SessionNames{.logged_in = true, .user_name = (*slot)->user_name, .display_name = (*slot)->display_name};
}

Awaitable<std::optional<std::string>> ApiClient::api_user_name() const {
  auto slot = co_await session_->read();
  co_return *slot ? std::optional<std::string>((*slot)->user_name) : std::nullopt;
}

Awaitable<std::optional<std::string>> ApiClient::api_user_id() const {
  auto slot = co_await session_->read();
  co_return *slot ? std::optional<std::string>((*slot)->user_id) : std::nullopt;
}

Awaitable<ApiResult<base::Secret>> ApiClient::get_valid_access_token() const {
  std::shared_ptr<SessionLock> lock = session_;
  std::shared_ptr<base::async::Mutex<>> refresh_turn = refresh_turn_;
  const auto deadline = clock_->wall_now() + kRefreshMargin;
  {
    auto slot = co_await lock->read();
    if (!*slot) co_return std::unexpected(ApiError::logged_out());
    if (deadline <= (*slot)->expires_at) co_return (*slot)->access_token;
  }
  MG_DEBUG("Access token is about to expire! attempting refresh...");
  // Concurrent callers queue here and then take the refreshed token without
  // a second request.
  auto turn = co_await refresh_turn->lock();
  std::optional<ApiSession> due;
  {
    auto slot = co_await lock->read();
    if (!*slot) co_return std::unexpected(ApiError::logged_out());
    if (deadline <= (*slot)->expires_at) {
      MG_DEBUG("Refresh handled by another thread");
      co_return (*slot)->access_token;
    }
    due = **slot;
  }
  MG_DEBUG("Starting refresh request for {}", due->user_name);
  auto refreshed = co_await refresh_tokens(due->refresh_token);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  data_model::AccessToken pair = std::move(*refreshed);
  // The service need not rotate the refresh token; the current one stays good.
  if (!pair.refresh) pair.refresh = due->refresh_token;
  auto slot = co_await lock->write();
  // Logged out or signed in anew while the request ran: storing the answer
  // would bring back a session that has ended.
  if (!*slot) co_return std::unexpected(ApiError::logged_out());
  if (**slot != *due) co_return (*slot)->access_token;
  // A pair that does not decode leaves the old session (and token) in place.
  (void)co_await save_session(slot, std::move(pair), OnStoreFailure::KeepInMemory);
  co_return (*slot)->access_token;
}

Awaitable<ApiResult<base::Secret>> ApiClient::access_token_in_hand() const {
  std::shared_ptr<SessionLock> lock = session_;
  auto slot = co_await lock->read();
  if (!*slot) co_return std::unexpected(ApiError::logged_out());
  co_return (*slot)->access_token;
}

Awaitable<ApiResult<data_model::AccessToken>> ApiClient::refresh_tokens(base::Secret refresh_token) const {
  // Room for the token escaped: no outgrown copy of it is left behind (the
  // HTTP client wipes the body once sent).
  std::string body;
  body.reserve(6 * refresh_token.expose().size() + 16);
  base::json::Writer writer(body);
  writer.begin_object();
  writer.key("refresh");
  writer.string(refresh_token.expose());
  writer.end_object();
  base::http::Request request = base::http::Request::post_json(url("/token/refresh/"), std::move(body));
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const base::http::Response& response = *sent;
  MG_DEBUG("Refresh completed with code {}", status_text(response.status));
  if (response.status == 401) {
    MG_WARN("Refresh error: {}", body_outcome(response));
    co_return std::unexpected(ApiError::logged_out());
  }
  if (!is_success_status(response.status)) {
    co_return std::unexpected(ApiError::other(base::Error(
        "response was not OK",
        base::Error::from(base::http::HttpError::status_error(response.status, response.effective_url)))));
  }
  auto pair = base::json::from_text<data_model::AccessToken>(response.body);
  if (!pair) {
    co_return std::unexpected(ApiError::transport(
        base::http::HttpError::decode_error(response.effective_url, base::Error::from(pair.error()))));
  }
  co_return std::move(*pair);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the holder of the guard
Awaitable<ApiResult<void>> ApiClient::save_session(base::async::WriteGuard<SessionSlot>& slot,
                                                   data_model::AccessToken pair,
                                                   OnStoreFailure on_store_failure) const {
  auto decoded = decode_session_tokens(pair.access, pair.refresh);
  if (!decoded) {
    MG_ERROR("Failed to decode token: {}", decoded.error().message());
    co_return std::unexpected(ApiError::other(base::Error("Failed to decode token", decoded.error())));
  }
  ApiSession session = std::move(*decoded);
  storage::Storage db = storage_;
  const std::string uid = uid_;
  auto stored = co_await db.with_connection([&](storage::Connection& connection) {
    auto saved = storage::save_session(connection, uid, session.access_token, session.refresh_token);
    // The row is this session's now: a logout due from before must not delete it.
    if (saved) db.logouts_due().forget(uid);
    return saved;
  });
  MG_DEBUG("expires at: {}", format_expiry(session.expires_at));
  if (!stored && on_store_failure == OnStoreFailure::Fail) {
    co_return std::unexpected(ApiError::other(base::Error("Unable to store session", base::Error::from(stored.error()))));
  }
  *slot = std::move(session);
  co_return ApiResult<void>{};
}

Awaitable<ApiResult<base::http::Response>> ApiClient::send(base::http::Request request) const {
  base::http::HttpClient client = web_client_;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError::transport(std::move(answer.error())));
  co_return std::move(*answer);
}

Awaitable<ApiResult<base::http::Response>> ApiClient::send_authorized(base::http::Request request) const {
  auto token = co_await get_valid_access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  request.headers.set("Authorization", "Bearer " + token->expose());
  co_return co_await send(std::move(request));
}

}  // namespace manager::clients::marrowgate
