#pragma once
// The manager's front ends. Each is initialised once at start and shut down
// once at stop, in the same fixed order; a failure of either is logged by
// the manager and the next adapter goes on.

#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/runtime_config.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::adapters {

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::async::Awaitable<base::Result<void>> init() = 0;
  virtual base::async::Awaitable<base::Result<void>> shutdown() = 0;
};

// What the manager builds its adapters from; built once, kept until exit.
struct AdapterContext {
  std::string uuid;
  storage::Storage storage;
  std::shared_ptr<const RuntimeConfig> config;
  // A copy of the manager's handle: it reports, it does not own the task.
  clients::telemetry::TelemetryHandle telemetry;
};

}  // namespace manager::adapters
