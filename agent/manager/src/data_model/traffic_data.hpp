#pragma once
// A tunnel peer's cumulative byte counters as the tunnel reports them: sent
// first, then received. The tray pipe's record of the same name (ipc) keeps
// them the other way round; the two are never converted into each other by
// position.

#include <cstdint>

#include <boost/describe/class.hpp>

namespace manager::data_model {

struct TrafficData {
  std::uint64_t tx = 0;  // bytes sent to the peer
  std::uint64_t rx = 0;  // bytes received from it

  friend bool operator==(const TrafficData&, const TrafficData&) = default;
};
BOOST_DESCRIBE_STRUCT(TrafficData, (), (tx, rx))

}  // namespace manager::data_model
