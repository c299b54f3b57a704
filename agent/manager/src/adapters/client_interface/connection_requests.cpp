// The tray's connect, disconnect, hello and logout buttons: commands to the
// account's tenancy, then the tenancy's state after them. None waits for
// the tunnel; its progress reaches the tray as the tenancy's events.

#include <ctime>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"
#include "manager/src/adapters/client_interface/request_handlers.hpp"

namespace manager::adapters::client_interface {

std::optional<ipc::LocalDateTime> pause_deadline(std::chrono::system_clock::time_point now) {
  const auto until = now + kPauseLength;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(until);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(until - seconds).count();
  return ipc::LocalDateTime::from_parts(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                        static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                                        static_cast<unsigned>(local.tm_min),
                                        // A leap second in the local calendar counts as the next minute's first.
                                        static_cast<unsigned>(std::min(local.tm_sec, 59)),
                                        static_cast<std::uint32_t>(nanos));
}

namespace requests {
namespace {

constexpr std::string_view kLogTarget = kRequestsLogTarget;

using base::async::Awaitable;
namespace cmd = tenancies::cmd;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the request's handler, which holds the context
Awaitable<void> send(const ClientContext& context, tenancies::TenancyCommand command) {
  co_await send_to_tenancy(context, std::move(command));
}

// What Disconnect becomes under the control policy; none when it is refused.
std::optional<tenancies::TenancyCommand> disconnect_command(const ClientContext& context,
                                                            const ipc::Settings& settings) {
  if (!settings.policy) return cmd::Disconnect{};
  const data_model::DisconnectPolicy policy = settings.policy->allow_disconnect;
  MG_DEBUG("disconnect policy: {}", base::codec::diagnostic(policy));
  switch (policy) {
    case data_model::DisconnectPolicy::Unrestricted:
      return cmd::Disconnect{};
    case data_model::DisconnectPolicy::Never:
      if (context.may_log(0)) MG_WARN("Denied client's request for disconnect", field("user", context.user.display()));
      return std::nullopt;
    case data_model::DisconnectPolicy::Pause:
    case data_model::DisconnectPolicy::Unknown:
      break;
  }
  auto until = pause_deadline(context.tenancy.client().clock().wall_now());
  if (!until) {
    if (context.may_log(0)) {
      MG_WARN("Denied client's request for disconnect: the local time is unknown", field("user", context.user.display()));
    }
    return std::nullopt;
  }
  return cmd::Pause{*until};
}

}  // namespace

Awaitable<void> connect(std::shared_ptr<ClientContext> context) {
  if (context->may_log(0)) MG_INFO("Connect", field("user", context->user.display()));
  co_await send(*context, cmd::Connect{});
  co_await reply_connection(context);
}

Awaitable<void> disconnect(std::shared_ptr<ClientContext> context) {
  if (context->may_log(0)) MG_INFO("Disconnect", field("user", context->user.display()));
  auto settings = co_await tenancies::tenancy_fetch_settings(context->tenancy);
  if (!settings) co_return;
  if (auto command = disconnect_command(*context, *settings)) co_await send(*context, std::move(*command));
  co_await reply_connection(context);
}

Awaitable<void> identify(std::shared_ptr<ClientContext> context) {
  auto settings = co_await tenancies::tenancy_fetch_settings(context->tenancy);
  if (!settings) co_return;
  if (!settings->disconnect_on_quit) {
    MG_DEBUG("setting intent to connected because tray app connected and dc on quit is false",
             field("user", context->user.display()));
    co_await send(*context, cmd::Connect{});
  }
  co_await send(*context, cmd::SyncUserData{});
  (void)co_await build_state_reply(context);
}

Awaitable<void> logout(std::shared_ptr<ClientContext> context) {
  auto settings = co_await tenancies::tenancy_fetch_settings(context->tenancy);
  if (!settings) co_return;
  if (settings->policy && !settings->policy->allow_logout) {
    if (context->may_log(0)) MG_WARN("Denied client's request for logout", field("user", context->user.display()));
    co_return;
  }
  // Only the session signed in now: a sign-in that comes before the
  // tenancy gets to the logout is not ended by it.
  const std::uint64_t session = context->tenancy.client().session_generation();
  co_await send(*context, cmd::LogOut{tenancies::LogoutReason::User, session});
  (void)co_await build_state_reply(context);
}

}  // namespace requests
}  // namespace manager::adapters::client_interface
