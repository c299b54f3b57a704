#pragma once
// Traffic accounting: the tunnels' cumulative byte counters turned into
// traffic per peer and per three-minute period.
//
//   collector  hears every peer's counters (the tenancies' TrafficData
//              events) and adds up their growth in the traffic map
//   reporter   at every UTC minute divisible by 3 sends one Traffic event
//              per peer with traffic, and starts the sums again
//
// Growth is counted per direction: a counter that grew adds its growth, one
// that fell (a re-created tunnel) or stood still adds nothing, and the new
// counters become the baseline either way. A report whose wake-up is 2 s or
// more off its planned instant (the machine slept, the clock was set) is
// skipped; its sums go into the next one.
//
// The component (base/async/component.hpp): `TrafficAccounting` is the
// owner of both tasks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/data_model/traffic_data.hpp"

namespace manager::adapters::telemetry {

using data_model::TrafficData;

inline constexpr std::chrono::minutes kTrafficPeriod{3};
// A wake-up this far from its planned instant skips the report.
inline constexpr std::chrono::seconds kClockJump{2};

struct TrafficEntry {
  // The counters of the peer's last event.
  std::optional<TrafficData> last;
  // Growth since the last report; additions wrap around at 2^64.
  TrafficData sum;

  friend bool operator==(const TrafficEntry&, const TrafficEntry&) = default;
};

using TrafficTable = std::unordered_map<std::uint64_t, TrafficEntry>;
using TrafficMap = base::async::Mutex<TrafficTable>;

std::shared_ptr<TrafficMap> new_traffic_map();

// One event of `peer`'s counters.
void count_traffic(TrafficTable& table, std::uint64_t peer, const TrafficData& counters);

// One report: drops the peers without traffic, hands every other peer's
// sums to `report`, and clears the sums (keeping the baselines).
void report_traffic(TrafficTable& table, const std::function<void(std::uint64_t peer, const TrafficData& sum)>& report);

// From `now` to the next UTC instant, strictly later, whose minute is a
// multiple of 3 and whose seconds are 0.
base::async::Clock::Duration delay_to_next_report(base::async::Clock::WallTime now);

// A peer's counters, as a tenancy publishes them.
struct PeerTraffic {
  TrafficData data;
  std::uint64_t peer = 0;
};

// What the collector hears: a peer's counters, or nothing for any other
// event; "lagged by N" when events were lost, "channel closed" at the end.
class TrafficFeed {
 public:
  virtual ~TrafficFeed() = default;
  virtual base::async::Awaitable<base::Result<std::optional<PeerTraffic>, base::async::broadcast::RecvError>> recv() = 0;
};

// A feed over a broadcast of events, `traffic_of` picking the counters out.
template <class Event>
class BroadcastTrafficFeed final : public TrafficFeed {
 public:
  using Extract = std::function<std::optional<PeerTraffic>(const Event&)>;
  BroadcastTrafficFeed(base::async::broadcast::Receiver<Event> events, Extract traffic_of)
      : events_(std::move(events)), traffic_of_(std::move(traffic_of)) {}

  base::async::Awaitable<base::Result<std::optional<PeerTraffic>, base::async::broadcast::RecvError>> recv() override {
    auto event = co_await events_.recv();
    if (!event) co_return std::unexpected(event.error());
    co_return traffic_of_(*event);
  }

 private:
  base::async::broadcast::Receiver<Event> events_;
  Extract traffic_of_;
};

// Returns when the feed closes.
base::async::Awaitable<void> traffic_collector(std::unique_ptr<TrafficFeed> feed, std::shared_ptr<TrafficMap> map);

// Never returns; ends only by abort.
base::async::Awaitable<void> traffic_reporter(clients::telemetry::TelemetryHandle telemetry,
                                              std::shared_ptr<TrafficMap> map, base::async::ClockRef clock);

// The owner of the collector and the reporter.
class TrafficAccounting {
 public:
  explicit TrafficAccounting(base::async::ComponentTasks tasks) : tasks_(std::move(tasks)) {}
  // Aborts both tasks (nothing in the system to undo).
  base::async::Awaitable<void> stop(base::async::Deadline deadline);
  std::size_t running() const { return tasks_.running(); }

 private:
  base::async::ComponentTasks tasks_;
};

TrafficAccounting spawn_traffic_accounting(const base::async::Executor& executor, base::async::Clock& clock,
                                           clients::telemetry::TelemetryHandle telemetry,
                                           std::unique_ptr<TrafficFeed> feed);

}  // namespace manager::adapters::telemetry
