#pragma once
// A small rtnetlink client: one request with its acknowledgement, a dump,
// and attribute reading. Each `NetlinkSocket` is used by one thread at a
// time; the IP Helper stand-in opens one per call.
//
// Failures are errno values (positive), as the kernel reports them.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error/error.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform::netlink {

// A request: the header, one fixed payload (ifinfomsg, ifaddrmsg, rtmsg)
// and attributes after it.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags);

  template <class T>
  T& payload() {
    static_assert(std::is_trivially_copyable_v<T>);
    if (buffer_.size() == NLMSG_HDRLEN) buffer_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)));
    return *reinterpret_cast<T*>(buffer_.data() + NLMSG_HDRLEN);
  }

  void add(std::uint16_t type, std::span<const std::byte> value);
  template <class T>
  void add_value(std::uint16_t type, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    add(type, std::as_bytes(std::span<const T, 1>(&value, 1)));
  }

  // The finished message (length set) with the given sequence number.
  std::span<const std::byte> finish(std::uint32_t sequence);

 private:
  std::vector<std::byte> buffer_;
};

// One received message: its header and its bytes after the header.
struct Message {
  const nlmsghdr* header = nullptr;
  std::span<const std::byte> body;

  template <class T>
  const T* payload() const {
    if (body.size() < sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(body.data());
  }
};

// The attributes after a fixed payload of `payload_size` bytes, by type
// (the last of a repeated type wins); nested attributes through `nested`.
class Attributes {
 public:
  Attributes(std::span<const std::byte> body, std::size_t payload_size);
  static Attributes nested(std::span<const std::byte> value) { return Attributes(value, 0); }

  std::optional<std::span<const std::byte>> get(std::uint16_t type) const;
  template <class T>
  std::optional<T> value(std::uint16_t type) const {
    const auto bytes = get(type);
    if (!bytes || bytes->size() < sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, bytes->data(), sizeof(T));
    return out;
  }
  // Every attribute, in order.
  void each(const std::function<void(std::uint16_t type, std::span<const std::byte> value)>& f) const;

 private:
  std::span<const std::byte> data_;
};

class Socket {
 public:
  // A NETLINK_ROUTE socket, bound to the given multicast groups (0: none).
  static base::Result<Socket, int> open(std::uint32_t groups = 0, bool non_blocking = false);

  int fd() const { return fd_.get(); }

  // Sends the request (which must ask for an acknowledgement) and waits for
  // it: 0 on success, the kernel's errno otherwise.
  int transact(Request& request);
  // Sends a dump request and hands every answer message to `each`; 0 or errno.
  int dump(Request& request, const std::function<void(const Message&)>& each);
  // Dumps the routes of one table of both families (not cached clones) to
  // `each`; 0 or errno. The kernel leaves the other tables out, where it
  // filters dumps (Linux 4.20 on): `each` still checks the table.
  int dump_routes(std::uint32_t table, const std::function<void(const Message&)>& each);
  // Sends a request for one object and hands its answer to `each`; 0 or
  // errno (the kernel answers a missing object with an error).
  int query(Request& request, const std::function<void(const Message&)>& each);
  // Reads one datagram of notifications (blocking unless non-blocking) and
  // hands each message to `each`; 0, or errno (EAGAIN when nothing waits,
  // ENOBUFS when the kernel dropped notifications).
  int receive(const std::function<void(const Message&)>& each);

 private:
  explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
  int send(std::span<const std::byte> message);

  UniqueFd fd_;
  std::uint32_t sequence_ = 1;
  std::vector<std::byte> receive_buffer_ = std::vector<std::byte>(64 * 1024);
};

// Whether one of this process's request sockets had the port id `port`:
// the system stamps the notification of a change with the port of the
// socket that asked for it (0 for its own changes). The last few hundred
// ports are remembered, since a notification is read after its socket
// closed; the system picks them at random, so another process's socket
// meets one of them only by chance.
bool requested_here(std::uint32_t port);

// An address attribute of the given family (AF_INET, AF_INET6).
std::optional<boost::asio::ip::address> address_from(int family, std::span<const std::byte> bytes);
// The attribute bytes of an address; `storage` holds them.
std::span<const std::byte> address_bytes(const boost::asio::ip::address& address,
                                         std::array<unsigned char, 16>& storage);

// The parts of a route message both the routing table and the watcher read.
// A multipath route is read as its first next hop when every next hop
// leaves by the same interface; otherwise it has neither `oif` nor
// `gateway`, so that it never passes for a route of one interface.
struct RouteFields {
  const rtmsg* header = nullptr;
  std::uint32_t table = 0;
  boost::asio::ip::address destination;  // the unspecified address for a default route
  std::optional<boost::asio::ip::address> gateway;
  std::optional<std::uint32_t> oif;
  std::optional<std::uint32_t> priority;
};
std::optional<RouteFields> parse_route(const Message& message);
// Whether a route of `type` drops what it matches rather than sending it.
bool refusing_type(unsigned char type);

// Interface helpers used by the stand-ins.
struct Interface {
  unsigned index = 0;
  std::string name;
};
// Every interface of the namespace; empty when they cannot be listed.
std::vector<Interface> list_interfaces();
int set_link_up(int ifindex, bool up);
// The link's IFF_* flags, or errno.
base::Result<unsigned, int> link_flags(int ifindex);
int delete_link(int ifindex);

}  // namespace manager::platform::netlink
