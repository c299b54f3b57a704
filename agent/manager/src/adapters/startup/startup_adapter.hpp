#pragma once
// The fourth of the manager's adapters: the work that happens once per
// service start. Its `init` reports in the log which configuration
// overrides are in force and, in single-user mode, prepares the machine's one
// tenancy ("default"):
//   1. LogOut (reason User) when `log_out` asks for it;
//   2. the `login_as` login: the user look-up, the password and, when the
//      service asks for one, the configured one-time code;
//   3. Connect when `connect_immediately` holds and the stored settings do
//      not disconnect on quit, otherwise Disconnect;
//   4. ApplySettings with the stored settings, so the tenancy re-applies them.
// Every failure is logged and the later steps still run; `init` always
// succeeds, and `shutdown` and `stop` have nothing to undo.
//
// Credentials never reach a log line: errors and answers print their tokens
// as "redacted", and the password and code are never logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/secret/secret.hpp"
#include "ipc/records.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/clients/marrowgate/api_error.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::startup {

using clients::marrowgate::ApiError;
template <class T>
using ApiResult = clients::marrowgate::ApiResult<T>;

// What the start-up work does with the default tenancy; the real one goes
// through the tenancy's handle, tests put a recording fake in its place.
class StartupTenancy {
 public:
  virtual ~StartupTenancy() = default;
  // Waits for room in the tenancy's queue; a tenancy that has ended drops the
  // command (logged by the handle).
  virtual base::async::Awaitable<void> send(tenancies::TenancyCommand command) = 0;
  virtual base::async::Awaitable<ApiResult<data_model::LoginToken>> login_agent(std::string user_name) = 0;
  // On success the tenancy is told it is logged in.
  virtual base::async::Awaitable<ApiResult<data_model::AuthResponse>> login_password(base::Secret token,
                                                                                    base::Secret password) = 0;
  // On success the tenancy is told it is logged in.
  virtual base::async::Awaitable<ApiResult<data_model::AccessToken>> verify_mfa(base::Secret token,
                                                                                base::Secret code) = 0;
  virtual base::async::Awaitable<tenancies::RequestResult<ipc::Settings>> fetch_settings() = 0;
};

// Finds or creates the default tenancy; an error when it cannot be built.
using OpenDefaultTenancy = std::function<base::async::Awaitable<base::Result<std::shared_ptr<StartupTenancy>>>()>;

// The default tenancy of `collection`, reached through its handle.
OpenDefaultTenancy open_from_collection(tenancies::TenancyCollection collection);

// The INFO lines of the overrides in force, in a fixed order.
void log_overrides(const RuntimeConfig& config);

// The whole start-up work: the override report, then, in single-user mode,
// the default tenancy's steps. Never fails.
base::async::Awaitable<void> run_startup(std::shared_ptr<const RuntimeConfig> config, OpenDefaultTenancy open);

class StartupAdapter final : public Adapter {
 public:
  // Without tenancies (an agent built without them) only the report runs.
  StartupAdapter(std::shared_ptr<const RuntimeConfig> config, std::optional<tenancies::TenancyCollection> tenancies);

  base::async::Awaitable<base::Result<void>> init() override;
  base::async::Awaitable<base::Result<void>> shutdown() override;
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

 private:
  std::shared_ptr<const RuntimeConfig> config_;
  std::optional<tenancies::TenancyCollection> tenancies_;
};

}  // namespace manager::adapters::startup
