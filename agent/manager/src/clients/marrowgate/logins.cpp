// The user look-up, the logins, the one-time code and the logout.

#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/async/task.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/storage/db.hpp"

namespace manager::clients::marrowgate {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::marrowgate";

using base::async::Awaitable;

// A JSON object of texts, in the order given. Written into one buffer
// reserved for the longest escaping (six bytes for one), so that a body
// carrying a password or a code leaves no copy behind in a buffer it
// outgrew; the HTTP client wipes the body once sent.
std::string text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Two bytes for the braces. Per member, six bytes for each byte of key and value, and six more
  // for four quotes, a colon and a comma. For email "a" that is 2 + 6 * (5 + 1) + 6 = 44, well
  // above the 13 bytes written.
  std::size_t most = 2;
  for (const auto& [key, value] : members) most += 6 * (key.size() + value.size()) + 6;
  std::string out;
  out.reserve(most);
  base::json::Writer writer(out);
  writer.begin_object();
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.string(value);
  }
  writer.end_object();
  return out;
}

}  // namespace

Awaitable<ApiResult<data_model::LoginToken>> ApiClient::login_agent(std::string email) const {
  // The name comes from a tray as it was typed.
  MG_DEBUG("log in attempt for {}", base::codec::log_text(email));
  base::http::Request request = base::http::Request::post_json(url("/login/agent/"), text_object({{"email", email}}));
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto token = base::json::from_text<data_model::LoginToken>(checked->body);
  // A body that does not parse counts as a transport error here, as in verify_mfa, while login
  // reports Deserialization.
  if (!token) {
    co_return std::unexpected(ApiError::transport(
        base::http::HttpError::decode_error(checked->effective_url, base::Error::from(token.error()))));
  }
  co_return std::move(*token);
}

Awaitable<ApiResult<data_model::AuthResponse>> ApiClient::login_password(base::Secret token,
                                                                         base::Secret password) const {
  // The body is built in full before the first suspension, while both secrets are still alive as
  // parameters of this coroutine.
  std::string body = text_object({{"password", password.expose()}, {"token", token.expose()}});
  co_return co_await login(url("/login/pw/"), std::move(body));
}

Awaitable<ApiResult<data_model::AuthResponse>> ApiClient::login_ad(base::Secret token, bool used_ptr) const {
  MG_DEBUG("ad login attempt");
  // The flag goes out as the text "true" or "false" and not as a JSON boolean, since text_object
  // writes only texts.
  std::string body = text_object({{"token", token.expose()}, {"used_ptr", used_ptr ? "true" : "false"}});
  co_return co_await login(url("/login/ad/"), std::move(body));
}

// The common part of the password and directory logins. A session is stored only after the answer
// has parsed and asks for no further step; each earlier exit leaves the current session as it was.
Awaitable<ApiResult<data_model::AuthResponse>> ApiClient::login(std::string login_url, std::string body) const {
  base::http::Request request = base::http::Request::post_json(login_url, std::move(body));
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Has to come before require_success, so that a refused login is always the plain unauthorized
  // error.
  if (sent->status == 401) co_return std::unexpected(ApiError::unauthorized());
  auto checked = require_success(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string text = checked->text();
  MG_DEBUG("login {}: {}", login_url, base::codec::diagnostic(loggable_body(*checked)));
  auto answer = read_or_deserialization<data_model::AuthResponse>(text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A pending second step is returned as an error that carries the whole answer, so the caller can
  // go on from it. The challenge is tested first and wins if both flags are set.
  if (answer->requires_mfa_challenge) co_return std::unexpected(ApiError::requires_mfa(std::move(*answer)));
  if (answer->requires_mfa_enrollment) co_return std::unexpected(ApiError::requires_enrollment(std::move(*answer)));

  // The token is copied into sign_in because the answer, token included, is still returned to the
  // caller afterwards.
  auto signed_in = co_await sign_in(answer->token);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  co_return std::move(*answer);
}

Awaitable<ApiResult<data_model::AccessToken>> ApiClient::verify_mfa(base::Secret token, base::Secret code) const {
  MG_DEBUG("mfa attempt");
  std::string body = text_object({{"code", code.expose()}, {"token", token.expose()}});
  base::http::Request request = base::http::Request::post_json(url("/login/mfa/"), std::move(body));
  auto sent = co_await send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // A 401 at this step means that the code was wrong, so it is replaced by invalid_mfa; other
  // failures pass through unchanged.
  auto checked = replace_unauthorized(require_success(std::move(*sent)), ApiError::invalid_mfa());
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto answer = base::json::from_text<data_model::MfaResponse>(checked->body);
  if (!answer) {
    co_return std::unexpected(ApiError::transport(
        base::http::HttpError::decode_error(checked->effective_url, base::Error::from(answer.error()))));
  }

  auto signed_in = co_await sign_in(answer->token);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  co_return std::move(answer->token);
}

Awaitable<ApiResult<void>> ApiClient::sign_in(data_model::AccessToken pair) const {
  // An installed route takes over the whole sign-in and nothing is stored here. The local pointer
  // keeps the route alive until its coroutine has finished, even if the member is replaced
  // meanwhile.
  if (const std::shared_ptr<SignInRoute> route = sign_in_route_; *route) co_return co_await (*route)(std::move(pair));
  auto stored = co_await store_sign_in(std::move(pair));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Adding only queues the old token. Nothing in this function starts the task that tells the
  // service; that is done by tell_ended_sessions.
  if (*stored && !session_ends_->add(std::move(**stored))) MG_DEBUG("A replaced session is left to expire");
  co_return ApiResult<void>{};
}

// Returns the replaced token only when it belonged to another user or company, leaving its end to
// the caller. The result is empty when there was no session, when the same token was stored again,
// and when the old session had the same user and company, in which case its token is queued here.
Awaitable<ApiResult<std::optional<base::Secret>>> ApiClient::store_sign_in(data_model::AccessToken pair) const {
  std::shared_ptr<SessionLock> lock = session_;
  auto slot = co_await lock->write();
  // Copied before save_session writes the new session into the same slot, or the old token would
  // be lost.
  std::optional<ApiSession> replaced = *slot;
  auto saved = co_await save_session(slot, std::move(pair), OnStoreFailure::Fail);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Raised under the write lock and only after a successful save, so a logout meant for the
  // earlier session can see that it is out of date.
  ++*session_generation_;
  // A sign-in over a session leaves that one live at the service unless it
  // is told; the same pair given again is no other session.
  if (!replaced || replaced->access_token.expose() == (*slot)->access_token.expose()) co_return std::nullopt;
  if (replaced->user_id == (*slot)->user_id && replaced->company == (*slot)->company) {
    if (!session_ends_->add(std::move(replaced->access_token))) MG_DEBUG("A replaced session is left to expire");
    co_return std::nullopt;
  }
  co_return std::optional<base::Secret>(std::move(replaced->access_token));
}

void ApiClient::end_session(base::Secret token, std::optional<Awaitable<void>> deletion,
                            base::async::TaskSet& background) const {
  // A full queue drops only this entry. The call below still runs, so that entries already waiting
  // are sent.
  if (!session_ends_->add(std::move(token), std::move(deletion))) {
    MG_DEBUG("An ended session is left to expire: too many wait to be told to the service");
  }
  tell_ended_sessions(background);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the set's owner
Awaitable<std::optional<bool>> ApiClient::logout(base::async::TaskSet& background,
                                                 std::optional<std::uint64_t> of_session,
                                                 std::optional<Awaitable<void>> deletion) const {
  // Everything that decides the result happens in the block below under the write lock; the
  // service is told only after the lock is released.
  std::optional<base::Secret> token;
  bool lasting = false;
  {
    // Never a refresh here: its answer would be stored, and the session
    // with it, after the row is deleted.
    std::shared_ptr<SessionLock> lock = session_;
    auto slot = co_await lock->write();
    // An empty result means that the session asked for is already gone and nothing was changed. If
    // a logout was requested for session 4 and a new sign-in has raised the count to 5, the new
    // session stays. The check is made under the lock so that no sign-in can come between it and
    // the reset.
    if (of_session && *of_session != session_generation_->load()) co_return std::nullopt;
    // Copied before the reset destroys it, since the service still needs the token to end the
    // session.
    if (*slot) token = (*slot)->access_token;
    slot->reset();
    ++*session_generation_;
    // Awaited with the lock held. Released earlier, a sign-in could store its row just before this
    // deletion and lose it. The result tells the caller whether the deletion took effect in
    // storage.
    lasting = co_await storage::delete_session(storage_, uid_);
  }
  if (!token) {
    MG_DEBUG("Logout - no auth token, skipping serverside logout");
    co_return lasting;
  }
  // Not awaited: the agent is logged out whatever the service answers.
  end_session(std::move(*token), std::move(deletion), background);
  co_return lasting;
}

namespace {

// Makes the client's session ends one after another until none waits.
Awaitable<void> run_session_ends(SessionEnds::Turn turn, std::string logout_url, base::http::HttpClient web_client) {
  // The entries run strictly in turn, each awaited before the next is taken. An entry is either a
  // deletion to carry out or a token to log out with. The arguments are held by value because this
  // coroutine outlives the call that spawned it.
  while (auto step = SessionEnds::next(turn)) {
    if (auto* deletion = std::get_if<Awaitable<void>>(&*step)) {
      co_await std::move(*deletion);
    } else {
      co_await server_logout(logout_url, std::move(std::get<base::Secret>(*step)), web_client);
    }
  }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the set outlives the call
void ApiClient::tell_ended_sessions(base::async::TaskSet& background) const {
  auto turn = session_ends_->claim();
  // No turn was given, so no second task is started and this call ends without touching the queue.
  if (!turn) return;
  background.spawn("server_logout", run_session_ends(std::move(*turn), url("/logout/"), web_client_));
}

// Makes one attempt and returns no result: a failed send is logged as an error, and any status,
// even a refusal, is just written to the log. The local logout does not depend on it.
Awaitable<void> server_logout(std::string logout_url, base::Secret access_token, base::http::HttpClient web_client) {
  base::http::Request request = base::http::Request::get(std::move(logout_url));
  request.headers.set("Authorization", "Bearer " + access_token.expose());
  auto answer = co_await web_client.send(std::move(request));
  if (!answer) {
    MG_ERROR("Serverside logout failed: {}", answer.error().message());
    co_return;
  }
  MG_DEBUG("Logout attempt status: {}", status_text(answer->status));
}

}  // namespace manager::clients::marrowgate
