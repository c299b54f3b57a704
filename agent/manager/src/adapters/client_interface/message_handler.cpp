#include "manager/src/adapters/client_interface/message_handler.hpp"

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "ipc/message_text.hpp"
#include "manager/src/device_hostname.hpp"

namespace manager::adapters::client_interface {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::client_interface::message_handler";

// What the State takes from the tenancy's optional answers.
struct Extras {
  std::string mfa_mode;
  bool can_teleport = false;
  std::optional<std::string> company_name;
  bool external_user = false;
  std::optional<ipc::TrafficData> traffic;
};

base::async::Awaitable<Extras> ask_extras(tenancies::TenancyHandle tenancy) {
  Extras extras;
  if (auto user = co_await tenancies::tenancy_get_mg_user(tenancy); user && *user) {
    extras.mfa_mode = (*user)->mfa_mode.value_or(std::string());
    extras.can_teleport = (*user)->can_teleport;
  }
  if (auto session = co_await tenancies::tenancy_session_meta(tenancy)) {
    extras.company_name = std::move(session->company_name);
    extras.external_user = session->account_type == data_model::AccountType::Azure;
  }
  if (auto traffic = co_await tenancies::tenancy_traffic_data(tenancy); traffic && *traffic) {
    // The tunnel counts sent bytes first, the tray's record received first.
    extras.traffic = ipc::TrafficData{.rx = (*traffic)->rx, .tx = (*traffic)->tx};
  }
  co_return extras;
}

}  // namespace

base::async::Awaitable<base::Result<void, tenancies::TenancyClosed>> build_state_reply(
    std::shared_ptr<ClientContext> context) {
  const tenancies::TenancyHandle& tenancy = context->tenancy;
  Extras extras = co_await ask_extras(tenancy);
  auto connection = co_await tenancies::tenancy_connection_state(tenancy);
  if (!connection) co_return std::unexpected(connection.error());
  auto settings = co_await tenancies::tenancy_fetch_settings(tenancy);
  if (!settings) co_return std::unexpected(settings.error());

  ipc::State state;
  state.connection = std::move(*connection);
  state.branding.company_name = std::move(extras.company_name);
  state.settings = std::move(*settings);
  ipc::Identity& identity = state.identity;
  identity.logged_in = co_await tenancies::tenancy_is_logged_in(tenancy);
  identity.username = (co_await tenancies::tenancy_username(tenancy)).value_or(std::string());
  identity.external_user = extras.external_user;
  identity.mfa_mode = std::move(extras.mfa_mode);
  identity.can_teleport = extras.can_teleport;
  identity.uuid = context->uuid;
  identity.hostname = device_hostname();
  identity.portal_url = context->config->portal_host();
  identity.display_name = co_await tenancy.client().api_display_name();
  state.traffic = extras.traffic;

  MG_DEBUG("STATE {}", base::codec::diagnostic(state));
  ipc::pipe_send_unsolicited(context->connection, ipc::msg::State{std::move(state)});
  co_return base::Result<void, tenancies::TenancyClosed>{};
}

base::async::Awaitable<base::Result<void>> handle_client_message(std::shared_ptr<ClientContext> context,
                                                                 ipc::MessageWrapper request) {
  MG_DEBUG("Message {}", ipc::request_redacted(request.msg));
  if (std::holds_alternative<ipc::msg::RequestState>(request.msg)) {
    auto sent = co_await build_state_reply(context);
    if (!sent) co_return base::fail(std::string(sent.error().message()));
  } else if (std::holds_alternative<ipc::msg::FetchAzClientId>(request.msg)) {
    ipc::pipe_send_reply(context->connection, ipc::msg::AzClientId{context->config->azure_client_id}, request.id);
  } else {
    MG_WARN("Unhandled message {} from {}", base::codec::diagnostic(request.msg), context->user.display());
  }
  co_return base::Result<void>{};
}

}  // namespace manager::adapters::client_interface
