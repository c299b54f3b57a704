#include "support/tunnel_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace tests::support {

namespace {

constexpr std::string_view kPeerPrivateKey = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr const char* kSocketFolder = "/run/wireguard";

std::string str(std::string_view text) { return std::string(text); }

// Replaces `target` with `text` for this mount namespace only.
void bind_file(const std::filesystem::path& source, const std::string& text, const char* target) {
  std::ofstream(source) << text;
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "bind " << source << " over " << target << ": " << std::strerror(errno);
  }
}

}  // namespace

struct CheckServer::Impl {
  enum class Hold { None, Armed, Held, Dropped };

  int listener = -1;
  int stop = -1;
  std::atomic<std::size_t> requests{0};
  std::mutex mutex;
  std::condition_variable changed;
  Hold hold = Hold::None;
  bool stopping = false;
  std::thread thread;

  // Whether this request is held; if so, waits until it is dropped.
  bool held() {
    std::unique_lock lock(mutex);
    if (hold != Hold::Armed) return false;
    hold = Hold::Held;
    changed.notify_all();
    changed.wait(lock, [&] { return hold == Hold::Dropped || stopping; });
    hold = Hold::None;
    return true;
  }

  // One request per connection; the answer closes it.
  void answer(int connection) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd ready{connection, POLLIN, 0};
      if (::poll(&ready, 1, 2000) <= 0) break;
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (request.find("\r\n\r\n") != std::string::npos && !held()) {
      ++requests;
      constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  void serve() {
    for (;;) {
      pollfd ready[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if ((ready[1].revents & POLLIN) != 0) return;
      if ((ready[0].revents & POLLIN) == 0) continue;
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) answer(connection);
    }
  }
};

CheckServer::CheckServer(const std::string& netns, const std::string& address, std::optional<std::string> device)
    : impl_(std::make_unique<Impl>()) {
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
  impl_->stop = ::eventfd(0, EFD_CLOEXEC);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

CheckServer::~CheckServer() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  const std::uint64_t one = 1;
  (void)::write(impl_->stop, &one, sizeof one);
  impl_->thread.join();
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
  return impl_->changed.wait_for(lock, kPatience, [&] { return impl_->hold == Impl::Hold::Held; });
}

void CheckServer::drop_held() {
  {
    const std::lock_guard lock(impl_->mutex);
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
  sh({"ip", "route", "add", "default", "via", str(kGateway), "dev", "mgveth0"});
  sh({"ip", "-n", ns, "link", "set", "lo", "up"});
  sh({"ip", "-n", ns, "addr", "add", str(kGateway) + "/24", "dev", "mgveth1"});
  sh({"ip", "-n", ns, "link", "set", "mgveth1", "up"});
  for (const auto address : {kEndpointAddress, kTunnelCheck, kOutsideCheck, kNameServer}) {
    sh({"ip", "-n", ns, "addr", "add", str(address) + "/32", "dev", "lo"});
  }

  wireguard_ = Child::spawn("/usr/bin/ip", {"netns", "exec", ns, "/usr/bin/wireguard-go", "-f", "wgpeer"},
                            Environment::inherited().set("WG_PROCESS_FOREGROUND", "1"),
                            {.out = dir / "wgpeer.log", .err = dir / "wgpeer.log"});
  EXPECT_TRUE(wait_until([] { return unix_socket_listening(std::string(kSocketFolder) + "/wgpeer.sock"); }));
  const auto key_file = dir / "wgpeer.key";
  std::ofstream(key_file) << kPeerPrivateKey << "\n";
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  sh({"wg", "set", "wgpeer", "private-key", key_file.string(), "listen-port", "51820"});
  add_agent_peer();
  sh({"ip", "-n", ns, "addr", "add", str(kPeerTunnelAddress) + "/32", "dev", "wgpeer"});
  sh({"ip", "-n", ns, "link", "set", "wgpeer", "up"});
  sh({"ip", "-n", ns, "route", "add", str(kAgentTunnelAddress) + "/32", "dev", "wgpeer"});

  in_named_network(ns, [&] {
    dns_ = std::make_unique<pinginator::testing::FakeDns>(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(str(kNameServer)), 53));
  });
  dns_->answer(str(kCheckHost), {boost::asio::ip::make_address_v4(str(kTunnelCheck))});
  tunnel_check_ = std::make_unique<CheckServer>(
      ns, str(kTunnelCheck), check == CheckPaths::TunnelOnly ? std::optional<std::string>("wgpeer") : std::nullopt);
  outside_check_ = std::make_unique<CheckServer>(ns, str(kOutsideCheck), std::nullopt);

  bind_file(dir / "hosts", "127.0.0.1 localhost\n" + str(kTunnelCheck) + " " + str(kCheckHost) + "\n", "/etc/hosts");
}

TunnelPeer::~TunnelPeer() = default;

void TunnelPeer::drop_icmp(bool drop) {
  sh({"ip", "netns", "exec", str(kNamespace), "sysctl", "-qw",
      std::string("net.ipv4.icmp_echo_ignore_all=") + (drop ? "1" : "0")});
}

void TunnelPeer::remove_agent_peer() { sh({"wg", "set", "wgpeer", "peer", str(kAgentPublicKey), "remove"}); }

void TunnelPeer::add_agent_peer() {
  sh({"wg", "set", "wgpeer", "peer", str(kAgentPublicKey), "allowed-ips", str(kAgentTunnelAddress) + "/32"});
}

std::string TunnelPeer::show() const { return sh({"wg", "show", "wgpeer"}); }

std::string TunnelPeer::agent_interface() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kSocketFolder, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("mg") && file.ends_with(".sock")) return file.substr(0, file.size() - 5);
  }
  return {};
}

std::optional<int> TunnelPeer::agent_process(const std::string& iface) { return wireguard_go_serving(iface); }

}  // namespace tests::support
