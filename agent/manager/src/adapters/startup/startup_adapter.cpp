/*
 * Logs the runtime overrides when the service starts and, in single-user mode only, brings the
 * default tenancy to the state the configuration asks for. init picks an opener, and run_startup
 * hands it to prepare_default_tenancy, which opens the tenancy, then logs out, logs in and settles
 * the connection, in that order. Those steps talk to the tenancy only through the StartupTenancy
 * interface, which is implemented here over a tenancy handle. A failed step is not passed up to
 * init, which reports success either way.
 */
#include "manager/src/adapters/startup/startup_adapter.hpp"

#include <utility>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::adapters::startup {

namespace {

constexpr std::string_view kLogTarget = "manager::adapters::startup";

using base::async::Awaitable;
using data_model::AccountType;
namespace cmd = tenancies::cmd;

// Forwards each StartupTenancy call to the matching tenancy function on the handle it owns.
// Secrets stay wrapped in base::Secret up to these calls and are exposed only as arguments to
// them.
class HandleTenancy final : public StartupTenancy {
 public:
  explicit HandleTenancy(tenancies::TenancyHandle handle) : handle_(std::move(handle)) {}

  // The send result is dropped on purpose: callers get no sign of whether the command was
  // delivered.
  Awaitable<void> send(tenancies::TenancyCommand command) override {
    (void)co_await tenancies::tenancy_handle_send(handle_, std::move(command));
  }
  Awaitable<ApiResult<data_model::LoginToken>> login_agent(std::string user_name) override {
    co_return co_await tenancies::tenancy_login_agent(handle_, std::move(user_name));
  }
  Awaitable<ApiResult<data_model::AuthResponse>> login_password(base::Secret token, base::Secret password) override {
    co_return co_await tenancies::tenancy_login_password(handle_, std::move(token).expose(),
                                                         std::move(password).expose());
  }
  Awaitable<ApiResult<data_model::AccessToken>> verify_mfa(base::Secret token, base::Secret code) override {
    co_return co_await tenancies::tenancy_verify_mfa(handle_, std::move(token).expose(), std::move(code).expose());
  }
  Awaitable<tenancies::RequestResult<ipc::Settings>> fetch_settings() override {
    co_return co_await tenancies::tenancy_fetch_settings(handle_);
  }

 private:
  tenancies::TenancyHandle handle_;
};

// A file's `login_as` always has a third element; an empty one is how it
// says "no code", and sending it would only be refused.
std::optional<base::Secret> configured_code(const LoginAs& login) {
  if (!login.one_time_code || login.one_time_code->empty()) return std::nullopt;
  return login.one_time_code;
}

// The one-time code step, run when the password login asked for it.
Awaitable<void> answer_mfa(std::shared_ptr<StartupTenancy> tenancy, data_model::AuthResponse answer,
                           base::Secret code) {
  MG_DEBUG("Starting mfa challenge");
  auto verified = co_await tenancy->verify_mfa(std::move(answer.token.access), std::move(code));
  // Success and failure are wrapped in one result type so that a single log line can print either.
  // Nothing is returned, so the caller goes on the same way after a refused code.
  base::Result<data_model::MfaResponse, ApiError> outcome =
      verified ? base::Result<data_model::MfaResponse, ApiError>(data_model::MfaResponse{std::move(*verified)})
               : std::unexpected(std::move(verified.error()));
  MG_INFO("MFA response {}", base::codec::diagnostic(outcome));
}

// Runs the login in up to three steps: look the name up, send the password with the token from the
// lookup, and answer a one-time code request if one comes. Each failure is logged and ends the
// login, without an error for the caller.
Awaitable<void> login_from_config(std::shared_ptr<StartupTenancy> tenancy, LoginAs login) {
  auto looked_up = co_await tenancy->login_agent(login.username);
  if (!looked_up) {
    MG_WARN("Error using provided creds {}", clients::marrowgate::fmt_api_error(looked_up.error()));
    co_return;
  }
  // Only an Internal account can go on, since the next step is a password login.
  if (looked_up->type != AccountType::Internal) {
    MG_WARN("Logging in as {} user from cli is not supported", base::codec::diagnostic(looked_up->type));
    co_return;
  }
  // Only the password is moved out of `login`; its one-time code is still read below, after the
  // answer is in.
  auto logged_in = co_await tenancy->login_password(std::move(looked_up->token), std::move(login.password));
  if (logged_in) co_return;

  const ApiError& error = logged_in.error();
  std::optional<base::Secret> code = configured_code(login);
  if (!code) {
    MG_WARN("Error using provided creds {}", clients::marrowgate::fmt_api_error(error));
  } else if (error.kind() == ApiError::Kind::RequiresMfa && error.auth_response() != nullptr) {
    data_model::AuthResponse answer = *error.auth_response();
    co_await answer_mfa(tenancy, std::move(answer), std::move(*code));
  } else {
    MG_WARN("MFA otp provided but server did not ask for it {}", clients::marrowgate::fmt_api_error(error));
  }
}

// Connect or disconnect as the stored settings and the configuration say,
// then have the tenancy re-apply its settings.
Awaitable<void> settle_connection(std::shared_ptr<StartupTenancy> tenancy, bool connect_immediately) {
  // If this first read fails, the tenancy is sent neither a connect nor a disconnect.
  auto settings = co_await tenancy->fetch_settings();
  if (!settings) {
    MG_WARN("Unable to read the default tenancy's settings: {}", settings.error().message());
    co_return;
  }
  // Disconnect is the default, and Connect needs both conditions. With disconnect_on_quit false
  // and connect_immediately true the tenancy is told to connect; if disconnect_on_quit is true, or
  // connect_immediately is false, it is told to disconnect.
  tenancies::TenancyCommand intent = cmd::Disconnect{};
  if (!settings->disconnect_on_quit && connect_immediately) intent = cmd::Connect{};
  co_await tenancy->send(std::move(intent));

  // Asked again, so the tenancy re-applies what it holds after the command
  // above rather than a copy read before it.
  auto current = co_await tenancy->fetch_settings();
  // The connect or disconnect has already been sent by now, so a failure here skips only the
  // re-applying of settings.
  if (!current) {
    MG_WARN("Unable to read the default tenancy's settings: {}", current.error().message());
    co_return;
  }
  tenancies::TenancyCommand apply = cmd::ApplySettings{std::move(*current)};
  co_await tenancy->send(std::move(apply));
}

// The order matters: a configuration with both log_out and login_as must end signed in, so the
// logout goes first. The connection is settled last, and also after a failed login, because
// login_from_config reports nothing back. Only a tenancy that cannot be opened stops the whole
// sequence.
Awaitable<void> prepare_default_tenancy(std::shared_ptr<const RuntimeConfig> config, OpenDefaultTenancy open) {
  auto opened = co_await open();
  if (!opened) {
    MG_WARN("Unable to prepare the default tenancy: {}", opened.error().diagnostic());
    co_return;
  }
  std::shared_ptr<StartupTenancy> tenancy = std::move(*opened);
  if (config->log_out) {
    // A logout asked for on this machine is the user's, not the service's.
    tenancies::TenancyCommand logout = cmd::LogOut{tenancies::LogoutReason::User};
    co_await tenancy->send(std::move(logout));
  }
  if (config->login_as) {
    // Copied because the configuration is shared and const, while the login moves the password and
    // code out of its own copy.
    LoginAs login = *config->login_as;
    co_await login_from_config(tenancy, std::move(login));
  }
  co_await settle_connection(tenancy, config->connect_immediately);
}

Awaitable<base::Result<std::shared_ptr<StartupTenancy>>> open_default(tenancies::TenancyCollection collection) {
  // Without an account the collection keys the tenancy "default".
  auto handle = co_await tenancies::tenancy_collection_add_user(std::move(collection), std::nullopt);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return std::make_shared<HandleTenancy>(std::move(*handle));
}

}  // namespace

OpenDefaultTenancy open_from_collection(tenancies::TenancyCollection collection) {
  // The coroutine gets its own copy: it must not depend on the function
  // object that started it.
  return [collection = std::move(collection)] { return open_default(collection); };
}

// Writes a line only for settings that differ from the plain case, so a run without overrides logs
// nothing here.
void log_overrides(const RuntimeConfig& config) {
  if (config.single_user) MG_INFO("Single user mode is enabled");
  if (config.mtu) MG_INFO("MTU override set to {}", *config.mtu);
  if (config.no_dns) MG_INFO("DNS management is disabled");
  if (config.ignore_probes) MG_INFO("Connectivity probes are disabled");
  if (config.allowed_users) {
    MG_INFO("Only the following accounts may log in: {}", base::codec::diagnostic(*config.allowed_users));
  }
  if (config.allowed_ips_override) {
    MG_INFO("Allowed IPs override: {}", base::codec::diagnostic(*config.allowed_ips_override));
  }
}

// The overrides are logged in every mode, but without single_user the opener is never called and
// no tenancy is touched.
Awaitable<void> run_startup(std::shared_ptr<const RuntimeConfig> config, OpenDefaultTenancy open) {
  log_overrides(*config);
  if (!config->single_user) co_return;
  co_await prepare_default_tenancy(std::move(config), std::move(open));
}

StartupAdapter::StartupAdapter(std::shared_ptr<const RuntimeConfig> config,
                               std::optional<tenancies::TenancyCollection> tenancies)
    : config_(std::move(config)), tenancies_(std::move(tenancies)) {}

// Waits for the whole startup sequence, so the default tenancy has been through its steps, or one
// has failed and been logged, before init completes.
Awaitable<base::Result<void>> StartupAdapter::init() {
  OpenDefaultTenancy open;
  if (tenancies_) {
    open = open_from_collection(*tenancies_);
  } else {
    // Stands in when there is no collection. Its error shows up only if single-user mode calls it,
    // and then as the warning in prepare_default_tenancy.
    open = []() -> Awaitable<base::Result<std::shared_ptr<StartupTenancy>>> {
      co_return base::fail("this agent runs without tenancies");
    };
  }
  co_await run_startup(config_, std::move(open));
  co_return base::Result<void>{};
}

// Nothing is left to end here or in stop: init awaits all of its work and starts no task that
// outlives it.
Awaitable<base::Result<void>> StartupAdapter::shutdown() { co_return base::Result<void>{}; }

Awaitable<void> StartupAdapter::stop(base::async::Deadline) { co_return; }

}  // namespace manager::adapters::startup
