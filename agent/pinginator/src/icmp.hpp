#pragma once
// ICMP echo: one request out, its reply back. The echo client sends to one
// target address (IPv4 with ICMP, IPv6 with ICMPv6) and waits for the reply
// that carries the request's identifier and sequence number, so that other
// ICMP traffic of the machine never counts as an answer.
//
// The real client opens a datagram ICMP socket where the system allows it
// (net.ipv4.ping_group_range) and a raw one otherwise (root). On a datagram
// socket the kernel picks the identifier and hands the socket only its own
// replies; on a raw one the identifier asked for is used and checked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"

namespace pinginator {

struct EchoReply {
  boost::asio::ip::address source;
  // Known where the socket delivers the IP header (raw IPv4).
  std::optional<std::uint8_t> ttl;
  // Bytes of the ICMP message: header and payload.
  std::size_t size = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  // From the sending of the request to the arrival of the reply.
  base::async::Clock::Duration rtt{};

  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const EchoReply& r) {
    w.record("EchoReply")
        .field("source", r.source)
        .field("ttl", r.ttl)
        .field("size", r.size)
        .field("identifier", r.identifier)
        .field("sequence", r.sequence)
        .finish();
  }
};

class EchoClient {
 public:
  virtual ~EchoClient() = default;
  // Sends one echo request to the client's target and waits at most `wait`
  // for its reply. Fails when sending fails or no reply came in time ("Request
  // timeout for icmp_seq N").
  virtual base::async::Awaitable<base::Result<EchoReply>> echo(std::uint16_t identifier, std::uint16_t sequence,
                                                               std::span<const std::uint8_t> payload,
                                                               base::async::Clock::Duration wait) = 0;
};

// Opens an echo client towards `target` on the calling coroutine's executor;
// fails with the operating system's error when no ICMP socket can be opened.
using EchoClientOpener = std::function<base::Result<std::unique_ptr<EchoClient>>(
    const base::async::Executor& executor, base::async::Clock& clock, const boost::asio::ip::address& target)>;

// The operating system's ICMP sockets.
base::Result<std::unique_ptr<EchoClient>> open_icmp_echo_client(const base::async::Executor& executor,
                                                                base::async::Clock& clock,
                                                                const boost::asio::ip::address& target);

enum class IcmpSocketKind { Datagram, Raw };

// One ICMP socket of the kind asked for (non-blocking, close-on-exec), for
// `target`'s family; the file descriptor belongs to the caller.
base::Result<int> open_icmp_socket(const boost::asio::ip::address& target, IcmpSocketKind kind);

// An echo client over a socket opened by `open_icmp_socket`, which it owns.
std::unique_ptr<EchoClient> make_icmp_echo_client(const base::async::Executor& executor, base::async::Clock& clock,
                                                  const boost::asio::ip::address& target, int fd,
                                                  IcmpSocketKind kind);

// The reply to the echo request `identifier`/`sequence` sent to `target`, if
// `packet` (as a socket of `kind` delivered it, from `source`) is that reply.
std::optional<EchoReply> match_echo_reply(std::span<const std::uint8_t> packet, const boost::asio::ip::address& source,
                                          const boost::asio::ip::address& target, IcmpSocketKind kind,
                                          std::uint16_t identifier, std::uint16_t sequence);

}  // namespace pinginator
