#pragma once
// The handlers of the tenancy's commands (tenancy_command.hpp), one
// overload per command (internal to the tenancy). tenancy.cpp holds the
// handlers of the loop itself (intent, queries, the tunnel, routing
// policies); tenancy_flows.cpp the flows (tunnel events and configuration
// answers, policies and settings, login and logout).

#include "base/async/awaitable.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"

namespace manager::tenancies::detail {

using base::async::Awaitable;

Awaitable<void> handle(Tenancy& tenancy, cmd::Connect command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Disconnect command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Reconnect command);
Awaitable<void> handle(Tenancy& tenancy, cmd::LoggedIn command);
Awaitable<void> handle(Tenancy& tenancy, cmd::LogOut command);
Awaitable<void> handle(Tenancy& tenancy, cmd::MgUser command);
Awaitable<void> handle(Tenancy& tenancy, cmd::GetMgUser command);
Awaitable<void> handle(Tenancy& tenancy, cmd::TrafficData command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Unteleport command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Pause command);
Awaitable<void> handle(Tenancy& tenancy, cmd::SessionMeta command);
Awaitable<void> handle(Tenancy& tenancy, cmd::DevicePosturePolicy command);
Awaitable<void> handle(Tenancy& tenancy, cmd::FetchDevicePosturePolicy command);
Awaitable<void> handle(Tenancy& tenancy, cmd::FetchSettings command);
Awaitable<void> handle(Tenancy& tenancy, cmd::AgentControlPolicy command);
Awaitable<void> handle(Tenancy& tenancy, cmd::ApplySettings command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Diagnostics command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Metadata command);
Awaitable<void> handle(Tenancy& tenancy, cmd::ConnectionState command);
Awaitable<void> handle(Tenancy& tenancy, cmd::TunnelEvent command);
Awaitable<void> handle(Tenancy& tenancy, cmd::ConfigResponse command);
Awaitable<void> handle(Tenancy& tenancy, cmd::EventSub command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Pubkey command);
Awaitable<void> handle(Tenancy& tenancy, cmd::SyncUserData command);
Awaitable<void> handle(Tenancy& tenancy, cmd::ConfigChanged command);
Awaitable<void> handle(Tenancy& tenancy, cmd::ConfigRemoved command);
Awaitable<void> handle(Tenancy& tenancy, cmd::MatchesUser command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Endpoint command);
Awaitable<void> handle(Tenancy& tenancy, cmd::PrivateProbe command);
Awaitable<void> handle(Tenancy& tenancy, cmd::BroadcastToClients command);
Awaitable<void> handle(Tenancy& tenancy, cmd::PeerId command);
Awaitable<void> handle(Tenancy& tenancy, cmd::Shutdown command);
Awaitable<void> handle(Tenancy& tenancy, cmd::SetTunnelEnabled command);
Awaitable<void> handle(Tenancy& tenancy, cmd::InvalidatePBRs command);
Awaitable<void> handle(Tenancy& tenancy, cmd::SetPBRs command);
Awaitable<void> handle(Tenancy& tenancy, cmd::State command);
Awaitable<void> handle(Tenancy& tenancy, cmd::CompanyName command);
Awaitable<void> handle(Tenancy& tenancy, cmd::PauseElapsed command);

// Starts `work` among the tenancy's helpers: it reports back by command and
// ends with the tenancy at the latest. An escaped exception is reported with
// `name`.
void spawn_helper(Tenancy& tenancy, std::string name, Awaitable<void> work);

}  // namespace manager::tenancies::detail
