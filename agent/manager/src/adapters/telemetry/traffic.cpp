/*
 * Two endless loops share one table behind an async mutex: the collector adds to it as events
 * arrive, the reporter empties its sums on the wall clock's schedule. Neither holds the lock while
 * it waits for an event or for the clock. The arithmetic sits in plain functions that do no
 * locking, so their caller must hold the lock.
 */
#include "manager/src/adapters/telemetry/traffic.hpp"

#include "base/async/timer.hpp"

namespace manager::adapters::telemetry {

std::shared_ptr<TrafficMap> new_traffic_map() { return std::make_shared<TrafficMap>(); }

// With rx readings 100, 150, 20, 50 the sum goes 0, 50, 50, 80: the fall to 20 adds nothing but
// becomes the baseline for the next 30.
void count_traffic(TrafficTable& table, std::uint64_t peer, const TrafficData& counters) {
  auto [entry, inserted] = table.try_emplace(peer);
  // The first event of a peer only sets its baseline.
  if (!inserted && entry->second.last) {
    const TrafficData& last = *entry->second.last;
    if (counters.rx > last.rx) entry->second.sum.rx += counters.rx - last.rx;
    if (counters.tx > last.tx) entry->second.sum.tx += counters.tx - last.tx;
  }
  entry->second.last = counters;
}

void report_traffic(TrafficTable& table,
                    const std::function<void(std::uint64_t peer, const TrafficData& sum)>& report) {
  // A dropped peer loses its baseline too, so its next event only sets a new one.
  std::erase_if(table, [](const auto& item) { return item.second.sum == TrafficData{}; });
  for (auto& [peer, entry] : table) {
    report(peer, entry.sum);
    entry.sum = {};
  }
}

// At 12:04:30 the period is 90 s old, so the delay is 90 s, to 12:06:00. At exactly 12:06:00 it is
// the full 180 s, never zero.
base::async::Clock::Duration delay_to_next_report(base::async::Clock::WallTime now) {
  // Hours and days hold whole periods, so the minute of the hour is a
  // multiple of 3 exactly when the time since the epoch is.
  const auto period = std::chrono::duration_cast<base::async::Clock::WallTime::duration>(kTrafficPeriod);
  auto into = now.time_since_epoch() % period;
  // Before the epoch the remainder is negative: -60 s becomes 120 s, which leaves 60 s to go.
  if (into < decltype(into)::zero()) into += period;
  return std::chrono::duration_cast<base::async::Clock::Duration>(period - into);
}

base::async::Awaitable<void> traffic_collector(std::unique_ptr<TrafficFeed> feed, std::shared_ptr<TrafficMap> map) {
  for (;;) {
    auto next = co_await feed->recv();
    if (!next) {
      if (next.error().kind == base::async::broadcast::RecvError::Kind::Closed) co_return;
      // Lost events count for nothing.
      continue;
    }
    if (!*next) continue;
    auto table = co_await map->lock();
    count_traffic(*table, (*next)->peer, (*next)->data);
  }
}

base::async::Awaitable<void> traffic_reporter(clients::telemetry::TelemetryHandle telemetry,
                                              std::shared_ptr<TrafficMap> map, base::async::ClockRef clock) {
  for (;;) {
    const auto now = clock->wall_now();
    const auto delay = delay_to_next_report(now);
    const auto planned = now + std::chrono::duration_cast<base::async::Clock::WallTime::duration>(delay);
    co_await base::async::sleep(clock, delay);
    const auto woke = clock->wall_now();
    // Checked both ways because the clock may be set back as well as forward. The table stays
    // untouched and the next delay is computed from the new time.
    if (woke - planned >= kClockJump || planned - woke >= kClockJump) continue;
    // Held through the report, so no growth falls between sending the sums
    // and clearing them; sending never waits.
    auto table = co_await map->lock();
    report_traffic(*table, [&telemetry](std::uint64_t peer, const TrafficData& sum) {
      clients::telemetry::telemetry_traffic(telemetry, sum.tx, sum.rx, peer);
    });
  }
}

// The deadline is unused, as the tasks are aborted and not asked to finish; sums not yet reported
// are never sent.
base::async::Awaitable<void> TrafficAccounting::stop(base::async::Deadline) { co_await tasks_.abort(); }

TrafficAccounting spawn_traffic_accounting(const base::async::Executor& executor, base::async::Clock& clock,
                                           clients::telemetry::TelemetryHandle telemetry,
                                           std::unique_ptr<TrafficFeed> feed) {
  auto map = new_traffic_map();
  base::async::ComponentTasks tasks(executor, clock, "traffic accounting");
  tasks.spawn("traffic_reporter", traffic_reporter(std::move(telemetry), map, clock));
  tasks.spawn("traffic_collector", traffic_collector(std::move(feed), map));
  return TrafficAccounting(std::move(tasks));
}

}  // namespace manager::adapters::telemetry
