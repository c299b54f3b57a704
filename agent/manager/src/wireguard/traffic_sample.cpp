/*
 * One mutex covers the counters and their time together, so `fresh` never judges new counters by
 * an old time.
 */
#include "manager/src/wireguard/traffic_sample.hpp"

namespace manager::wireguard {

void TrafficSample::keep(std::optional<data_model::TrafficData> data, Instant taken) {
  const std::lock_guard lock(mutex_);
  data_ = data;
  taken_ = taken;
}

void TrafficSample::forget() { keep(std::nullopt, {}); }

std::optional<data_model::TrafficData> TrafficSample::fresh(Instant now) const {
  const std::lock_guard lock(mutex_);
  // Strictly less: with a one-second period, a reading 1.999 s old is returned, one exactly 2 s
  // old is not.
  if (data_ && now - taken_ < 2 * kTrafficPeriod) return data_;
  return std::nullopt;
}

std::optional<data_model::TrafficData> TrafficSample::last() const {
  const std::lock_guard lock(mutex_);
  return data_;
}

}  // namespace manager::wireguard
