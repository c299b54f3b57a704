// The project's driver library for real, loaded the way the agent loads it,
// inside a private network: a peer namespace joined by a veth pair runs its
// own wireguard-go configured with `wg`. The adapter the library creates is
// configured through it, given its address, MTU, route and DNS through the
// IP Helper calls, brought up, pinged through, and removed again.
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log/capture.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/driver.hpp"
#include "support/netns.hpp"
#include "uapi.hpp"

namespace tun {
namespace {

using manager::wireguard::AdapterLogging;
using manager::wireguard::Config;
using manager::wireguard::DriverLibrary;
using tests::support::sh;
using tests::support::try_sh;

constexpr std::string_view kName = "Marrowgate Secure Connection";
constexpr std::string_view kAgentPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr std::string_view kAgentPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr std::string_view kPeerPrivate = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr std::string_view kPeerPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
const manager::platform::Guid kGuid = *manager::platform::Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346B9");

std::shared_ptr<DriverLibrary> library() {
  auto loaded = manager::wireguard::load_driver_library(MG_LIBTUN_DIR);
  EXPECT_TRUE(loaded) << loaded.error().diagnostic();
  return loaded.value_or(nullptr);
}

// The library that also opens a socket this process serves (the reading
// tests serve their own in place of a wireguard-go).
std::shared_ptr<DriverLibrary> own_listeners_library() {
  auto loaded = DriverLibrary::load(MG_LIBTUN_OWN_LISTENERS);
  EXPECT_TRUE(loaded) << loaded.error().diagnostic();
  return loaded.value_or(nullptr);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The interface the library serves the adapter on.
std::string kernel_name() {
  for (const auto& entry : std::filesystem::directory_iterator(kSocketFolder)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("mg") && file.ends_with(".sock")) return file.substr(0, file.size() - 5);
  }
  return {};
}

// The peer side: namespace "mgpeer" behind a veth pair (192.0.2.1 here,
// 192.0.2.2 there), wireguard-go "wgpeer" with tunnel address 198.51.100.2
// listening on 51820 and accepting 198.51.100.1 from the agent's key.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& dir) {
    sh({"ip", "netns", "add", "mgpeer"});
    sh({"ip", "link", "add", "mgveth0", "type", "veth", "peer", "name", "mgveth1", "netns", "mgpeer"});
    sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "mgveth0"});
    sh({"ip", "link", "set", "mgveth0", "up"});
    sh({"ip", "-n", "mgpeer", "addr", "add", "192.0.2.2/24", "dev", "mgveth1"});
    sh({"ip", "-n", "mgpeer", "link", "set", "mgveth1", "up"});
    sh({"ip", "-n", "mgpeer", "link", "set", "lo", "up"});
    process_ = tests::support::Child::spawn(
        "/usr/sbin/ip", {"netns", "exec", "mgpeer", "/usr/bin/wireguard-go", "-f", "wgpeer"},
        tests::support::Environment::inherited().set("WG_PROCESS_FOREGROUND", "1"),
        {.out = dir / "peer.log", .err = dir / "peer.log"});
    EXPECT_TRUE(
        tests::support::wait_until([] { return tests::support::unix_socket_listening(socket_path("wgpeer").string()); }));
    const auto key_file = dir / "peer.key";
    std::ofstream(key_file) << kPeerPrivate << "\n";
    sh({"wg", "set", "wgpeer", "private-key", key_file.string(), "listen-port", "51820", "peer",
        std::string(kAgentPublic), "allowed-ips", "198.51.100.1/32"});
    sh({"ip", "-n", "mgpeer", "addr", "add", "198.51.100.2/32", "dev", "wgpeer"});
    sh({"ip", "-n", "mgpeer", "link", "set", "wgpeer", "up"});
    sh({"ip", "-n", "mgpeer", "route", "add", "198.51.100.1/32", "dev", "wgpeer"});
  }

 private:
  std::optional<tests::support::Child> process_;
};

Config tunnel_config() {
  Config config;
  config.private_key = *manager::wireguard::parse_wireguard_key(kAgentPrivate);
  config.peer_public_key = *manager::wireguard::parse_wireguard_key(kPeerPublic);
  config.endpoint = *manager::wireguard::parse_socket_address("192.0.2.2:51820");
  config.iface_ip = boost::asio::ip::make_address("198.51.100.1");
  config.mtu = 1380;
  config.name_servers = {boost::asio::ip::make_address("198.51.100.53")};
  config.search_domains = {"corp.example"};
  return config;
}

TEST(DriverLibraryForReal, AdapterCarriesTheTunnelAndClosingRemovesIt) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-tun");
  base::log::LogCapture log;
  const Peer peer(dir.path());
  auto driver = library();
  ASSERT_TRUE(driver);

  const auto absent = open_adapter(driver, kName);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "WireGuardOpenAdapter failed");
  EXPECT_TRUE(log.contains("DEBUG manager::platform_impl::platform::wireguard: wireguard [error]: Failed to find "
                           "matching adapter name"));

  auto adapter = manager::wireguard::create_adapter(driver, kName, "Marrowgate", kGuid);
  ASSERT_TRUE(adapter) << adapter.error().last_error;
  const std::string interface_name = kernel_name();
  ASSERT_EQ(interface_name.size(), 10u) << interface_name;  // "mg" and 8 hex digits
  EXPECT_TRUE(log.contains("wireguard [info]: Created adapter \"Marrowgate Secure Connection\" of type "
                           "\"Marrowgate\" as " + interface_name));

  const Config config = tunnel_config();
  ASSERT_TRUE(adapter->set_configuration(manager::wireguard::adapter_configuration(config)));
  adapter->set_logging(AdapterLogging::OnWithPrefix);
  const std::string shown = sh({"wg", "show", interface_name});
  EXPECT_NE(shown.find("peer: " + std::string(kPeerPublic)), std::string::npos) << shown;
  EXPECT_NE(shown.find("endpoint: 192.0.2.2:51820"), std::string::npos) << shown;
  EXPECT_NE(shown.find("allowed ips: 0.0.0.0/0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("public key: " + std::string(kAgentPublic)), std::string::npos) << shown;
  // Its own datagrams carry the agent's mark, which the agent's rule sends
  // past the tunnel they carry.
  EXPECT_EQ(sh({"wg", "show", interface_name, "fwmark"}), "0x4d470077\n");
  // Held back until the adapter is up, as the configuration read shows.
  EXPECT_EQ(shown.find("persistent keepalive"), std::string::npos) << shown;
  const auto held = adapter->get_configuration();
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(held->peers.size(), 1u);
  EXPECT_EQ(held->peers[0].persistent_keepalive, std::optional<std::uint16_t>(21));

  auto ip_helper = manager::platform::open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  const auto luid = adapter->luid();
  EXPECT_EQ(manager::platform::ifindex_from_luid(luid), ::if_nametoindex(interface_name.c_str()));
  ASSERT_TRUE(manager::platform::set_interface_address_and_mtu(**ip_helper, luid, config.iface_ip, config.mtu));
  ASSERT_TRUE(adapter->set_state(true));
  const std::string up = sh({"wg", "show", interface_name});
  EXPECT_NE(up.find("persistent keepalive: every 21 seconds"), std::string::npos) << up;
  // Routes go on once the adapter is up, as a bring-up adds them.
  const auto route = manager::platform::add_onlink_route(**ip_helper, luid,
                                                         boost::asio::ip::make_network_v4("198.51.100.2/32"));
  ASSERT_TRUE(route) << route.error().message();
  ASSERT_TRUE(manager::platform::set_interface_dns(**ip_helper, luid, config.name_servers, config.search_domains));

  const std::string addresses = sh({"ip", "addr", "show", "dev", interface_name});
  EXPECT_NE(addresses.find("inet 198.51.100.1/32"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("mtu 1380"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find(",UP"), std::string::npos) << addresses;
  const std::string routes = sh({"ip", "route", "show", "dev", interface_name});
  EXPECT_NE(routes.find("198.51.100.2 proto 77 scope link metric 5"), std::string::npos) << routes;
  EXPECT_EQ(read_file(dir.path() / "dns" / (interface_name + ".conf")),
            "nameserver 198.51.100.53\nsearch corp.example\n");

  const auto before = adapter->get_configuration();
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->peers.size(), 1u);
  EXPECT_TRUE(tests::support::ping("198.51.100.2"));
  const auto after = adapter->get_configuration();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_GT(after->peers[0].tx_bytes, before->peers[0].tx_bytes);
  EXPECT_GT(after->peers[0].rx_bytes, before->peers[0].rx_bytes);
  EXPECT_NE(after->peers[0].last_handshake, 0u);
  // wireguard-go's own lines, with the interface as prefix.
  EXPECT_TRUE(log.contains("wireguard [info]: (" + interface_name + ") "));

  // A second handle by name, closed, leaves the adapter; closing the
  // creating handle removes it.
  {
    auto opened = open_adapter(driver, kName);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->luid(), luid);
  }
  EXPECT_EQ(try_sh({"ip", "link", "show", interface_name}).exit_code, 0);
  *adapter = manager::wireguard::AdapterHandle(nullptr, nullptr);
  EXPECT_NE(try_sh({"ip", "link", "show", interface_name}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path(interface_name)));
  EXPECT_FALSE(open_adapter(driver, kName));
}

// A bring-up writes the configuration before it routes the peer's endpoint
// and sets the adapter up: nothing may leave before that, or the first
// handshake fails and the next comes only after wireguard-go's retry time.
TEST(DriverLibraryForReal, AnAdapterSendsNothingUntilItIsUp) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-tun");
  base::log::LogCapture log;
  const Peer peer(dir.path());
  // The peer's public address, reached only once the route below is in.
  sh({"ip", "-n", "mgpeer", "addr", "add", "203.0.113.1/32", "dev", "lo"});
  auto driver = library();
  ASSERT_TRUE(driver);
  auto adapter = manager::wireguard::create_adapter(driver, kName, "Marrowgate", kGuid);
  ASSERT_TRUE(adapter) << adapter.error().last_error;
  adapter->set_logging(AdapterLogging::OnWithPrefix);

  Config config = tunnel_config();
  config.endpoint = *manager::wireguard::parse_socket_address("203.0.113.1:51820");
  ASSERT_TRUE(adapter->set_configuration(manager::wireguard::adapter_configuration(config)));
  auto ip_helper = manager::platform::open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  ASSERT_TRUE(manager::platform::set_interface_address_and_mtu(**ip_helper, adapter->luid(), config.iface_ip,
                                                               config.mtu));
  sh({"ip", "route", "add", "203.0.113.1/32", "via", "192.0.2.2"});
  ASSERT_TRUE(adapter->set_state(true));

  EXPECT_TRUE(tests::support::wait_until([&] {
    const auto read = adapter->get_configuration();
    return read && read->peers.size() == 1 && read->peers[0].last_handshake != 0;
  })) << "no handshake with the peer";
  EXPECT_FALSE(log.contains("Failed to send handshake initiation"));
}

TEST(DriverLibraryForReal, CreatingAnAdapterThatExistsIsRefused) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto driver = library();
  ASSERT_TRUE(driver);
  auto first = manager::wireguard::create_adapter(driver, "mgtest0", "Marrowgate", kGuid);
  ASSERT_TRUE(first);
  EXPECT_EQ(kernel_name(), "mgtest0");  // a valid interface name is kept
  const auto second = manager::wireguard::create_adapter(driver, "mgtest0", "Marrowgate", kGuid);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().last_error, 183u);
}


// wireguard-go serving "mgkill0" loses its interface through `inflict`
// (given its pid). The interface's removal is the first sign of the end:
// the notice goes out then, before the process is reaped, with its socket
// file cleared and the handle answering as for an adapter that is gone. A
// new adapter of the same name is made while the old handle is still open,
// and closing the old one leaves the new one; the old process is reaped.
void expect_loss_reported_at_once(const std::function<void(pid_t pid, const std::string& interface_name)>& inflict) {
  base::log::LogCapture log;
  auto driver = library();
  ASSERT_TRUE(driver);
  const std::string name = "mgkill0";
  auto adapter = manager::wireguard::create_adapter(driver, name, "Marrowgate", kGuid);
  ASSERT_TRUE(adapter);
  ASSERT_NE(adapter->luid(), 0u);
  ASSERT_EQ(adapter->is_up(), false);
  const auto pid = tests::support::wireguard_go_serving(name);
  ASSERT_TRUE(pid);

  ASSERT_NO_FATAL_FAILURE(inflict(*pid, name));
  const std::string notice =
      "wireguard [error]: Adapter ended unexpectedly: " + name + " (wireguard-go lost its interface)";
  const std::string reaped = "wireguard [info]: wireguard-go for " + name + " killed by signal 9";
  ASSERT_TRUE(tests::support::wait_until([&] { return log.contains(notice); }));
  EXPECT_FALSE(std::filesystem::exists(socket_path(name)));
  EXPECT_EQ(adapter->luid(), 0u);
  EXPECT_EQ(adapter->is_up(), std::nullopt);
  EXPECT_FALSE(adapter->get_configuration());
  EXPECT_NE(try_sh({"ip", "link", "show", name}).exit_code, 0);
  ASSERT_TRUE(tests::support::wait_until([&] { return log.contains(reaped); }));
  const auto lines = log.lines();
  const auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.contains(text); });
  };
  EXPECT_LT(at(notice), at(reaped)) << "the notice came only once the process was reaped";

  auto again = manager::wireguard::create_adapter(driver, name, "Marrowgate", kGuid);
  ASSERT_TRUE(again) << again.error().last_error;
  *adapter = manager::wireguard::AdapterHandle(nullptr, nullptr);
  EXPECT_EQ(try_sh({"ip", "link", "show", name}).exit_code, 0);
  EXPECT_NE(again->luid(), 0u);
  EXPECT_TRUE(again->get_configuration());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid))) << "not reaped";
}

// The kernel tears the interface down as it ends the process.
TEST(DriverLibraryForReal, AWireguardGoKilledOutrightIsReportedAsItsInterfaceGoes) {
  MG_ENTER_PRIVATE_NETWORK(network);
  expect_loss_reported_at_once([](pid_t pid, const std::string&) { ASSERT_EQ(::kill(pid, SIGKILL), 0); });
}

// The removal alone ends the adapter, though the process cannot end by
// itself.
TEST(DriverLibraryForReal, AnInterfaceRemovedUnderAStoppedWireguardGoEndsItsAdapter) {
  MG_ENTER_PRIVATE_NETWORK(network);
  expect_loss_reported_at_once([](pid_t pid, const std::string& interface_name) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    sh({"ip", "link", "del", interface_name});
  });
}

TEST(DriverLibraryForReal, AnAdapterGoesWithItsProcessEvenAKilledOne) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-tun");
  const auto out = dir.path() / "holder.out";
  auto holder = tests::support::Child::spawn(MG_TUN_ADAPTER_HOLDER, {MG_LIBTUN_DIR, "mgheld0"},
                                             tests::support::Environment::inherited(),
                                             {.out = out, .err = dir.path() / "holder.err"});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(tests::support::wait_until([&] { return read_file(out) == "ready\n"; }))
      << read_file(dir.path() / "holder.err");
  ASSERT_EQ(try_sh({"ip", "link", "show", "mgheld0"}).exit_code, 0);
  ASSERT_TRUE(holder->signal(SIGKILL));
  holder->wait();
  EXPECT_TRUE(tests::support::wait_until([] { return try_sh({"ip", "link", "show", "mgheld0"}).exit_code != 0; }));
  EXPECT_TRUE(tests::support::wait_until([] { return !std::filesystem::exists(socket_path("mgheld0")); }));
}


// A configuration socket that answers every "get=1" with one peer whose
// counters are `tx` and `rx` and as many allowed networks as `networks`,
// and counts the requests.
class FakeConfigurationSocket {
 public:
  explicit FakeConfigurationSocket(const std::string& interface_name) {
    std::filesystem::create_directories(kSocketFolder);
    const std::string path = socket_path(interface_name).string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener_, 8), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~FakeConfigurationSocket() {
    stop_ = true;
    server_.join();
    ::close(listener_);
  }

  std::atomic<std::uint64_t> tx{0}, rx{0};
  std::atomic<int> networks{1};
  std::atomic<int> requests{0};

  // Every byte any client wrote to it.
  std::string received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char chunk[256];
      while (request.find("\n\n") == std::string::npos) {
        const ssize_t got = ::read(connection, chunk, sizeof chunk);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      {
        const std::lock_guard lock(mutex_);
        received_ += request;
      }
      ++requests;
      std::string answer =
          "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
          "public_key=abababababababababababababababababababababababababababababababab\n"
          "tx_bytes=" + std::to_string(tx.load()) + "\nrx_bytes=" + std::to_string(rx.load()) + "\n";
      for (int n = 0; n < networks.load(); ++n) answer += "allowed_ip=198.51.100." + std::to_string(n) + "/32\n";
      answer += "errno=0\n\n";
      // A client that hung up unanswered must not end the test with SIGPIPE.
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread server_;
};

// An adapter the library created speaks only to the wireguard-go it started:
// a listener that took its socket's name since (another program, or a
// wireguard-go of another network namespace sharing the folder) gets neither
// the private key nor any request.
TEST(DriverLibraryForReal, AForeignListenerAtTheAdaptersSocketGetsNothing) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto driver = library();
  ASSERT_TRUE(driver);
  auto adapter = manager::wireguard::create_adapter(driver, "mgfoe0", "Marrowgate", kGuid);
  ASSERT_TRUE(adapter) << adapter.error().last_error;
  ASSERT_TRUE(std::filesystem::remove(socket_path("mgfoe0")));
  FakeConfigurationSocket foreign("mgfoe0");

  const auto set = adapter->set_configuration(manager::wireguard::adapter_configuration(tunnel_config()));
  EXPECT_FALSE(set);
  EXPECT_FALSE(adapter->get_configuration());
  EXPECT_EQ(foreign.received(), "");
}

// On Linux an adapter ends with the process that made it: a listener at an
// adapter's socket name before this library made one there is another
// program's. Opening finds no adapter there, creating refuses the name, and
// the listener is sent no byte, the private key least of all.
TEST(DriverLibraryForReal, AListenerAtTheNameBeforeAnyAdapterGetsNothing) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto driver = library();
  ASSERT_TRUE(driver);
  FakeConfigurationSocket foreign("mgfoe1");

  const auto opened = open_adapter(driver, "mgfoe1");
  EXPECT_FALSE(opened) << "an adapter this library did not start was opened";
  if (opened) (void)opened->set_configuration(manager::wireguard::adapter_configuration(tunnel_config()));
  const auto created = manager::wireguard::create_adapter(driver, "mgfoe1", "Marrowgate", kGuid);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().last_error, 183u);
  EXPECT_EQ(foreign.received(), "");

  // The library's own adapter is found while it lives, and only it.
  auto own = manager::wireguard::create_adapter(driver, "mgown0", "Marrowgate", kGuid);
  ASSERT_TRUE(own) << own.error().last_error;
  auto again = open_adapter(driver, "mgown0");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->set_configuration(manager::wireguard::adapter_configuration(tunnel_config())));
  EXPECT_TRUE(again->get_configuration());
}

// Reading an adapter's configuration asks the driver for the size, then for
// the bytes; the traffic counters are read that way every second. Each read
// costs one exchange with the adapter's process, and sees its state at the
// time of the read.
TEST(DriverLibraryConfigurationRead, EachReadIsOneExchangeAndSeesTheCurrentState) {
  MG_ENTER_PRIVATE_NETWORK(network);
  FakeConfigurationSocket fake("mgfake0");
  auto driver = own_listeners_library();
  ASSERT_TRUE(driver);
  auto adapter = open_adapter(driver, "mgfake0");
  ASSERT_TRUE(adapter) << adapter.error().message();
  const int after_open = fake.requests.load();

  struct Case {
    std::uint64_t tx, rx;
    int networks;
  };
  // The same, new counters, more networks than the last read (a bigger
  // answer), fewer again.
  const Case cases[] = {{10, 20, 1}, {10, 20, 1}, {1500, 2600, 1}, {1600, 2700, 40}, {1700, 2800, 2}};
  int reads = 0;
  for (const Case& c : cases) {
    fake.tx = c.tx;
    fake.rx = c.rx;
    fake.networks = c.networks;
    const auto read = adapter->get_configuration();
    ++reads;
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->peers.size(), 1u);
    EXPECT_EQ(read->peers[0].tx_bytes, c.tx);
    EXPECT_EQ(read->peers[0].rx_bytes, c.rx);
    EXPECT_EQ(read->peers[0].allowed_ips.size(), static_cast<std::size_t>(c.networks));
    EXPECT_EQ(fake.requests.load() - after_open, reads) << "read " << reads;
  }
}

// The raw entry point: a size query whose answer is not fetched at once
// does not hand an old state to a later call, nor does one made on
// another thread.
TEST(DriverLibraryConfigurationRead, ALeftOverSizeQueryServesNoLaterRead) {
  MG_ENTER_PRIVATE_NETWORK(network);
  FakeConfigurationSocket fake("mgfake1");
  auto driver = own_listeners_library();
  ASSERT_TRUE(driver);
  const std::u16string name = u"mgfake1";
  const auto handle = driver->api().open_adapter(name.c_str());
  ASSERT_NE(handle, nullptr);
  const auto get = driver->api().get_configuration;
  const auto size_query = [&] {
    std::uint32_t size = 0;
    errno = 0;
    EXPECT_EQ(get(handle, nullptr, &size), 0);
    EXPECT_EQ(errno, static_cast<int>(manager::wireguard::abi::kErrorMoreData));
    return size;
  };
  const auto tx_of = [&](std::vector<manager::wireguard::abi::WgInterface>& storage, std::uint32_t size) {
    EXPECT_NE(get(handle, storage.data(), &size), 0);
    const auto decoded = manager::wireguard::decode_configuration(std::as_bytes(std::span(storage)).first(size));
    EXPECT_TRUE(decoded && decoded->peers.size() == 1);
    return decoded && !decoded->peers.empty() ? decoded->peers[0].tx_bytes : 0;
  };
  std::vector<manager::wireguard::abi::WgInterface> storage(64);

  fake.tx = 1;
  const std::uint32_t size = size_query();
  ASSERT_GT(size, 0u);
  fake.tx = 2;
  // Another thread's read is its own.
  std::thread([&] { EXPECT_EQ(tx_of(storage, size), 2u); }).join();
  // This thread's size query is stale a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(tx_of(storage, size), 2u);
  // And once taken it is gone: the next call with a buffer reads again.
  fake.tx = 3;
  (void)size_query();
  EXPECT_EQ(tx_of(storage, size), 3u);
  fake.tx = 4;
  EXPECT_EQ(tx_of(storage, size), 4u);
  driver->api().close_adapter(handle);
}

}  // namespace
}  // namespace tun
