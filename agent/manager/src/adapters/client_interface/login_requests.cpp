// The login requests of a tray: the user-type lookup, the password and its
// one-time code, single sign-on and the identity platform's code exchange.
// What a login needs between requests (tokens, the PKCE verifier) stays in
// the account's UserClientState and never goes to the tray or the log.

#include <chrono>

#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "base/log/log_enabled.hpp"
#include "manager/src/adapters/client_interface/login_support.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"
#include "manager/src/adapters/client_interface/request_handlers.hpp"
#include "manager/src/clients/marrowgate/identity_token.hpp"
#include "manager/src/clients/microsoft.hpp"

namespace manager::adapters::client_interface::requests {
namespace {

constexpr std::string_view kLogTarget = kRequestsLogTarget;

using base::async::Awaitable;
using data_model::AuthResponse;
namespace cmd = tenancies::cmd;

// A hung identity platform must not keep the account's login state locked.
constexpr std::chrono::seconds kCodeExchangeTimeout{30};
constexpr std::string_view kNotAllowed = "User not included in allowlist";
constexpr std::string_view kNoLookup = "The sign-in was not started or has ended. Enter your email again.";

void reply_login(const ClientContext& context, ipc::LoginResult result, std::uint32_t id) {
  ipc::pipe_send_reply(context.connection, ipc::msg::LoginResult{std::move(result)}, id);
}

ipc::LoginResult refused() {
  ipc::LoginResult result;
  result.error = std::string(kNotAllowed);
  return result;
}

// Whether the account the management service just signed in may stay
// signed in: every name the service gives it (the answer's `user`, the
// session's own) must pass the allow list, whatever name the request
// carried. An admitted login is handed to the tenancy (LoggedIn); a refused
// one is logged out again before the tenancy ever acts on it.
Awaitable<bool> admit_login(std::shared_ptr<ClientContext> context, std::optional<std::string> answered,
                            AuthMethod method, data_model::AccountType type) {
  const RuntimeConfig& config = *context->config;
  bool admitted = true;
  if (config.allowed_users) {
    const std::optional<std::string> session_name = co_await tenancies::tenancy_username(context->tenancy);
    // A session without a name cannot be checked against the list.
    const SharedTrayLogBudget& budget = context->log_budget;
    admitted = session_name && check_login_allowed(config, *session_name, method, budget);
    if (answered && answered != session_name && !check_login_allowed(config, *answered, method, budget)) {
      admitted = false;
    }
  }
  tenancies::TenancyCommand command = cmd::LoggedIn{type};
  // The refused session only, should another sign-in have replaced it.
  if (!admitted) command = cmd::LogOut{tenancies::LogoutReason::User, context->tenancy.client().session_generation()};
  co_await send_to_tenancy(*context, std::move(command));
  co_return admitted;
}

// The single-sign-on login with `token` once the allow list let `upn` in:
// the token login, the check of the service's names and the outcome's log
// line. None when the service's name is refused (the tray's error is then
// the allow list's).
Awaitable<std::optional<ApiResult<AuthResponse>>> token_login(std::shared_ptr<ClientContext> context,
                                                              std::string token, bool used_ptr, std::string upn,
                                                              AuthMethod method) {
  const clients::marrowgate::ApiClient client = context->tenancy.client();
  auto outcome = co_await client.login_ad(base::Secret(std::move(token)), used_ptr);
  if (outcome && !co_await admit_login(context, outcome->user, method, data_model::AccountType::Azure)) {
    co_return std::nullopt;
  }
  log_login_outcome(*context, upn, method, outcome);
  co_return outcome;
}

}  // namespace

Awaitable<void> query_user_type(std::shared_ptr<ClientContext> context, ipc::msg::QueryUserType request,
                                std::uint32_t id) {
  auto looked_up = co_await tenancies::tenancy_login_agent(context->tenancy, request.username);
  if (!looked_up) {
    const std::string name = logged_name(request.username);
    const std::string why = base::codec::diagnostic(looked_up.error());
    if (context->may_log(name.size() + why.size())) {
      MG_WARN("Error querying username '{}': {}", name, why, field("user", context->user.display()));
    }
    ipc::UserTypeResult failed = std::unexpected(clients::marrowgate::user_error_text(looked_up.error()));
    ipc::pipe_send_reply(context->connection, ipc::msg::UserType{std::move(failed)}, id);
    co_return;
  }
  ipc::LoginFlow flow = ipc::login_flow::Internal{};
  {
    auto state = co_await context->account_state->write();
    state->username = request.username;
    if (looked_up->type == data_model::AccountType::Azure) {
      std::string verifier = make_pkce_verifier();
      const RuntimeConfig& config = *context->config;
      const std::string redirect = agent_portal_url(config.portal_host());
      const std::string challenge = pkce_challenge(verifier);
      std::string url = authorize_url({.base_url = config.identity_platform_url,
                                       .client_id = config.azure_client_id,
                                       .login_hint = request.username,
                                       .redirect_uri = redirect,
                                       .challenge = challenge});
      if (MG_LOG_ENABLED(base::log::Level::Debug)) {
        const std::string shown = base::codec::cut_log_text(url);
        if (context->may_log(shown.size())) MG_DEBUG("Redirect url: {}", shown);
      }
      state->pkce_verifier = base::Secret(std::move(verifier));
      flow = ipc::login_flow::External{.redirect = std::move(url)};
    } else {
      state->login_token = LookedUpLogin{.token = std::move(looked_up->token), .username = request.username};
      state->auth_method = AuthMethod::Internal;
    }
  }
  ipc::pipe_send_reply(context->connection, ipc::msg::UserType{ipc::UserTypeResult(std::move(flow))}, id);
}

Awaitable<void> login(std::shared_ptr<ClientContext> context, ipc::msg::Login request, std::uint32_t id) {
  std::optional<LookedUpLogin> looked_up;
  {
    auto state = co_await context->account_state->read();
    looked_up = state->login_token;
  }
  if (!looked_up) {
    // Never looked up, or the look-up went with a login of another tray of
    // the account that ended first: the tray is told to start again rather
    // than left waiting.
    if (context->may_log(0)) MG_WARN("Attempted login before looking up username", field("user", context->user.display()));
    ipc::LoginResult result;
    result.error = std::string(kNoLookup);
    reply_login(*context, std::move(result), id);
    co_return;
  }
  // The token signs in the name it was looked up for: that name must pass
  // the allow list. The name in the request is only the tray's word; it
  // must pass as well.
  const std::string& username = looked_up->username;
  const RuntimeConfig& config = *context->config;
  const SharedTrayLogBudget& budget = context->log_budget;
  if (!check_login_allowed(config, username, AuthMethod::Internal, budget) ||
      (request.username != username &&
       !check_login_allowed(config, request.username, AuthMethod::Internal, budget))) {
    reply_login(*context, refused(), id);
    co_return;
  }
  const clients::marrowgate::ApiClient client = context->tenancy.client();
  auto outcome = co_await client.login_password(std::move(looked_up->token), std::move(request.password));
  if (outcome && !co_await admit_login(context, outcome->user, AuthMethod::Internal,
                                                data_model::AccountType::Internal)) {
    reply_login(*context, refused(), id);
    co_return;
  }
  log_login_outcome(*context, username, AuthMethod::Internal, outcome);
  ipc::LoginResult result = co_await build_login_reply(context, std::move(outcome));
  reply_login(*context, std::move(result), id);
}

Awaitable<void> verify_mfa(std::shared_ptr<ClientContext> context, ipc::msg::VerifyMfa request, std::uint32_t id) {
  base::Secret token;
  std::string username;
  AuthMethod method = AuthMethod::Internal;
  {
    auto state = co_await context->account_state->read();
    if (state->mfa_token) token = *state->mfa_token;
    username = state->username.value_or(std::string());
    method = state->auth_method;
  }
  const clients::marrowgate::ApiClient client = context->tenancy.client();
  auto verified = co_await client.verify_mfa(std::move(token), std::move(request.code));
  ipc::LoginResult result;
  if (verified && !co_await admit_login(context, std::nullopt, method, data_model::AccountType::Internal)) {
    reply_login(*context, refused(), id);
    co_return;
  }
  log_login_outcome(*context, username, method, verified);
  if (verified) {
    auto state = co_await context->account_state->write();
    end_login(*state);
  } else {
    result.error = clients::marrowgate::user_error_text(verified.error());
  }
  reply_login(*context, std::move(result), id);
}

Awaitable<void> os_login(std::shared_ptr<ClientContext> context, ipc::msg::OsLogin request, std::uint32_t id) {
  const auto now = context->tenancy.client().clock().wall_now();
  auto upn = clients::marrowgate::decode_upn(request.token.expose(), now);
  if (!upn) {
    const std::string why = base::codec::cut_log_text(upn.error().message());
    if (context->may_log(why.size())) MG_WARN("Unable to extract username from ad token! {}", why);
    ipc::LoginResult result;
    result.error = "Invalid SSO token";
    reply_login(*context, std::move(result), id);
    co_return;
  }
  if (!check_login_allowed(*context->config, *upn, AuthMethod::Prt, context->log_budget)) {
    reply_login(*context, refused(), id);
    co_return;
  }
  auto outcome = co_await token_login(context, std::move(request.token).expose(), true, *upn, AuthMethod::Prt);
  {
    auto state = co_await context->account_state->write();
    state->auth_method = AuthMethod::Prt;
    state->username = *upn;
  }
  ipc::LoginResult result = outcome ? co_await build_login_reply(context, std::move(*outcome)) : refused();
  reply_login(*context, std::move(result), id);
}

namespace {

using OAuthAnswer = base::Result<data_model::microsoft::MicrosoftOAuthResponse, clients::microsoft::OAuthError>;

// The code exchange, given up after kCodeExchangeTimeout. The error is the
// text for the tray; the log line is written here.
Awaitable<base::Result<std::string, std::string>> exchange_code(std::shared_ptr<ClientContext> context,
                                                                std::string code, std::string verifier) {
  const RuntimeConfig& config = *context->config;
  clients::microsoft::OAuthTokenRequest request{.token_url = config.identity_platform_url + "/token",
                                                .client_id = config.azure_client_id,
                                                .redirect_uri = agent_portal_url(config.portal_host()),
                                                .code = std::move(code),
                                                .code_verifier = std::move(verifier)};
  const base::async::Executor executor = co_await base::async::current_executor();
  auto answer = co_await base::async::timeout(context->tenancy.client().clock(), kCodeExchangeTimeout,
                                              clients::microsoft::request_oauth_token(executor, std::move(request)));
  const std::string user = context->user.display();
  if (!answer) {
    if (context->may_log(answer.error().message().size())) {
      MG_WARN("Failed to acquire oauth token: {}", answer.error().message(), field("user", user));
    }
    co_return std::unexpected(std::string(answer.error().message()));
  }
  OAuthAnswer exchanged = std::move(*answer);
  if (!exchanged) {
    const std::string why = base::Error::from(exchanged.error()).diagnostic();
    if (context->may_log(why.size())) MG_WARN("Failed to acquire oauth token: {}", why, field("user", user));
    co_return std::unexpected(exchanged.error().message());
  }
  co_return std::move(exchanged->access_token).expose();
}

}  // namespace

Awaitable<void> oauth_login(std::shared_ptr<ClientContext> context, ipc::msg::OAuthLogin request, std::uint32_t id) {
  auto state = co_await context->account_state->write();
  std::optional<base::Secret> verifier = state->pkce_verifier;
  state->auth_method = AuthMethod::OAuth;
  ipc::LoginResult result;
  const std::string user = context->user.display();
  if (!verifier) {
    if (context->may_log(0)) MG_WARN("Got oauth code but never received pkce verifier!", field("user", user));
  } else if (auto token = co_await exchange_code(context, std::move(request.code).expose(),
                                                 std::move(*verifier).expose());
             !token) {
    result.error = std::move(token.error());
  } else if (auto upn = clients::marrowgate::decode_upn(*token, context->tenancy.client().clock().wall_now()); !upn) {
    if (const std::string why = base::codec::cut_log_text(upn.error().diagnostic()); context->may_log(why.size())) {
      MG_WARN("Unable to extract username from ad token! {}", why, field("user", user));
    }
  } else if (!check_login_allowed(*context->config, *upn, AuthMethod::OAuth, context->log_budget)) {
    result = refused();
  } else {
    auto outcome = co_await token_login(context, std::move(*token), false, *upn, AuthMethod::OAuth);
    state.unlock();
    result = outcome ? co_await build_login_reply(context, std::move(*outcome)) : refused();
  }
  state.unlock();
  reply_login(*context, result, id);
  tenancies::TenancyCommand command = cmd::BroadcastToClients{ipc::msg::LoginResult{std::move(result)}};
  co_await send_to_tenancy(*context, std::move(command));
}

}  // namespace manager::adapters::client_interface::requests
