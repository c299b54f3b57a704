#pragma once
// The manager's front ends. Each is initialised once at start and shut down
// once at stop, in the same fixed order; a failure of either is logged by
// the manager and the next adapter goes on. After every adapter's shutdown,
// the manager stops each adapter's components (`stop`), in the same order.

#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/component.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/storage/storage.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"

namespace manager::adapters {

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::async::Awaitable<base::Result<void>> init() = 0;
  virtual base::async::Awaitable<base::Result<void>> shutdown() = 0;
  // The adapter's owner stop (base/async/component.hpp): ends the
  // adapter's own tasks and stops the components it owns (their `stop`),
  // undoing what they changed in the system. It keeps to `deadline` on the
  // manager's clock, but for the abort grace of tasks it had to abort; the
  // manager gives up on a stop that overruns that. A second call returns at
  // once. The process exits right after the manager's stop without running
  // destructors: this is the adapter's only teardown.
  virtual base::async::Awaitable<void> stop(base::async::Deadline deadline) = 0;
};

// What the manager builds its adapters from; built once, kept until exit.
struct AdapterContext {
  std::string uuid;
  storage::Storage storage;
  std::shared_ptr<const RuntimeConfig> config;
  // A copy of the telemetry handle; the manager owns the component.
  clients::telemetry::TelemetryHandle telemetry;
  // Every user's tenancy; none while the agent runs without tenancies.
  std::optional<tenancies::TenancyCollection> tenancies;
  // The clock of the components; outlives the runtime.
  base::async::Clock& clock;
  // Where adapters that start work as they are built run it.
  base::async::Executor executor = {};
  // Measures the device against a posture policy with the tenancies' own
  // sources (built while the database opened); empty where the tenancies
  // have none, or there are no tenancies: an empty posture.
  tenancies::PostureCollector collect_posture = {};
};

}  // namespace manager::adapters
