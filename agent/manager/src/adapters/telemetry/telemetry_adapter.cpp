#include "manager/src/adapters/telemetry/telemetry_adapter.hpp"

namespace manager::adapters::telemetry {

base::async::Awaitable<base::Result<void>> TelemetryAdapter::init() { co_return base::Result<void>{}; }

base::async::Awaitable<base::Result<void>> TelemetryAdapter::shutdown() {
  // Queued ahead of telemetry's own stop, so what it holds is uploaded
  // first; a full or closed queue drops it with telemetry's warning.
  clients::telemetry::request_flush(telemetry_);
  co_return base::Result<void>{};
}

base::async::Awaitable<void> TelemetryAdapter::stop(base::async::Deadline deadline) {
  if (probes_) co_await probes_->stop(deadline);
  co_await traffic_.stop(deadline);
}

std::unique_ptr<TelemetryAdapter> spawn_telemetry_tasks(const base::async::Executor& executor,
                                                        base::async::Clock& clock, TelemetryAdapterParts parts) {
  std::optional<ProbeTask> probes;
  if (parts.probe_task) {
    probes.emplace(spawn_probe_task(executor, clock, parts.telemetry, std::move(parts.tenancies),
                                    std::move(parts.probes)));
  }
  TrafficAccounting traffic = spawn_traffic_accounting(executor, clock, parts.telemetry, std::move(parts.traffic));
  return std::make_unique<TelemetryAdapter>(std::move(parts.telemetry), std::move(probes), std::move(traffic));
}

}  // namespace manager::adapters::telemetry
