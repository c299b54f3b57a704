#pragma once
// The peer's counters the traffic task read last, and when, so that a
// tray's State needs no exchange with the driver of its own. Thread-safe.

#include <chrono>
#include <mutex>
#include <optional>

#include "base/async/clock.hpp"
#include "manager/src/data_model/traffic_data.hpp"

namespace manager::wireguard {

// How often the traffic task reads the counters.
inline constexpr std::chrono::seconds kTrafficPeriod{1};

class TrafficSample {
 public:
  using Instant = base::async::Clock::Instant;

  // The counters read at `taken`; none (unreadable) forgets those kept.
  void keep(std::optional<data_model::TrafficData> data, Instant taken);
  void forget();
  // The counters kept when read within the last two traffic periods before
  // `now` (as good as a fresh read); none otherwise.
  std::optional<data_model::TrafficData> fresh(Instant now) const;
  // The counters kept, however old.
  std::optional<data_model::TrafficData> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<data_model::TrafficData> data_;
  Instant taken_{};
};

}  // namespace manager::wireguard
