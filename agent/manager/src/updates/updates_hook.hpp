#pragma once
// The agent configuration handler as the server channel takes it, built on
// this machine's processes, the build's pinned installer signer and the
// tenancies.
//
//   deps.on_agent_configuration = updates::make_agent_configuration_hook(
//       executor, clock, context.tenancies, context.runtime_config);

#include <memory>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "manager/src/adapters/websocket/agent_configuration_hook.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/updates/updates.hpp"

namespace manager::updates {

// The first tenancy of the collection, as the handler acts for it.
FirstTenancy first_tenancy_of(tenancies::TenancyCollection collection);

// The handler over an updater (which it keeps alive).
adapters::websocket::AgentConfigurationHook agent_configuration_hook(std::shared_ptr<Updater> updater);

// The updater of this build on this machine: `build_update_settings`, the
// signature verifier over the pinned anchors, /proc and pidfd termination.
std::shared_ptr<Updater> make_updater(base::async::Executor executor, base::async::Clock& clock,
                                      tenancies::TenancyCollection collection,
                                      std::shared_ptr<const RuntimeConfig> runtime_config,
                                      UpdateSettings settings = build_update_settings());

adapters::websocket::AgentConfigurationHook make_agent_configuration_hook(
    base::async::Executor executor, base::async::Clock& clock, tenancies::TenancyCollection collection,
    std::shared_ptr<const RuntimeConfig> runtime_config);

}  // namespace manager::updates
