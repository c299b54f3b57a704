#pragma once
// The ICMP ping series: `count` echo requests to one address, one after
// another without a pause, each waiting up to 5 s for its reply, summed up as
// a `PingResult`. An unanswered or failed echo counts in `samples` only; the
// series fails only when no echo client can be opened (`Io`).
//
// IPv6 targets are pinged with ICMPv6.

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "pinginator/src/error.hpp"
#include "pinginator/src/icmp.hpp"
#include "pinginator/src/ping_result.hpp"

namespace pinginator {

inline constexpr std::chrono::seconds kEchoReplyTimeout{5};
inline constexpr std::size_t kEchoPayloadSize = 32;

// Every member is required and must outlive the series.
struct PingOptions {
  base::async::Clock& clock;
  // `open_icmp_echo_client` for the operating system's ICMP sockets.
  EchoClientOpener open_client;
  // The series' identifier is drawn from it.
  base::codec::RandomSource& random;
};

base::async::Awaitable<base::Result<PingResult, PingError>> icmp_ping_series(boost::asio::ip::address target,
                                                                              std::uint16_t count,
                                                                              PingOptions options);

}  // namespace pinginator
