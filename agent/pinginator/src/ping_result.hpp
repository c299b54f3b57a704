#pragma once
// The outcome of one ICMP echo series against one address.

#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/describe/class.hpp>

namespace pinginator {

struct PingResult {
  boost::asio::ip::address target;
  // Mean round-trip time of the answered echoes, whole milliseconds.
  std::uint64_t avg_rtt = 0;
  // Mean variation between consecutive answered echoes, whole milliseconds.
  std::uint64_t jitter = 0;
  // Echo requests sent, answered or not.
  std::uint16_t samples = 0;
  // Echo requests answered in time.
  std::uint32_t successful = 0;

  friend bool operator==(const PingResult&, const PingResult&) = default;
};
BOOST_DESCRIBE_STRUCT(PingResult, (), (target, avg_rtt, jitter, samples, successful))

}  // namespace pinginator
