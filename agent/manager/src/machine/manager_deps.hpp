#pragma once
// The running agent put together: the manager's production dependencies and
// its adapters over the real machine. Above the manager, so that the manager
// itself keeps to its life cycle and links no implementation of the
// platform; tests give the manager dependencies of their own instead.

#include <memory>
#include <vector>

#include "base/async/clock.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/updates/updates.hpp"

namespace manager::machine {

// The production dependencies: the real platform stores and the adapters
// that exist, on the service's `clock`.
ManagerDeps default_manager_deps(base::async::Clock& clock);

// The adapters the context allows, in their fixed order: the session events
// and the tray interface when there are tenancies, the start-up work, then
// telemetry's.
std::vector<std::unique_ptr<adapters::Adapter>> default_adapters(adapters::AdapterContext& context);
// The same adapters with the self-update's installer pins given rather than
// the build's (tests pin signers of their own).
std::vector<std::unique_ptr<adapters::Adapter>> adapters_with_update_settings(adapters::AdapterContext& context,
                                                                              updates::UpdateSettings settings);

}  // namespace manager::machine
