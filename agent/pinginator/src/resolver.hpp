#pragma once
// IPv4 look-ups at one given name server, with a resolver built for the one
// look-up and discarded afterwards: no system resolver, no cache, no search
// domains, no hosts file. A name that is an IPv4 literal is its own answer.
//
// Each try waits `per_try` on the injected clock for its answer; a try that
// gets none (or whose server refuses the datagram) is followed by the next.
// A negative answer (no such name, no A records) ends the look-up at once.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "base/net/resolver.hpp"

namespace pinginator {

// The resolver's own error: its status code and text.
using ResolveError = base::net::ResolveError;

struct ResolverOptions {
  // The one name server, asked over UDP.
  boost::asio::ip::udp::endpoint server;
  std::chrono::milliseconds per_try{5000};
  int tries = 2;
};

// The name's IPv4 addresses in the order of the answer.
base::async::Awaitable<base::Result<std::vector<boost::asio::ip::address_v4>, ResolveError>> resolve_ipv4(
    base::async::ClockRef clock, ResolverOptions options, std::string name);

}  // namespace pinginator
