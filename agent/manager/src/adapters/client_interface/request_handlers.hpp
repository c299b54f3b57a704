#pragma once
// The handlers of the tray's requests that do more than a line or two, one
// per request kind, called by handle_client_message. Each answers the tray
// itself (or deliberately not) and handles its own failures.

#include <cstdint>
#include <memory>

#include "base/async/awaitable.hpp"
#include "ipc/message.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"

namespace manager::adapters::client_interface::requests {

// The log target every handler here writes under (each file's kLogTarget):
// they belong to the message handler module.
inline constexpr std::string_view kRequestsLogTarget = "manager::adapters::client_interface::message_handler";

base::async::Awaitable<void> query_user_type(std::shared_ptr<ClientContext> context, ipc::msg::QueryUserType request,
                                             std::uint32_t id);
base::async::Awaitable<void> login(std::shared_ptr<ClientContext> context, ipc::msg::Login request, std::uint32_t id);
base::async::Awaitable<void> verify_mfa(std::shared_ptr<ClientContext> context, ipc::msg::VerifyMfa request,
                                        std::uint32_t id);
base::async::Awaitable<void> os_login(std::shared_ptr<ClientContext> context, ipc::msg::OsLogin request,
                                      std::uint32_t id);
base::async::Awaitable<void> oauth_login(std::shared_ptr<ClientContext> context, ipc::msg::OAuthLogin request,
                                         std::uint32_t id);

base::async::Awaitable<void> connect(std::shared_ptr<ClientContext> context);
base::async::Awaitable<void> disconnect(std::shared_ptr<ClientContext> context);
base::async::Awaitable<void> identify(std::shared_ptr<ClientContext> context);
base::async::Awaitable<void> logout(std::shared_ptr<ClientContext> context);

base::async::Awaitable<void> peer_teleport(std::shared_ptr<ClientContext> context, ipc::msg::PeerTeleport request,
                                           std::uint32_t id);
base::async::Awaitable<void> query_teleport_targets(std::shared_ptr<ClientContext> context, std::uint32_t id);
// Logs a challenge that failed (WARN "Error fetching tp challenge ", within
// the budget of the tray's account) and gives the outcome back.
ipc::TeleportChallengeResult fetch_teleport_challenge(const ClientContext& context,
                                                      ipc::TeleportChallengeResult outcome);
base::async::Awaitable<void> request_teleport_challenge(std::shared_ptr<ClientContext> context, std::uint32_t id);

}  // namespace manager::adapters::client_interface::requests
