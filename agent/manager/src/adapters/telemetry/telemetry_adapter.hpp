#pragma once
// The last of the manager's front ends: the agent's own measuring work. Built
// (before any adapter's `init`), it starts the probe task and the two tasks
// of traffic accounting, which run beside the tenancies until the agent
// stops; none of them waits for a tenancy to appear. `init` does nothing;
// `shutdown` asks telemetry for an upload, which the manager's stop of
// telemetry lets finish first; `stop` ends the three tasks.

#include <memory>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/adapters/telemetry/probe_task.hpp"
#include "manager/src/adapters/telemetry/traffic.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"

namespace manager::adapters::telemetry {

// What the adapter's tasks reach the rest of the agent through.
struct TelemetryAdapterParts {
  clients::telemetry::TelemetryHandle telemetry;
  std::shared_ptr<ProbeTenancies> tenancies;
  std::unique_ptr<TrafficFeed> traffic;
  ProbeTaskOptions probes;
  // False: no probe task (the probe settings' switch).
  bool probe_task = true;
};

class TelemetryAdapter final : public Adapter {
 public:
  TelemetryAdapter(clients::telemetry::TelemetryHandle telemetry, std::optional<ProbeTask> probes,
                   TrafficAccounting traffic)
      : telemetry_(std::move(telemetry)), probes_(std::move(probes)), traffic_(std::move(traffic)) {}

  base::async::Awaitable<base::Result<void>> init() override;
  base::async::Awaitable<base::Result<void>> shutdown() override;
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

 private:
  clients::telemetry::TelemetryHandle telemetry_;
  std::optional<ProbeTask> probes_;
  TrafficAccounting traffic_;
};

// Starts the tasks; cannot fail.
std::unique_ptr<TelemetryAdapter> spawn_telemetry_tasks(const base::async::Executor& executor,
                                                        base::async::Clock& clock, TelemetryAdapterParts parts);

}  // namespace manager::adapters::telemetry
