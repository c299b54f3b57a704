#pragma once
// The computer's IP forwarding table, both families.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

struct RouteRow {
  boost::asio::ip::address destination;
  std::uint8_t prefix = 0;
  // The next hop; the unspecified address for a route on the link.
  std::optional<boost::asio::ip::address> gateway;
  std::optional<std::uint32_t> ifindex;
  // The route's own metric, without the interface's.
  std::optional<std::uint32_t> metric;
  std::optional<std::uint64_t> luid;

  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;

  // Every row, in the system's order. Blocks.
  virtual base::Result<std::vector<RouteRow>, OsError> dump() const = 0;
};

}  // namespace manager::platform
