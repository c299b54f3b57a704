/*
 * Checks that age ends only `fresh`, while forgetting, or keeping none, empties `last` too.
 * Instants are passed in by hand, so no case waits for real time.
 */
#include "manager/src/wireguard/traffic_sample.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(TrafficSample, ASampleStandsForAFreshReadForTwoPeriodsAndIsKeptUntilForgotten) {
  const base::async::Clock::Instant read_at{10s};
  const data_model::TrafficData counters{.tx = 5, .rx = 9};
  struct Case {
    const char* name;
    base::async::Clock::Duration since;
    bool forgotten;
    bool fresh;
  };
  // Read at 10 s, the second case asks at 11.999 s and the third at exactly 12 s, which pins the
  // limit as exclusive.
  const std::vector<Case> cases = {
      {"just read", 0s, false, true},
      {"a moment before two periods", 2 * kTrafficPeriod - 1ms, false, true},
      {"two periods on", 2 * kTrafficPeriod, false, false},
      {"long after", 60s, false, false},
      {"forgotten", 0s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficSample sample;
    sample.keep(counters, read_at);
    if (c.forgotten) sample.forget();
    EXPECT_EQ(sample.fresh(read_at + c.since), c.fresh ? std::optional(counters) : std::nullopt);
    EXPECT_EQ(sample.last(), c.forgotten ? std::nullopt : std::optional(counters));
  }
  // Counters that could not be read leave none behind.
  TrafficSample sample;
  sample.keep(counters, read_at);
  // `last` ignores age, so it can be empty here only because this second `keep` replaced the
  // counters of the first.
  sample.keep(std::nullopt, read_at + 1s);
  EXPECT_EQ(sample.last(), std::nullopt);
}

}  // namespace
}  // namespace manager::wireguard
