#pragma once
// The agent's side of a real tunnel against a `TunnelPeer`: a runtime, the
// tunnel built by the agent's own factory over the project's driver library
// and the kernel's routing table of the caller's namespace, and a record of
// every event the tunnel sent. Built from a thread inside the private
// network, after the peer.
//
//   tests::support::RealTunnel agent(dir.path(), MG_LIBTUN_DIR, {});
//   agent.connect(agent.peer_config());
//   ASSERT_TRUE(agent.wait_for(installed));

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace tests::support {

struct RealTunnelOptions {
  // The public probe's fall-back pages (all three); the peer's outside
  // check unless told otherwise.
  std::string fallback_page;
  std::function<void(manager::RuntimeConfig&)> adjust;
};

class RealTunnel {
 public:
  // `dir` takes the DNS files ("dns/") and the Network List Manager's file.
  RealTunnel(const std::filesystem::path& dir, const std::filesystem::path& driver_directory,
             RealTunnelOptions options);
  ~RealTunnel();
  RealTunnel(const RealTunnel&) = delete;
  RealTunnel& operator=(const RealTunnel&) = delete;

  // The configuration a server would hand out for the peer: id 7, MTU 1420,
  // the peer's tunnel address as the private probe, "http://probe.example/"
  // as the public probe, the peer's name server, "corp.example".
  static manager::wireguard::Config peer_config();

  // Stores the configuration and asks for the tunnel.
  void connect(const manager::wireguard::Config& config);
  void disconnect();
  // The owner's stop (as the service's stop runs it): the tasks end, the
  // adapter, its routes and DNS go. The destructor stops too.
  void stop();

  manager::wireguard::Tunnel& tunnel() { return *tunnel_; }
  template <class T>
  T run(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // The events so far, oldest first.
  std::vector<manager::wireguard::WgEvent> events() const;
  std::size_t event_count() const;
  // Waits until an event at or after position `from` satisfies `match`;
  // its position, or none after `patience`.
  std::optional<std::size_t> wait_for(const std::function<bool(const manager::wireguard::WgEvent&)>& match,
                                      std::size_t from = 0,
                                      std::chrono::milliseconds patience = std::chrono::seconds(60)) const;

  const std::filesystem::path& dns_directory() const { return dns_directory_; }

 private:
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  base::async::SystemClock clock_;
  std::filesystem::path dns_directory_;
  std::unique_ptr<manager::wireguard::TunnelOwner> owner_;
  std::shared_ptr<manager::wireguard::Tunnel> tunnel_;
  mutable std::mutex mutex_;
  std::vector<manager::wireguard::WgEvent> events_;
  std::optional<base::async::Task<void>> collector_;
  // The telemetry queue's receiving end; nothing reads it.
  std::shared_ptr<void> telemetry_;
};

bool is_installed(const manager::wireguard::WgEvent& event);
bool is_uninstalled(const manager::wireguard::WgEvent& event);

}  // namespace tests::support
