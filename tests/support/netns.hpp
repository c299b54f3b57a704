#pragma once
// A private network for tests that touch interfaces, addresses, routes or
// WireGuard: the calling thread moves into a new network namespace and a new
// mount namespace whose /run is a fresh tmpfs (wireguard-go's socket folder
// and `ip netns` live there), with only a loopback interface, up. Threads and
// processes started from that thread afterwards share it; nothing of it is
// visible outside, and it goes away with the test's process. Leaving (the
// destructor) returns the thread to the namespaces it came from.
//
//   MG_ENTER_PRIVATE_NETWORK(network);   // skips the test where impossible
//   sh({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
//
// Addresses used inside are documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tests::support {

class PrivateNetwork {
 public:
  // The network, or why this machine cannot make one (not root, no namespaces).
  static std::variant<std::unique_ptr<PrivateNetwork>, std::string> enter();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  PrivateNetwork(int net, int mnt) : saved_net_(net), saved_mnt_(mnt) {}
  int saved_net_;
  int saved_mnt_;
};

// Runs a program (found on PATH) and gives its standard output; a non-zero
// exit fails the test (and shows both outputs).
std::string sh(const std::vector<std::string>& argv);
// The same without failing: the whole outcome.
Outcome try_sh(const std::vector<std::string>& argv);

// Inside a private network: every name query (UDP to port 53, loopback
// included) whose socket does not carry `mark` is refused by the routing
// rules, at the route's look-up (a connect fails at once), as a tunnel's
// holds refuse another program's; those with the mark go as before.
void refuse_unmarked_name_lookups(std::uint32_t mark);

// Runs `work` on the calling thread inside the network namespace `name`
// (made with `ip netns add` inside the private network) and comes back.
// Sockets opened by `work` stay in that namespace.
void in_named_network(const std::string& name, const std::function<void()>& work);

}  // namespace tests::support

#define MG_ENTER_PRIVATE_NETWORK(name)                                                   \
  auto name##_entered = ::tests::support::PrivateNetwork::enter();                       \
  if (const auto* name##_why = std::get_if<std::string>(&name##_entered)) {              \
    GTEST_SKIP() << "needs a private network namespace: " << *name##_why;               \
  }                                                                                      \
  /* NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration's name */                 \
  auto& name = std::get<std::unique_ptr<::tests::support::PrivateNetwork>>(name##_entered); \
  (void)name

namespace tests::support {

// Sends ICMP echo requests to an IPv4 address (one every 200 ms) until one
// is answered (true) or `patience` has passed (false). Needs root.
bool ping(const std::string& ipv4_address, std::chrono::milliseconds patience = std::chrono::seconds(10));
// The same for an IPv6 address, with the system's ping program (one echo
// request a second).
bool ping6(const std::string& ipv6_address, std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace tests::support

namespace tests::support {

// A TCP socket of the namespace of the thread that made it; closed when
// dropped. For tests of what a firewall lets through.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Listening on `address`:`port`, IPv4 or IPv6 (a test failure when it
  // cannot).
  static TcpSocket listen_on(const std::string& address, std::uint16_t port);
  // Connected to `address`:`port`; an empty socket when the connection is
  // refused or not answered within `patience` (a dropped SYN never is).
  static TcpSocket connect_to(const std::string& address, std::uint16_t port,
                              std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

 private:
  int fd_ = -1;
};

// The far end accepts the connection waiting on `listener` and writes to
// it; true when those bytes arrive on `outbound`, the connection made to it.
// What a firewall that lets replies in while refusing new inbound
// connections must allow.
bool reply_arrives(const TcpSocket& listener, const TcpSocket& outbound,
                   std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

// The wireguard-go of the calling thread's network namespace that serves the
// interface `iface` (never one of another namespace's).
std::optional<int> wireguard_go_serving(const std::string& iface);

// Whether a process listens on the Unix socket `path`. wireguard-go's
// control socket appears at bind(), a moment before listen(): `wg` refused
// in between falls back to the kernel's WireGuard, which is not there
// ("Protocol not supported"), or takes the socket for a stale file and
// deletes it, and wireguard-go, seeing its socket gone, exits.
bool unix_socket_listening(const std::string& path);

}  // namespace tests::support
