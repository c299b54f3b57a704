/*
 * Pings an IPv4 or IPv6 address with ICMP echo requests and measures the round trip.
 * open_icmp_echo_client picks a socket kind and hands the descriptor to an IcmpEchoClient, whose
 * echo builds a request, sends it and awaits receive under a time limit. receive has each incoming
 * packet checked by match_echo_reply, which skips whatever does not answer this request. The
 * socket kind has to travel with the descriptor, because it decides where the ICMP header starts
 * and whether the identifier is compared.
 */
#include "pinginator/src/icmp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/timer.hpp"
#include "pinginator/src/os_error.hpp"

namespace pinginator {
namespace {

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::size_t kHeaderSize = 8;

// Ones' complement sum of big-endian 16-bit words, with an odd last byte taken as the high half of
// a word. The checksum field itself must be 0 while this runs. For the bytes 08 00 00 00 00 01 00
// 02 the sum is 0x0803 and the result 0xf7fc.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (data.size() % 2 != 0) sum += static_cast<std::uint32_t>(data.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The target as a socket address, with its scope for link-local IPv6.
socklen_t to_sockaddr(const boost::asio::ip::address& target, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (target.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    const auto bytes = target.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  const auto v6 = target.to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  in6->sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

// The IPv6 scope is left out, which is why same_address compares only the address bytes. An
// unknown family gives nothing.
std::optional<boost::asio::ip::address> from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(&in)->sin_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (in.ss_family == AF_INET6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&in)->sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// Scopes aside, the same address.
bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  // Checked first because to_v4 and to_v6 throw when the address is of the other family.
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

// Takes over fd: socket_ closes it on destruction. The clock is held by reference and has to
// outlive the client.
class IcmpEchoClient final : public EchoClient {
 public:
  IcmpEchoClient(const base::async::Executor& executor, base::async::Clock& clock,
                 const boost::asio::ip::address& target, int fd, IcmpSocketKind kind)
      : clock_(clock), target_(target), kind_(kind), socket_(executor, fd) {}

  base::async::Awaitable<base::Result<EchoReply>> echo(std::uint16_t identifier, std::uint16_t sequence,
                                                       std::span<const std::uint8_t> payload,
                                                       base::async::Clock::Duration wait) override {
    // The zero fill leaves the code at 0 and the checksum at 0, as internet_checksum needs.
    // Identifier and sequence go in high byte first, so 258 becomes 1, 2.
    std::vector<std::uint8_t> packet(kHeaderSize + payload.size(), 0);
    packet[0] = target_.is_v4() ? kEchoRequestV4 : kEchoRequestV6;
    packet[4] = static_cast<std::uint8_t>(identifier >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence);
    std::memcpy(packet.data() + kHeaderSize, payload.data(), payload.size());
    // The kernel fills in the ICMPv6 checksum (it covers a pseudo header).
    if (target_.is_v4()) {
      const std::uint16_t checksum = internet_checksum(packet);
      packet[2] = static_cast<std::uint8_t>(checksum >> 8);
      packet[3] = static_cast<std::uint8_t>(checksum);
    }

    sockaddr_storage to{};
    const socklen_t to_size = to_sockaddr(target_, to);
    // Read before sending, so that the time spent in sendto cannot make the round trip come out
    // too short.
    const base::async::Clock::Instant sent_at = clock_.now();
    if (::sendto(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), to_size) < 0) {
      co_return std::unexpected(os_error(errno));
    }
    // Two layers of result: an empty outer one means the wait ran out, while the inner one carries
    // a socket error or the reply.
    auto received = co_await base::async::timeout(clock_, wait, receive(identifier, sequence, sent_at));
    if (!received) co_return base::fail("Request timeout for icmp_seq " + std::to_string(sequence));
    co_return std::move(*received);
  }

 private:
  base::async::Awaitable<base::Result<EchoReply>> receive(std::uint16_t identifier, std::uint16_t sequence,
                                                          base::async::Clock::Instant sent_at) {
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
      co_await socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
      // One wake-up may cover several queued packets, so they are read until the queue is empty or
      // a match is found.
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
          // Nothing left to read, or a signal interrupted the call: go back to waiting instead of
          // failing the ping.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          co_return std::unexpected(os_error(errno));
        }
        if (auto reply = match(std::span(buffer.data(), static_cast<std::size_t>(n)), from, identifier, sequence)) {
          reply->rtt = clock_.now() - sent_at;
          co_return *reply;
        }
      }
    }
  }

  std::optional<EchoReply> match(std::span<const std::uint8_t> packet, const sockaddr_storage& from,
                                 std::uint16_t identifier, std::uint16_t sequence) const {
    const auto source = from_sockaddr(from);
    if (!source) return std::nullopt;
    return match_echo_reply(packet, *source, target_, kind_, identifier, sequence);
  }

  base::async::Clock& clock_;
  boost::asio::ip::address target_;
  IcmpSocketKind kind_;
  boost::asio::posix::stream_descriptor socket_;
};

}  // namespace

// Gives nothing for a packet that is not the awaited reply, so the caller can go on reading. A raw
// socket sees other ICMP traffic of the host too, hence the checks of address, type, identifier
// and sequence.
std::optional<EchoReply> match_echo_reply(std::span<const std::uint8_t> packet, const boost::asio::ip::address& source,
                                          const boost::asio::ip::address& target, IcmpSocketKind kind,
                                          std::uint16_t identifier, std::uint16_t sequence) {
  if (!same_address(source, target)) return std::nullopt;
  EchoReply reply;
  reply.source = source;
  // A raw IPv4 socket hands over the IP header as well.
  if (target.is_v4() && kind == IcmpSocketKind::Raw) {
    if (packet.empty() || packet[0] >> 4 != 4) return std::nullopt;
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes. Requiring
    // at least 20 also keeps packet[8], the TTL, in range.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (header < 20 || packet.size() < header) return std::nullopt;
    reply.ttl = packet[8];
    packet = packet.subspan(header);
  }
  if (packet.size() < kHeaderSize) return std::nullopt;
  // The type test also drops the request itself, which a raw socket can receive when the target is
  // this host.
  if (packet[0] != (target.is_v4() ? kEchoReplyV4 : kEchoReplyV6) || packet[1] != 0) return std::nullopt;
  reply.identifier = read_u16(&packet[4]);
  reply.sequence = read_u16(&packet[6]);
  // On a datagram socket the kernel chose the identifier and delivers only
  // this socket's replies.
  if (kind == IcmpSocketKind::Raw && reply.identifier != identifier) return std::nullopt;
  // A late reply to a request with another sequence is skipped here rather than timed against this
  // one.
  if (reply.sequence != sequence) return std::nullopt;
  // Counts the ICMP header and payload without the IP header: 56 payload bytes give 64.
  reply.size = packet.size();
  return reply;
}

base::Result<int> open_icmp_socket(const boost::asio::ip::address& target, IcmpSocketKind kind) {
  const int family = target.is_v4() ? AF_INET : AF_INET6;
  const int protocol = target.is_v4() ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  const int type = (kind == IcmpSocketKind::Datagram ? SOCK_DGRAM : SOCK_RAW) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

std::unique_ptr<EchoClient> make_icmp_echo_client(const base::async::Executor& executor, base::async::Clock& clock,
                                                  const boost::asio::ip::address& target, int fd,
                                                  IcmpSocketKind kind) {
  return std::make_unique<IcmpEchoClient>(executor, clock, target, fd, kind);
}

base::Result<std::unique_ptr<EchoClient>> open_icmp_echo_client(const base::async::Executor& executor,
                                                                base::async::Clock& clock,
                                                                const boost::asio::ip::address& target) {
  // The datagram kind comes first because it can work without the privilege a raw socket needs. If
  // both fail, the error returned is that of the raw attempt.
  IcmpSocketKind kind = IcmpSocketKind::Datagram;
  auto fd = open_icmp_socket(target, kind);
  if (!fd) {
    kind = IcmpSocketKind::Raw;
    fd = open_icmp_socket(target, kind);
  }
  if (!fd) return std::unexpected(fd.error());
  return make_icmp_echo_client(executor, clock, target, *fd, kind);
}

}  // namespace pinginator
