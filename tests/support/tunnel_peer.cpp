/*
 * Builds the far end of a WireGuard tunnel in a second network namespace by running `ip`, `wg` and
 * wireguard-go, then starts a fake name server and two small HTTP servers there. Each HTTP server
 * has one accepting thread, which gives every accepted connection a thread of its own. A request
 * is read whole, passes the hold gate, and only then is counted and answered. Test calls and
 * connection threads meet in one hold state under a mutex, while an eventfd ends the threads that
 * sit in poll. The setup steps depend on their order, since later ones use interfaces, addresses
 * and sockets made by earlier ones.
 */
#include "support/tunnel_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace tests::support {

namespace {

constexpr std::string_view kPeerPrivateKey = "XanQvhFEewf10D+Xi3PN1x66wEpzTHg4YJ+WM/+K4Au=";
constexpr const char* kSocketFolder = "/run/wireguard";

std::string str(std::string_view text) { return std::string(text); }

// Replaces `target` with `text` for this mount namespace only.
void bind_file(const std::filesystem::path& source, const std::string& text, const char* target) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mount exposes the file.
  std::ofstream(source) << text;
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "bind " << source << " over " << target << ": " << std::strerror(errno);
  }
}

}  // namespace

struct CheckServer::Impl {
  // A hold runs in a circle: `hold_next` arms it, the next request moves it to Held, `drop_held`
  // to Dropped, and the woken request back to None.
  enum class Hold { None, Armed, Held, Dropped };

  int listener = -1;
  // An eventfd written once and never read, so it stays readable and every thread polling it sees
  // the stop.
  int stop = -1;
  std::atomic<std::size_t> requests{0};
  std::mutex mutex;
  std::condition_variable changed;
  Hold hold = Hold::None;
  // Tells a thread waiting on `changed` what `stop` tells the polling ones; a condition variable
  // cannot watch a descriptor.
  bool stopping = false;
  std::thread thread;
  // One thread per connection, each serving it until either side ends it.
  std::vector<std::thread> connections;

  // Whether this request is held; if so, waits until it is dropped.
  bool held() {
    std::unique_lock lock(mutex);
    // Only one request takes the armed state; others arriving meanwhile find Held and are answered
    // as usual.
    if (hold != Hold::Armed) return false;
    hold = Hold::Held;
    changed.notify_all();
    changed.wait(lock, [&] { return hold == Hold::Dropped || stopping; });
    hold = Hold::None;
    return true;
  }

  // More bytes of `connection` into `buffer`; false when the client closed
  // it, it failed, or the server stops. No idle limit: a real check server
  // keeps a quiet connection open for as long as the client does.
  bool receive(int connection, std::string& buffer) const {
    char chunk[2048];
    for (;;) {
      pollfd ready[2] = {{connection, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The stop is looked at before the data, so a client that keeps sending cannot delay the
      // shutdown.
      if ((ready[1].revents & POLLIN) != 0) return false;
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  // HTTP/1.1 with connections kept alive, as real check servers answer:
  // every request on the connection gets its 204 and the connection stays
  // open for the next, until the client closes it or asks for the close
  // ("Connection: close", or HTTP/1.0 without keep-alive). A held request
  // is never answered: dropping it closes its connection.
  void serve_connection(int connection) {
    // Lives across requests: bytes of a following request that arrived early stay here for the
    // next round.
    std::string buffer;
    for (;;) {
      std::size_t head_end = buffer.find("\r\n\r\n");
      while (head_end == std::string::npos) {
        // Bounds a head that never ends: past 65536 bytes without a blank line the connection is
        // closed.
        if (buffer.size() > 65536 || !receive(connection, buffer)) {
          ::close(connection);
          return;
        }
        head_end = buffer.find("\r\n\r\n");
      }
      std::string head = buffer.substr(0, head_end + 4);
      // Header names are case-insensitive, so all matching below is in lower case, "http/1.0"
      // included. The unsigned char cast keeps negative chars out of tolower, where they are
      // undefined.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t body = 0;
      // The leading line break ties the match to the start of a header line. The pattern is 17
      // characters long, so the number is parsed from just after the colon; without the header the
      // body is 0 bytes.
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        body = static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
      }
      while (buffer.size() < head_end + 4 + body) {
        if (!receive(connection, buffer)) {
          ::close(connection);
          return;
        }
      }
      // With `head_end` 96 and a body of 20, the loop above waits for 96 + 4 + 20 = 120 bytes and
      // exactly those are removed.
      buffer.erase(0, head_end + 4 + body);
      // Comes before the count, so a held request never shows in `requests`.
      if (held()) break;
      ++requests;
      const std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));
      const bool close_asked = head.find("\r\nconnection: close") != std::string::npos ||
                               (request_line.ends_with("http/1.0") &&
                                head.find("\r\nconnection: keep-alive") == std::string::npos);
      const std::string_view reply = close_asked
                                         ? "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                         : "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process. The send is evaluated first, so a client asking for the close
      // still gets its reply.
      if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) ||
          close_asked) {
        break;
      }
    }
    ::close(connection);
  }

  void serve() {
    for (;;) {
      pollfd ready[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      // After EINTR both `revents` are still zero, so the loop simply polls again.
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if ((ready[1].revents & POLLIN) != 0) return;
      if ((ready[0].revents & POLLIN) == 0) continue;
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections.emplace_back([this, connection] { serve_connection(connection); });
    }
  }
};

CheckServer::CheckServer(const std::string& netns, const std::string& address, std::optional<std::string> device)
    : impl_(std::make_unique<Impl>()) {
  // A socket belongs for good to the namespace it was created in, so only this call has to run
  // there; bind, listen and accept work from any thread.
  in_named_network(netns, [&] {
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  });
  const int on = 1;
  (void)::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (device && ::setsockopt(impl_->listener, SOL_SOCKET, SO_BINDTODEVICE, device->c_str(),
                             static_cast<socklen_t>(device->size())) != 0) {
    ADD_FAILURE() << "bind check server to " << *device << ": " << std::strerror(errno);
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(80);
  (void)::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(impl_->listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(impl_->listener, 16) != 0) {
    ADD_FAILURE() << "check server at " << address << ": " << std::strerror(errno);
  }
  // Must exist before the thread starts, as `serve` polls it from its first round.
  impl_->stop = ::eventfd(0, EFD_CLOEXEC);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

CheckServer::~CheckServer() {
  {
    const std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a waiter between checking its condition and going to sleep
    // cannot miss the wake-up.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  const std::uint64_t one = 1;
  (void)::write(impl_->stop, &one, sizeof one);
  // The accepting thread alone appends to `connections`, so once it is joined the list can be
  // walked without a lock.
  impl_->thread.join();
  for (auto& connection : impl_->connections) connection.join();
  ::close(impl_->listener);
  ::close(impl_->stop);
}

std::size_t CheckServer::requests() const { return impl_->requests.load(); }

void CheckServer::hold_next() {
  const std::lock_guard lock(impl_->mutex);
  impl_->hold = Impl::Hold::Armed;
}

bool CheckServer::wait_held() {
  std::unique_lock lock(impl_->mutex);
  // False when no request was held within `kPatience`.
  return impl_->changed.wait_for(lock, kPatience, [&] { return impl_->hold == Impl::Hold::Held; });
}

void CheckServer::drop_held() {
  {
    const std::lock_guard lock(impl_->mutex);
    // A hold that is merely armed stays armed; only a request already waiting can be dropped.
    if (impl_->hold != Impl::Hold::Held) return;
    impl_->hold = Impl::Hold::Dropped;
  }
  impl_->changed.notify_all();
}

TunnelPeer::TunnelPeer(const std::filesystem::path& dir, CheckPaths check) : dir_(dir) {
  const std::string ns = str(kNamespace);
  sh({"ip", "netns", "add", ns});
  sh({"ip", "link", "add", "mgveth0", "type", "veth", "peer", "name", "mgveth1", "netns", ns});
  sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "mgveth0"});
  sh({"ip", "link", "set", "mgveth0", "up"});
  // The 203.0.113.x and 198.51.100.x addresses lie outside the veth subnet, so this route is what
  // leads to them.
  sh({"ip", "route", "add", "default", "via", str(kGateway), "dev", "mgveth0"});
  sh({"ip", "-n", ns, "link", "set", "lo", "up"});
  sh({"ip", "-n", ns, "addr", "add", str(kGateway) + "/24", "dev", "mgveth1"});
  sh({"ip", "-n", ns, "link", "set", "mgveth1", "up"});
  // Linux answers for a local address on whichever interface the packet arrives, so addresses on
  // `lo` are reachable through the veth. `kDeadCheck` is left out on purpose of staying
  // unanswered.
  for (const auto address : {kEndpointAddress, kTunnelCheck, kOutsideCheck, kNameServer}) {
    sh({"ip", "-n", ns, "addr", "add", str(address) + "/32", "dev", "lo"});
  }

  wireguard_ = Child::spawn("/usr/bin/ip", {"netns", "exec", ns, "/usr/bin/wireguard-go", "-f", "wgpeer"},
                            Environment::inherited().set("WG_PROCESS_FOREGROUND", "1"),
                            {.out = dir / "wgpeer.log", .err = dir / "wgpeer.log"});
  // `wg` configures the device through this socket, so it must be listening first. Being a file
  // system path, it is also reachable from the caller's network namespace, which is why the `wg`
  // calls need no `ip netns exec`.
  EXPECT_TRUE(wait_until([] { return unix_socket_listening(std::string(kSocketFolder) + "/wgpeer.sock"); }));
  const auto key_file = dir / "wgpeer.key";
  std::ofstream(key_file) << kPeerPrivateKey << "\n";
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  sh({"wg", "set", "wgpeer", "private-key", key_file.string(), "listen-port", "51820"});
  add_agent_peer();
  sh({"ip", "-n", ns, "addr", "add", str(kPeerTunnelAddress) + "/32", "dev", "wgpeer"});
  sh({"ip", "-n", ns, "link", "set", "wgpeer", "up"});
  // `wg set` adds no routes for allowed addresses, so replies to the agent need this one.
  sh({"ip", "-n", ns, "route", "add", str(kAgentTunnelAddress) + "/32", "dev", "wgpeer"});

  in_named_network(ns, [&] {
    dns_ = std::make_unique<base::net::testing::FakeDns>(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(str(kNameServer)), 53));
  });
  dns_->answer(str(kCheckHost), {boost::asio::ip::make_address_v4(str(kTunnelCheck))});
  // Binding to "wgpeer" makes the server accept only what arrives through the tunnel, so the
  // interface has to exist by now.
  tunnel_check_ = std::make_unique<CheckServer>(
      ns, str(kTunnelCheck), check == CheckPaths::TunnelOnly ? std::optional<std::string>("wgpeer") : std::nullopt);
  outside_check_ = std::make_unique<CheckServer>(ns, str(kOutsideCheck), std::nullopt);

  bind_file(dir / "hosts", "127.0.0.1 localhost\n" + str(kTunnelCheck) + " " + str(kCheckHost) + "\n", "/etc/hosts");
}

// Members go in reverse order of declaration: the check servers and name server end before the
// wireguard-go child.
TunnelPeer::~TunnelPeer() = default;

void TunnelPeer::drop_icmp(bool drop) {
  // The setting is per network namespace, so it is changed inside the peer's and leaves the
  // caller's alone.
  sh({"ip", "netns", "exec", str(kNamespace), "sysctl", "-qw",
      std::string("net.ipv4.icmp_echo_ignore_all=") + (drop ? "1" : "0")});
}

void TunnelPeer::remove_agent_peer() { sh({"wg", "set", "wgpeer", "peer", str(kAgentPublicKey), "remove"}); }

void TunnelPeer::add_agent_peer() {
  // No endpoint is given: WireGuard learns the agent's address from its first authenticated
  // packet.
  sh({"wg", "set", "wgpeer", "peer", str(kAgentPublicKey), "allowed-ips", str(kAgentTunnelAddress) + "/32"});
}

std::string TunnelPeer::show() const { return sh({"wg", "show", "wgpeer"}); }

std::string TunnelPeer::agent_interface() {
  std::error_code ec;
  // With `ec` a missing folder yields an empty range instead of an exception, and so an empty
  // name.
  for (const auto& entry : std::filesystem::directory_iterator(kSocketFolder, ec)) {
    const std::string file = entry.path().filename().string();
    // Cuts the 5 characters of ".sock": "mg0.sock" gives "mg0", while the peer's own "wgpeer.sock"
    // fails the prefix test.
    if (file.starts_with("mg") && file.ends_with(".sock")) return file.substr(0, file.size() - 5);
  }
  return {};
}

std::optional<int> TunnelPeer::agent_process(const std::string& iface) { return wireguard_go_serving(iface); }

}  // namespace tests::support
