#pragma once
// What the telemetry adapter's tasks see of the tenancies: the probe task's
// searches and the traffic counters of the collection-wide events. Without
// tenancies there is nobody to ask and nothing to hear: the searches find
// nothing and the feed is closed at once.

#include <memory>
#include <optional>

#include "manager/src/adapters/adapter.hpp"
#include "manager/src/adapters/telemetry/probe_task.hpp"
#include "manager/src/adapters/telemetry/telemetry_adapter.hpp"
#include "manager/src/adapters/telemetry/traffic.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"

namespace manager::adapters::telemetry {

std::shared_ptr<ProbeTenancies> probe_tenancies(std::optional<tenancies::TenancyCollection> collection);

// Subscribes now: the counters published from here on.
std::unique_ptr<TrafficFeed> traffic_feed(const std::optional<tenancies::TenancyCollection>& collection);

// The adapter of the running agent: the context's telemetry and tenancies,
// the configuration's probe switch, the context's clock; `probes` serve the
// probe task when the switch is on.
std::unique_ptr<TelemetryAdapter> spawn_telemetry_tasks(const AdapterContext& context, ProbeTaskOptions probes);

}  // namespace manager::adapters::telemetry
