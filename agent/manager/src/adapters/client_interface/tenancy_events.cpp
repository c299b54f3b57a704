#include <variant>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"

namespace manager::adapters::client_interface {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::client_interface";

namespace event = tenancies::event;

// Sends the tray what `e` means for it; false when the tenancy has ended.
base::async::Awaitable<bool> forward(std::shared_ptr<ClientContext> context, tenancies::TenancyEvent e) {
  const ipc::PipeConnection& connection = context->connection;
  if (const auto* logged_out = std::get_if<event::LoggedOut>(&e)) {
    ipc::pipe_send_unsolicited(connection, ipc::msg::Logout{});
    if (!logged_out->lasting) {
      // The pipe has no notice of its own: a login step's error is what
      // the tray shows beside its sign-in.
      ipc::LoginResult notice;
      notice.error = std::string(kSignOutNotFinal);
      ipc::pipe_send_unsolicited(connection, ipc::msg::LoginResult{std::move(notice)});
    }
    // The logout changed what the tray shows (the names, the user record,
    // the branding) without any other event: every tray of the account is
    // shown the signed-out State, not only the one that asked.
    if (!co_await build_state_reply(context)) co_return false;
  } else if (auto* traffic = std::get_if<event::TrafficData>(&e)) {
    ipc::pipe_send_unsolicited(connection,
                               ipc::msg::TrafficData{ipc::TrafficData{.rx = traffic->data.rx, .tx = traffic->data.tx}});
  } else if (std::holds_alternative<event::ConnectionStateUpdate>(e)) {
    if (!co_await send_connection(context)) co_return false;
  } else if (std::holds_alternative<event::StateUpdate>(e) || std::holds_alternative<event::LoggedIn>(e)) {
    if (!co_await build_state_reply(context)) co_return false;
  } else if (auto* broadcast = std::get_if<event::BroadcastToClients>(&e)) {
    ipc::pipe_send_unsolicited(connection, std::move(broadcast->value));
  }
  co_return true;
}

}  // namespace

base::async::Awaitable<void> handle_tenancy_event(std::shared_ptr<ClientContext> context,
                                                  tenancies::TenancyHandle tenancy, std::uint32_t pid,
                                                  Subscribed subscribed) {
  using base::async::broadcast::RecvError;
  auto events = co_await tenancies::tenancy_subscribe(tenancy);
  if (!events) co_return;
  (void)std::move(subscribed).send(std::monostate{});
  while (true) {
    auto next = co_await events->recv();
    if (!next) {
      if (next.error().kind == RecvError::Kind::Closed) co_return;
      // The lost events may have changed anything the tray shows: a full
      // State brings it up to date, and forwarding goes on.
      // The events come of the commands the tenancy was sent: the line is
      // the account's whose trays sent most of them lately, which in
      // single-user mode may be another than the tray's.
      ipc::SharedTrayLogBudget cause = tenancy.requesters().busiest();
      if (ipc::within_log_budget(cause ? cause : context->log_budget, ipc::kNoVariableText)) {
        MG_WARN("Tray fell {} event(s) behind its tenancy; sending a fresh State", next.error().skipped);
      }
      if (!co_await build_state_reply(context)) co_return;
      continue;
    }
    MG_TRACE("Handling event {} {}", base::codec::diagnostic(*next), base::codec::diagnostic(context->connection.uid()),
             field("pid", pid));
    if (!co_await forward(context, std::move(*next))) co_return;
  }
}

}  // namespace manager::adapters::client_interface
