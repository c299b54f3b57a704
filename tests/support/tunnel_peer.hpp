#pragma once
// The far side of a WireGuard tunnel for tests, benchmarks and demos. Built
// from a thread that is inside a `PrivateNetwork` (netns.hpp); everything it
// makes lives and dies with that network:
//
//   the caller's namespace               namespace "mgpeer"
//   mgveth0 192.0.2.1/24  <-- veth -->   mgveth1 192.0.2.2/24 (the caller's default gateway)
//                                        lo: 203.0.113.1   WireGuard endpoint, UDP 51820
//                                            203.0.113.80  check server, answers only through the tunnel
//                                                          (or from anywhere: CheckPaths::Both)
//                                            203.0.113.81  check server, answers from anywhere
//                                            198.51.100.53 name server: "probe.example" is 203.0.113.80
//                                        wgpeer: wireguard-go set up with `wg`, 198.51.100.2/32,
//                                            the agent's 198.51.100.1/32 routed into it
//
// The caller's own namespace gets the name "probe.example" (203.0.113.80)
// in a private /etc/hosts, so an HTTP check by name never needs a resolver
// outside. The peer does not forward, so nothing leaves the two namespaces.
//
//   MG_ENTER_PRIVATE_NETWORK(network);
//   tests::support::TempDir dir("mg-tunnel");
//   tests::support::TunnelPeer peer(dir.path());
//   config.endpoint = TunnelPeer::kEndpoint; ...

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/testing/fake_dns.hpp"
#include "support/process.hpp"

namespace tests::support {

// A plain-HTTP server that answers every request with 204 and counts them.
// It keeps each connection open for the client's next request (HTTP/1.1,
// no idle limit), as real check servers do: a client that reuses a
// connection made on another path meets what it would meet in the world.
class CheckServer {
 public:
  // Listens on port 80 of the peer namespace; only on `device` when given.
  CheckServer(const std::string& netns, const std::string& address, std::optional<std::string> device);
  ~CheckServer();
  CheckServer(const CheckServer&) = delete;
  CheckServer& operator=(const CheckServer&) = delete;

  std::size_t requests() const;

  // The next request is held unanswered until `drop_held` closes its
  // connection: a test acts while a check is in flight. `wait_held` waits
  // until one is held.
  void hold_next();
  bool wait_held();
  void drop_held();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class TunnelPeer {
 public:
  // The agent side's key pair and tunnel address.
  static constexpr std::string_view kAgentPrivateKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  static constexpr std::string_view kAgentPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  static constexpr std::string_view kAgentTunnelAddress = "198.51.100.1";
  static constexpr std::string_view kPeerPublicKey = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
  static constexpr std::string_view kPeerTunnelAddress = "198.51.100.2";
  static constexpr std::string_view kEndpoint = "203.0.113.1:51820";
  static constexpr std::string_view kEndpointAddress = "203.0.113.1";
  static constexpr std::string_view kGateway = "192.0.2.2";
  static constexpr std::string_view kNameServer = "198.51.100.53";
  static constexpr std::string_view kCheckHost = "probe.example";
  static constexpr std::string_view kTunnelCheck = "203.0.113.80";
  static constexpr std::string_view kOutsideCheck = "203.0.113.81";
  // Served by nobody: a check there is never answered.
  static constexpr std::string_view kDeadCheck = "203.0.113.99";
  static constexpr std::string_view kNamespace = "mgpeer";

  // Where the check at kTunnelCheck answers: only through the tunnel, or
  // from anywhere (as a real public check does, so that only the tunnel's
  // routes tell which way a request went).
  enum class CheckPaths { TunnelOnly, Both };

  // `dir` takes the peer's key file and wireguard-go's output.
  explicit TunnelPeer(const std::filesystem::path& dir, CheckPaths check = CheckPaths::TunnelOnly);
  ~TunnelPeer();
  TunnelPeer(const TunnelPeer&) = delete;
  TunnelPeer& operator=(const TunnelPeer&) = delete;

  base::net::testing::FakeDns& dns() { return *dns_; }
  std::size_t tunnel_check_requests() const { return tunnel_check_->requests(); }
  std::size_t outside_check_requests() const { return outside_check_->requests(); }
  CheckServer& tunnel_check() { return *tunnel_check_; }

  // The peer ignores ICMP echo requests (or answers them again).
  void drop_icmp(bool drop);
  // Forgets the agent's key, so its packets are dropped, and learns it again.
  void remove_agent_peer();
  void add_agent_peer();
  // `wg show wgpeer`.
  std::string show() const;

  // The kernel name of the agent side's adapter (the driver library's
  // "mg" interface), empty when there is none.
  static std::string agent_interface();
  // The wireguard-go of the caller's network namespace that serves the
  // agent's adapter `iface` (never one of another namespace's).
  static std::optional<int> agent_process(const std::string& iface);

 private:
  std::filesystem::path dir_;
  std::optional<Child> wireguard_;
  std::unique_ptr<base::net::testing::FakeDns> dns_;
  std::unique_ptr<CheckServer> tunnel_check_;
  std::unique_ptr<CheckServer> outside_check_;
};

}  // namespace tests::support
