#include "manager/src/adapters/client_interface/message_handler.hpp"

#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "base/log/log_enabled.hpp"
#include "ipc/message_text.hpp"
#include "manager/src/adapters/client_interface/login_support.hpp"
#include "manager/src/adapters/client_interface/request_handlers.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/host_name/device_hostname.hpp"

namespace manager::adapters::client_interface {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::client_interface::message_handler";

// A user name as a tray sent it; no real one comes near this.
constexpr std::size_t kMaxLoggedName = 256;

// Each request a tray sends, redacted and cut to the cap, while the
// account's budget lasts; charged only when the line would be written.
void log_request(const ClientContext& context, const ipc::Message& message) {
  if (!MG_LOG_ENABLED(base::log::Level::Debug)) return;
  std::string text = base::codec::cut_log_text(ipc::request_redacted(message));
  if (context.may_log(text.size())) MG_DEBUG("Message {}", text);
}

}  // namespace

std::string logged_name(std::string_view name) { return base::codec::log_text(name, kMaxLoggedName); }

base::async::Awaitable<base::Result<void, tenancies::TenancyClosed>> build_state_reply(
    std::shared_ptr<ClientContext> context) {
  const tenancies::TenancyHandle& tenancy = context->tenancy;
  for (;;) {
    // Every part, the session's names included, as the loop stood after
    // `handled` commands: nothing waits between the view and the write.
    auto view = co_await tenancies::tenancy_state_view(tenancy);
    if (!view) co_return std::unexpected(view.error());
    const std::uint64_t handled = view->handled;
    ipc::State state = state_from(std::move(*view), context->uuid, context->config->portal_host());
    const auto verdict = context->shown.state(handled, [&] {
      MG_DEBUG("STATE {}", base::codec::diagnostic(state));
      ipc::pipe_send_unsolicited(context->connection, ipc::msg::State{std::move(state)});
    });
    if (verdict != ShownOrder::Verdict::Stale) co_return base::Result<void, tenancies::TenancyClosed>{};
  }
}

ipc::State state_from(tenancies::StateView view, std::string uuid, std::string portal_url) {
  ipc::State state;
  state.connection = std::move(view.connection);
  if (view.session.company_name) state.branding = ipc::Branding{std::move(*view.session.company_name)};
  state.settings = std::move(view.settings);
  ipc::Identity& identity = state.identity;
  identity.logged_in = view.names.logged_in;
  identity.username = std::move(view.names.user_name);
  identity.external_user = view.session.account_type == data_model::AccountType::Azure;
  if (view.user) {
    identity.mfa_mode = view.user->mfa_mode.value_or(std::string());
    identity.can_teleport = view.user->can_teleport;
  }
  identity.uuid = std::move(uuid);
  identity.hostname = device_hostname();
  identity.portal_url = std::move(portal_url);
  identity.display_name = std::move(view.names.display_name);
  // The tunnel counts sent bytes first, the tray's record received first.
  if (view.traffic) state.traffic = ipc::TrafficData{.rx = view.traffic->rx, .tx = view.traffic->tx};
  return state;
}

base::async::Awaitable<bool> send_connection(std::shared_ptr<ClientContext> context) {
  auto view = co_await tenancies::tenancy_connection_view(context->tenancy);
  if (!view) co_return false;
  context->shown.connection(view->handled, [&] { ipc::send_to_client(context->connection, std::move(view->connection)); });
  co_return true;
}

base::async::Awaitable<void> reply_connection(std::shared_ptr<ClientContext> context) {
  (void)co_await send_connection(std::move(context));
}

bool check_login_allowed(const RuntimeConfig& config, std::string_view name, AuthMethod method,
                         const SharedTrayLogBudget& budget) {
  const bool allowed = config.is_user_allowed(name);
  if (!allowed) {
    const std::string shown = logged_name(name);
    if (ipc::within_log_budget(budget, shown.size())) {
      MG_INFO("{} attempted login via {} but was not in the allowlist", shown, base::codec::diagnostic(method));
    }
  }
  return allowed;
}

namespace {

template <class Answer>
void log_outcome(const ClientContext& context, std::string_view name, AuthMethod method,
                 const ApiResult<Answer>& outcome) {
  const std::string how = base::codec::diagnostic(method);
  // Each line is charged to the tray's account, and only when it would be
  // written: a login that fails can be sent again and again.
  if (outcome) {
    if (MG_LOG_ENABLED(base::log::Level::Debug)) {
      const std::string shown = logged_name(name);
      const std::string answer = base::codec::diagnostic(*outcome);
      if (context.may_log(shown.size() + answer.size())) {
        MG_DEBUG("Login {} via {} succeeded {}", shown, how, answer);
      }
    }
    clients::telemetry::send_record(
        context.telemetry, clients::telemetry::Identity{
                               .logged_in = true,
                               .auth_method = method,
                               .user_type = method == AuthMethod::Internal ? data_model::AccountType::Internal
                                                                           : data_model::AccountType::Azure,
                               .username = std::string(name),
                               .reason = clients::telemetry::LogoutReason::None});
    return;
  }
  const ApiError& error = outcome.error();
  const bool second_factor =
      error.kind() == ApiError::Kind::RequiresMfa || error.kind() == ApiError::Kind::RequiresEnrollment;
  if (second_factor ? !MG_LOG_ENABLED(base::log::Level::Debug) : !MG_LOG_ENABLED(base::log::Level::Info)) return;
  const std::string shown = logged_name(name);
  const std::string why = base::codec::diagnostic(error);
  if (!context.may_log(shown.size() + why.size())) return;
  if (second_factor) {
    MG_DEBUG("Login {} via {} requires mfa {}", shown, how, why);
  } else {
    MG_INFO("Login {} via {} failed {}", shown, how, why);
  }
}

}  // namespace

void log_login_outcome(const ClientContext& context, std::string_view name, AuthMethod method,
                       const ApiResult<data_model::AuthResponse>& outcome) {
  log_outcome(context, name, method, outcome);
}

void log_login_outcome(const ClientContext& context, std::string_view name, AuthMethod method,
                       const ApiResult<data_model::AccessToken>& outcome) {
  log_outcome(context, name, method, outcome);
}

base::async::Awaitable<ipc::LoginResult> build_login_reply(std::shared_ptr<ClientContext> context,
                                                           ApiResult<data_model::AuthResponse> outcome) {
  if (outcome) {
    {
      auto state = co_await context->account_state->write();
      end_login(*state);
    }
    co_return login_result_from_auth(*outcome);
  }
  const ApiError& error = outcome.error();
  if (const data_model::AuthResponse* answer = error.auth_response()) {
    {
      auto state = co_await context->account_state->write();
      state->mfa_token = answer->token.access;
    }
    co_return login_result_from_auth(*answer);
  }
  ipc::LoginResult result;
  result.error = clients::marrowgate::user_error_text(error);
  co_return result;
}

namespace {

// The State after a request; a tenancy that has gone is the worker's to log.
base::async::Awaitable<base::Result<void>> state_reply(std::shared_ptr<ClientContext> context) {
  auto sent = co_await build_state_reply(std::move(context));
  if (!sent) co_return base::fail(std::string(sent.error().message()));
  co_return base::Result<void>{};
}

// A package is built only for an account that is signed in (the tenancy
// checks again); the tray's refusal is its account's line.
base::async::Awaitable<void> request_diagnostics(std::shared_ptr<ClientContext> context) {
  if (!co_await tenancies::tenancy_is_logged_in(context->tenancy)) {
    if (context->may_log(0)) {
      MG_INFO("Not requesting diagnostics package: not logged in", field("user", context->user.display()));
    }
    co_return;
  }
  // While the account's tenancy builds or uploads a package, or soon after
  // it sent one, answered by that package.
  co_await tenancies::tenancy_request_diagnostics(context->tenancy, tenancies::DiagnosticsAsker::kAccount);
}

// The requests handled in a line or two. None when the request is none of them.
base::async::Awaitable<std::optional<base::Result<void>>> handle_small_request(std::shared_ptr<ClientContext> context,
                                                                               // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the handler, which owns the request
                                                                               ipc::MessageWrapper& request) {
  ipc::Message& msg = request.msg;
  if (std::holds_alternative<ipc::msg::RequestState>(msg)) {
    co_return co_await state_reply(context);
  } else if (std::holds_alternative<ipc::msg::FetchAzClientId>(msg)) {
    ipc::pipe_send_reply(context->connection, ipc::msg::AzClientId{context->config->azure_client_id}, request.id);
  } else if (auto* settings = std::get_if<ipc::msg::Settings>(&msg)) {
    // A change is stored before the tray is answered, within the account's
    // writes: while they are spent, this waits, and the tray is read no
    // further meanwhile.
    tenancies::SettingsWrite write;
    if (context->settings_writes) write = co_await context->settings_writes->take();
    tenancies::TenancyCommand command = tenancies::cmd::ApplySettings{std::move(settings->value), std::move(write)};
    co_await send_to_tenancy(*context, std::move(command));
    co_return co_await state_reply(context);
  } else if (std::holds_alternative<ipc::msg::UploadDiagnosticPackage>(msg)) {
    co_await request_diagnostics(context);
  } else if (std::holds_alternative<ipc::msg::ShowWindow>(msg)) {
    tenancies::TenancyCommand command = tenancies::cmd::BroadcastToClients{ipc::msg::ShowWindow{}};
    co_await send_to_tenancy(*context, std::move(command));
  } else if (std::holds_alternative<ipc::msg::Unteleport>(msg)) {
    tenancies::TenancyCommand command = tenancies::cmd::Unteleport{};
    co_await send_to_tenancy(*context, std::move(command));
  } else if (auto* line = std::get_if<ipc::msg::DebugLog>(&msg)) {
    const std::string text = base::codec::log_text(line->value);
    if (context->may_log(text.size())) {
      MG_INFO("client-log-proxy: {}", text, field("user", context->user.display()));
    }
  } else {
    co_return std::nullopt;
  }
  co_return base::Result<void>{};
}

// The login requests. True when the request was one of them.
base::async::Awaitable<bool> handle_login_request(std::shared_ptr<ClientContext> context,
                                                  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the handler, which owns the request
                                                  ipc::MessageWrapper& request) {
  ipc::Message& msg = request.msg;
  if (auto* lookup = std::get_if<ipc::msg::QueryUserType>(&msg)) {
    co_await requests::query_user_type(context, std::move(*lookup), request.id);
  } else if (auto* password = std::get_if<ipc::msg::Login>(&msg)) {
    co_await requests::login(context, std::move(*password), request.id);
  } else if (auto* code = std::get_if<ipc::msg::VerifyMfa>(&msg)) {
    co_await requests::verify_mfa(context, std::move(*code), request.id);
  } else if (auto* sso = std::get_if<ipc::msg::OsLogin>(&msg)) {
    co_await requests::os_login(context, std::move(*sso), request.id);
  } else if (auto* oauth = std::get_if<ipc::msg::OAuthLogin>(&msg)) {
    co_await requests::oauth_login(context, std::move(*oauth), request.id);
  } else {
    co_return false;
  }
  co_return true;
}

// Connection and teleport requests. True when the request was one of them.
base::async::Awaitable<bool> handle_tunnel_request(std::shared_ptr<ClientContext> context,
                                                   // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the handler, which owns the request
                                                   ipc::MessageWrapper& request) {
  ipc::Message& msg = request.msg;
  if (std::holds_alternative<ipc::msg::Connect>(msg)) {
    co_await requests::connect(context);
  } else if (std::holds_alternative<ipc::msg::Disconnect>(msg)) {
    co_await requests::disconnect(context);
  } else if (std::holds_alternative<ipc::msg::Identify>(msg)) {
    co_await requests::identify(context);
  } else if (std::holds_alternative<ipc::msg::Logout>(msg)) {
    co_await requests::logout(context);
  } else if (auto* teleport = std::get_if<ipc::msg::PeerTeleport>(&msg)) {
    co_await requests::peer_teleport(context, std::move(*teleport), request.id);
  } else if (std::holds_alternative<ipc::msg::QueryTeleportTargets>(msg)) {
    co_await requests::query_teleport_targets(context, request.id);
  } else if (std::holds_alternative<ipc::msg::RequestTeleportChallenge>(msg)) {
    co_await requests::request_teleport_challenge(context, request.id);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace

base::async::Awaitable<base::Result<void>> handle_client_message(std::shared_ptr<ClientContext> context,
                                                                 ipc::MessageWrapper request) {
  log_request(*context, request.msg);
  if (auto done = co_await handle_small_request(context, request)) co_return std::move(*done);
  if (co_await handle_login_request(context, request)) co_return base::Result<void>{};
  if (co_await handle_tunnel_request(context, request)) co_return base::Result<void>{};
  if (const std::string text = base::codec::cut_log_text(ipc::request_redacted(request.msg));
      context->may_log(text.size())) {
    MG_WARN("Unhandled message {} from {}", text, context->user.display());
  }
  co_return base::Result<void>{};
}

}  // namespace manager::adapters::client_interface
