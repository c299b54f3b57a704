#pragma once
// The agent configuration handler as the server channel takes it, over an
// updater acting for the tenancies' first; the build's update settings.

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

}  // namespace manager::updates
