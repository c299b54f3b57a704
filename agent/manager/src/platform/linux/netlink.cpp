/*
 * Builds route netlink requests, sends them to the kernel and parses the answers. A Request grows
 * attribute by attribute and gets its length and sequence number in `finish`; a Socket sends it
 * and then reads until an answer with that sequence number ends the wait. `transact` expects an
 * acknowledgement, `dump` a series of messages and `query` a single reply. Failures are positive
 * errno values and 0 means success. Sockets opened without groups record their port in a shared
 * list, which `requested_here` searches.
 */
#include "manager/src/platform/linux/netlink.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace manager::platform::netlink {

namespace {

// A ring of the latest 512 ports under a mutex, as sockets may be opened on several threads. The
// 513th port overwrites the first, so an old port is forgotten in time.
class RequestPorts {
 public:
  void add(std::uint32_t port) {
    const std::lock_guard lock(mutex_);
    ports_[next_] = port;
    next_ = (next_ + 1) % ports_.size();
  }
  bool contains(std::uint32_t port) const {
    const std::lock_guard lock(mutex_);
    return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::uint32_t, 512> ports_{};
  std::size_t next_ = 0;
};

RequestPorts& request_ports() {
  static RequestPorts ports;
  return ports;
}

}  // namespace

// Port 0 is the kernel's own and also fills the unused slots of the ring, so without the first
// test it would be found there.
bool requested_here(std::uint32_t port) { return port != 0 && request_ports().contains(port); }

// Starts with room for the header alone. The length and sequence number are not known until
// `finish`.
Request::Request(std::uint16_t type, std::uint16_t flags) : buffer_(NLMSG_HDRLEN) {
  auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
}

void Request::add(std::uint16_t type, std::span<const std::byte> value) {
  // Each attribute must start on a four-byte boundary, so the end of the buffer is rounded up
  // first.
  const std::size_t at = NLMSG_ALIGN(buffer_.size());
  buffer_.resize(at + RTA_SPACE(value.size()));
  // The pointer is taken after the resize, which may move the buffer. The length written below
  // leaves out the padding: a 5-byte value has length 9 but takes up 12 bytes.
  auto* attribute = reinterpret_cast<rtattr*>(buffer_.data() + at);
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
  std::memcpy(RTA_DATA(attribute), value.data(), value.size());
}

std::span<const std::byte> Request::finish(std::uint32_t sequence) {
  auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
  header->nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
  header->nlmsg_seq = sequence;
  return buffer_;
}

// Attributes begin after the fixed payload, rounded up to four bytes. A body too short for that
// payload gives an empty list, not a span out of range.
Attributes::Attributes(std::span<const std::byte> body, std::size_t payload_size)
    : data_(body.size() >= NLMSG_ALIGN(payload_size) ? body.subspan(NLMSG_ALIGN(payload_size))
                                                       : std::span<const std::byte>()) {}

void Attributes::each(const std::function<void(std::uint16_t, std::span<const std::byte>)>& f) const {
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= data_.size()) {
    rtattr attribute;
    // Copied out, so the read does not depend on how the data is aligned.
    std::memcpy(&attribute, data_.data() + at, sizeof attribute);
    // A length below the attribute header could stop the walk from moving forward, and one past
    // the end would read outside the data. Either ends the walk, and the attributes before it
    // still count.
    if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > data_.size()) return;
    // The mask removes the nested and byte-order flags that share the type field, so callers can
    // compare plain types.
    f(attribute.rta_type & NLA_TYPE_MASK, data_.subspan(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    at += RTA_ALIGN(attribute.rta_len);
  }
}

// Goes through the whole list, so the last of several attributes with the same type wins. The
// result is a view into the message, not a copy.
std::optional<std::span<const std::byte>> Attributes::get(std::uint16_t type) const {
  std::optional<std::span<const std::byte>> found;
  each([&](std::uint16_t t, std::span<const std::byte> value) {
    if (t == type) found = value;
  });
  return found;
}

// The bind leaves the port at 0, which lets the kernel choose a free one. That is why the port has
// to be read back with getsockname.
base::Result<Socket, int> Socket::open(std::uint32_t groups, bool non_blocking) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!fd) return base::unexpected(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::unexpected(errno);
  }
  // Errors come back with the request's header only, not the whole request.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // Sockets that join groups are there to listen, so their ports are not recorded as those of
  // requests.
  if (groups == 0) {
    sockaddr_nl bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) request_ports().add(bound.nl_pid);
  }
  return Socket(std::move(fd));
}

int Socket::send(std::span<const std::byte> message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (true) {
    const ssize_t sent = ::sendto(fd_.get(), message.data(), message.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Reads one datagram, which can hold several messages, and calls `each` for every complete one.
// The messages point into the receive buffer, so they are valid only during the callback; the next
// receive overwrites them.
int Socket::receive(const std::function<void(const Message&)>& each) {
  ssize_t received;
  do {
    received = ::recv(fd_.get(), receive_buffer_.data(), receive_buffer_.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return errno;
  std::size_t at = 0;
  const auto total = static_cast<std::size_t>(received);
  while (at + sizeof(nlmsghdr) <= total) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(receive_buffer_.data() + at);
    // A length smaller than the header or beyond the received bytes ends the parsing, and the
    // remainder is dropped without an error.
    if (header->nlmsg_len < sizeof(nlmsghdr) || at + header->nlmsg_len > total) break;
    each(Message{header, std::span<const std::byte>(receive_buffer_.data() + at + NLMSG_HDRLEN,
                                                    header->nlmsg_len - NLMSG_HDRLEN)});
    at += NLMSG_ALIGN(header->nlmsg_len);
  }
  return 0;
}

// The request must carry NLM_F_ACK; otherwise success brings no answer and the loop goes on
// waiting.
int Socket::transact(Request& request) {
  const std::uint32_t sequence = sequence_++;
  if (const int error = send(request.finish(sequence))) return error;
  while (true) {
    std::optional<int> answer;
    if (const int error = receive([&](const Message& m) {
          // Messages with another sequence number, such as leftovers of an earlier request, are
          // passed over.
          if (m.header->nlmsg_seq != sequence || m.header->nlmsg_type != NLMSG_ERROR) return;
          // An acknowledgement is an error message with code 0. The kernel sends errno negated, so
          // -19 becomes 19, ENODEV.
          if (const auto* e = m.payload<nlmsgerr>()) answer = -e->error;
        })) {
      return error;
    }
    if (answer) return *answer;
  }
}

// Passes on each message of the answer until the kernel marks its end. Messages may already have
// reached `each` when a failure is returned, so the caller may hold a partial list.
int Socket::dump(Request& request, const std::function<void(const Message&)>& each) {
  const std::uint32_t sequence = sequence_++;
  if (const int error = send(request.finish(sequence))) return error;
  while (true) {
    bool done = false;
    int failure = 0;
    if (const int error = receive([&](const Message& m) {
          // One datagram may hold more messages after the one that ended the dump; these are
          // ignored.
          if (done || m.header->nlmsg_seq != sequence) return;
          if (m.header->nlmsg_type == NLMSG_DONE) {
            done = true;
          } else if (m.header->nlmsg_type == NLMSG_ERROR) {
            const auto* e = m.payload<nlmsgerr>();
            failure = e ? -e->error : EIO;
            done = true;
          } else {
            each(m);
          }
        })) {
      return error;
    }
    if (done) return failure;
  }
}

int Socket::dump_routes(std::uint32_t table, const std::function<void(const Message&)>& each) {
  // Only with strict checking does the kernel take a dump's filter; it is
  // off again after, as strict checking refuses some requests it otherwise
  // takes (an IPv6 look-up that asks for the table it ended in).
  const auto strict = [&](int on) { (void)::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on); };
  Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  auto& rt = request.payload<rtmsg>();
  rt.rtm_family = AF_UNSPEC;
  // The header field has only eight bits. Table 254 fits, while table 1000 goes in as unspecified
  // and is named by the RTA_TABLE attribute alone.
  rt.rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  request.add_value(RTA_TABLE, table);
  strict(1);
  const int error = dump(request, each);
  strict(0);
  return error;
}

// For requests that bring back one message and no acknowledgement: the first message with the
// right sequence number, data or error, ends the wait.
int Socket::query(Request& request, const std::function<void(const Message&)>& each) {
  const std::uint32_t sequence = sequence_++;
  if (const int error = send(request.finish(sequence))) return error;
  while (true) {
    std::optional<int> answer;
    if (const int error = receive([&](const Message& m) {
          if (answer || m.header->nlmsg_seq != sequence) return;
          if (m.header->nlmsg_type == NLMSG_ERROR) {
            const auto* e = m.payload<nlmsgerr>();
            answer = e ? -e->error : EIO;
          } else {
            each(m);
            answer = 0;
          }
        })) {
      return error;
    }
    if (answer) return *answer;
  }
}

// Takes the leading 4 or 16 bytes and ignores what follows. Too few bytes or another family give
// nothing.
std::optional<boost::asio::ip::address> address_from(int family, std::span<const std::byte> bytes) {
  if (family == AF_INET && bytes.size() >= 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && bytes.size() >= 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// The result points into `storage`, which the caller must keep alive while using it. An IPv4
// address fills only the first 4 of the 16 bytes.
std::span<const std::byte> address_bytes(const boost::asio::ip::address& address,
                                         std::array<unsigned char, 16>& storage) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), storage.begin());
    return std::as_bytes(std::span(storage.data(), 4));
  }
  const auto b = address.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), storage.begin());
  return std::as_bytes(std::span(storage.data(), 16));
}

// Gives nothing for a message that is too short or of another family. The header is kept as a
// pointer, so the result must not outlive the message.
std::optional<RouteFields> parse_route(const Message& message) {
  const auto* rt = message.payload<rtmsg>();
  if (rt == nullptr || (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6)) return std::nullopt;
  const Attributes attributes(message.body, sizeof(rtmsg));
  RouteFields out;
  out.header = rt;
  // The attribute goes first because the header's eight-bit field cannot hold table numbers above
  // 255.
  out.table = attributes.value<std::uint32_t>(RTA_TABLE).value_or(rt->rtm_table);
  // A default route comes without a destination attribute, so the all-zero address of its family
  // is the starting value.
  out.destination = rt->rtm_family == AF_INET ? boost::asio::ip::address(boost::asio::ip::address_v4())
                                              : boost::asio::ip::address(boost::asio::ip::address_v6());
  if (const auto dst = attributes.get(RTA_DST)) {
    if (auto a = address_from(rt->rtm_family, *dst)) out.destination = *a;
  }
  if (const auto gw = attributes.get(RTA_GATEWAY)) out.gateway = address_from(rt->rtm_family, *gw);
  out.oif = attributes.value<std::uint32_t>(RTA_OIF);
  if (const auto multipath = attributes.get(RTA_MULTIPATH); multipath && multipath->size() >= sizeof(rtnexthop)) {
    // The kernel spreads the flows over every next hop: the route leaves by
    // one interface only if all of them do, and by none it can name else.
    bool first = true;
    std::size_t at = 0;
    while (at + sizeof(rtnexthop) <= multipath->size()) {
      rtnexthop hop;
      std::memcpy(&hop, multipath->data() + at, sizeof hop);
      // A zero length here would keep the loop on the same hop for ever.
      if (hop.rtnh_len < sizeof(rtnexthop) || at + hop.rtnh_len > multipath->size()) break;
      const auto ifindex = static_cast<std::uint32_t>(hop.rtnh_ifindex);
      if (first) {
        out.oif = ifindex;
        const auto nested =
            Attributes::nested(multipath->subspan(at + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0)));
        if (const auto gw = nested.get(RTA_GATEWAY)) out.gateway = address_from(rt->rtm_family, *gw);
        // Hops on interfaces 2 and 2 keep 2 and the first hop's gateway; hops on 2 and 3 clear
        // both. With 2, 3, 2 the result stays cleared, because an empty value differs from every
        // index.
        first = false;
      } else if (out.oif != ifindex) {
        out.oif.reset();
        out.gateway.reset();
      }
      at += RTNH_ALIGN(hop.rtnh_len);
    }
  }
  out.priority = attributes.value<std::uint32_t>(RTA_PRIORITY);
  return out;
}

// These route types match a destination only to reject or drop its traffic.
bool refusing_type(unsigned char type) {
  return type == RTN_UNREACHABLE || type == RTN_PROHIBIT || type == RTN_BLACKHOLE;
}

namespace {

// `change` selects the flags to modify and `set` gives their new values, so flags outside `change`
// keep their state. NLM_F_ACK is added here because `transact` waits for the acknowledgement.
int change_link(int ifindex, std::uint16_t type, std::uint16_t flags, unsigned set, unsigned change) {
  auto socket = Socket::open();
  if (!socket) return socket.error();
  Request request(type, flags | NLM_F_REQUEST | NLM_F_ACK);
  auto& info = request.payload<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = ifindex;
  info.ifi_flags = set;
  info.ifi_change = change;
  return socket->transact(request);
}

}  // namespace

// A failed look-up gives the same empty list as a machine without interfaces.
std::vector<Interface> list_interfaces() {
  std::vector<Interface> out;
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return out;
  // The array ends with an entry whose index is 0.
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) out.push_back({n->if_index, n->if_name});
  ::if_freenameindex(names);
  return out;
}

// IFF_UP is in the change mask both ways; taking the link down is the same request with the flag
// left out of `set`.
int set_link_up(int ifindex, bool up) { return change_link(ifindex, RTM_NEWLINK, 0, up ? IFF_UP : 0, IFF_UP); }

int delete_link(int ifindex) { return change_link(ifindex, RTM_DELLINK, 0, 0, 0); }

base::Result<unsigned, int> link_flags(int ifindex) {
  auto socket = Socket::open();
  if (!socket) return base::unexpected(socket.error());
  // No acknowledgement is requested, since the link message itself is the answer `query` waits
  // for.
  Request request(RTM_GETLINK, NLM_F_REQUEST);
  auto& info = request.payload<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = ifindex;
  std::optional<unsigned> flags;
  if (const int error = socket->query(request, [&](const Message& m) {
        if (const auto* link = m.payload<ifinfomsg>()) flags = link->ifi_flags;
      })) {
    return base::unexpected(error);
  }
  // Covers a reply without a usable link payload, for which `query` still reports success.
  if (!flags) return base::unexpected(ENODEV);
  return *flags;
}

}  // namespace manager::platform::netlink
