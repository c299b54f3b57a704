// The driver stand-in in a private network namespace: the requests written
// to its device through the agent's own client reach the log and switch its
// nftables table before the write completes, a failure to apply one fails
// the write, and the table goes with the driver, also with one that was
// killed.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "firewall_driver_client/device.hpp"
#include "manager/src/wifi_protection/firewall.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/machine/machine.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

namespace fdc = firewall_driver_client;
namespace ts = tests::support;

bool table_present() {
  return ts::try_sh({"nft", "list", "table", "inet", "mg_firewall_driver"}).exit_code == 0;
}

std::string table_text() { return ts::try_sh({"nft", "list", "table", "inet", "mg_firewall_driver"}).out; }

// The device once the driver serves it. The socket's file appears a moment
// before the driver listens on it (or is a killed driver's); a refused open
// leaves no connection behind, so it can be tried again.
std::unique_ptr<manager::platform::DeviceHandle> open_device() {
  auto devices = manager::platform::make_device_files();
  auto device = fdc::open_firewall_device(*devices);
  ts::wait_until([&] {
    if (!device) device = fdc::open_firewall_device(*devices);
    return device.has_value();
  });
  EXPECT_TRUE(device) << device.error().message();
  return device ? std::move(*device) : nullptr;
}

base::Result<void, fdc::FirewallDriverError> try_send(bool block) {
  auto device = open_device();
  if (!device) return base::unexpected(fdc::FirewallDriverError(fdc::FirewallDriverError::DriverNotLoaded{}));
  return fdc::send_firewall_request(*device, fdc::BlockInboundRequest{block});
}

void send(bool block) {
  auto sent = try_send(block);
  ASSERT_TRUE(sent) << sent.error().message();
}

// An nft that refuses every script, as a broken nftables would.
std::filesystem::path broken_nft(const std::filesystem::path& dir) {
  const auto path = dir / "broken-nft";
  std::ofstream(path) << "#!/bin/sh\necho 'Error: Could not process rule: Operation not supported' >&2\nexit 1\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(FirewallDriverStandIn, AppliesRequestsAndRemovesItsTableWhenStopped) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-driver");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  const auto socket = folder.path() / "OstraWfpDevice";
  const auto log = folder.path() / "OstraWfpDevice.log";

  // No driver yet: the device is missing, as on Windows (2).
  auto devices = manager::platform::make_device_files();
  auto missing = fdc::open_firewall_device(*devices);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Error opening device (\\\\.\\OstraWfpDevice\\filenamedoesntmatter): 0x2");

  auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
  ASSERT_TRUE(driver);
  ASSERT_TRUE(ts::wait_until([&] { return std::filesystem::exists(socket); }));

  send(true);
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(log).size() == 1; }));
  EXPECT_TRUE(table_present());
  const std::string text = table_text();
  EXPECT_NE(text.find("policy drop"), std::string::npos) << text;
  EXPECT_NE(text.find("ct state established,related accept"), std::string::npos) << text;

  send(false);
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(log).size() == 2; }));
  EXPECT_FALSE(table_present());

  send(true);
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(log).size() == 3; }));
  EXPECT_TRUE(table_present());
  EXPECT_EQ(ts::read_lines(log), (std::vector<std::string>{"0601", "0600", "0601"}));

  ASSERT_TRUE(driver->signal(SIGTERM));
  EXPECT_EQ(driver->wait(), 0);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(std::filesystem::exists(socket));
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

// The write completes once the request is in force, and fails when the
// driver cannot apply it: the caller then knows that nothing blocks.
TEST(FirewallDriverStandIn, AWriteCompletesOnceAppliedAndFailsWhenNftDoes) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-answer");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  {
    auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
    ASSERT_TRUE(driver);
    send(true);
    EXPECT_TRUE(table_present()) << "the write completed before the block was in force";
    ASSERT_TRUE(driver->signal(SIGTERM));
    EXPECT_EQ(driver->wait(), 0);
  }
  auto environment = ts::Environment::inherited();
  environment.set("MG_FIREWALL_DRIVER_NFT", broken_nft(folder.path()).string());
  auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, environment);
  ASSERT_TRUE(driver);
  const auto refused = try_send(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Error writing to device 0x1F");
  EXPECT_FALSE(table_present());
  ASSERT_TRUE(driver->signal(SIGTERM));
  EXPECT_EQ(driver->wait(), 0);
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

// A killed driver cannot remove its table; the next one does as it starts.
TEST(FirewallDriverStandIn, AKilledDriversTableGoesWhenTheNextOneStarts) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-killed");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  auto killed = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
  ASSERT_TRUE(killed);
  send(true);
  ASSERT_TRUE(killed->signal(SIGKILL));
  killed->wait();
  EXPECT_TRUE(table_present());

  auto next = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
  ASSERT_TRUE(next);
  ASSERT_TRUE(open_device());
  EXPECT_FALSE(table_present());
  ASSERT_TRUE(next->signal(SIGTERM));
  EXPECT_EQ(next->wait(), 0);
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

// The device's answer as the agent's write reads it, from a driver that
// answers as told, goes away, or stays silent.
TEST(SocketDevice, AWriteReportsTheDriversAnswer) {
  ts::TempDir folder("mg-device-answer");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  namespace mp = manager::platform;
  mp::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder.path() / "OstraWfpDevice").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  struct Case {
    const char* name;
    std::optional<std::array<std::uint8_t, 4>> answer;  // none: closes without one
    bool silent;
    std::string message;  // empty: the write succeeds
  };
  const Case cases[] = {
      {"success", std::array<std::uint8_t, 4>{0, 0, 0, 0}, false, ""},
      {"the driver's failure", std::array<std::uint8_t, 4>{0x1F, 0, 0, 0}, false, "Error writing to device 0x1F"},
      {"gone without an answer", std::nullopt, false, "Error writing to device 0x1F"},
      {"no answer in time", std::nullopt, true, "Error writing to device 0x5B4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto devices = mp::make_device_files(std::chrono::milliseconds(300));
    auto device = fdc::open_firewall_device(*devices);
    ASSERT_TRUE(device);
    mp::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::thread driver([&] {
      std::array<std::uint8_t, 16> request{};
      EXPECT_EQ(::recv(accepted.get(), request.data(), request.size(), 0), 2);
      if (c.answer) ::send(accepted.get(), c.answer->data(), c.answer->size(), MSG_NOSIGNAL);
      if (!c.silent) accepted.reset();
    });
    const auto sent = fdc::send_firewall_request(**device, fdc::BlockInboundRequest{true});
    driver.join();
    EXPECT_EQ(sent ? std::string() : sent.error().message(), c.message);
  }
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

}  // namespace

namespace {

// The whole driver path as the agent walks it: the service registered in
// mg-scm for the stand-in beside the executable, started, its device opened
// and written; switched off again, the service and the table are gone.
TEST(FirewallDriverStandIn, ConfiguredThroughTheServiceManager) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-scm");
  const auto platform_dir = folder.path() / "platform";
  std::filesystem::create_directory(platform_dir, folder.path());
  std::filesystem::permissions(platform_dir, std::filesystem::perms::owner_all);
  ::setenv("MARROWGATE_PLATFORM_DIR", platform_dir.c_str(), 1);
  auto environment = ts::Environment::inherited();
  environment.set("MARROWGATE_PLATFORM_DIR", platform_dir.string());
  auto scm = ts::ScmServe::start(MG_SCM, folder.path(), environment);
  ASSERT_TRUE(scm);
  ::setenv("MG_SCM_SOCKET", (folder.path() / "scm.sock").c_str(), 1);

  manager::wifi_protection::FirewallPlatform platform = manager::machine::firewall_platform();
  platform.executable_path = [&]() -> base::Result<std::filesystem::path> {
    return folder.path() / "marrowgate-service";
  };

  // No driver file beside the executable: the start fails with 2.
  auto missing = manager::wifi_protection::configure_firewall_driver(platform, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start service");
  EXPECT_EQ(missing.error().os_code, 2u);

  std::filesystem::copy_file(MG_FIREWALL_DRIVER, folder.path() / "ostra_wfp.sys");
  auto on = manager::wifi_protection::configure_firewall_driver(platform, true);
  ASSERT_TRUE(on) << on.error().error.diagnostic();
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(platform_dir / "OstraWfpDevice.log").size() == 1; }));
  EXPECT_EQ(ts::read_lines(platform_dir / "OstraWfpDevice.log"), std::vector<std::string>{"0601"});
  EXPECT_TRUE(table_present());
  EXPECT_EQ(scm->scm({"query", "MarrowgateFirewall"}).out.substr(0, 13), "state=RUNNING");

  ASSERT_TRUE(manager::wifi_protection::configure_firewall_driver(platform, false));
  EXPECT_FALSE(table_present());
  EXPECT_EQ(scm->scm({"query", "MarrowgateFirewall"}).exit_code, 1);

  // A driver killed while it blocks leaves its table behind; switching off
  // removes it all the same.
  ASSERT_TRUE(manager::wifi_protection::configure_firewall_driver(platform, true));
  const std::string listed = scm->scm({"list"}).out;
  const auto pid_at = listed.find("pid=");
  ASSERT_NE(pid_at, std::string::npos) << listed;
  ASSERT_EQ(::kill(std::stoi(listed.substr(pid_at + 4)), SIGKILL), 0);
  ASSERT_TRUE(scm->wait_for_state("MarrowgateFirewall", "state=STOPPED"));
  EXPECT_TRUE(table_present());
  ASSERT_TRUE(manager::wifi_protection::configure_firewall_driver(platform, false));
  EXPECT_FALSE(table_present());
  EXPECT_EQ(scm->scm({"query", "MarrowgateFirewall"}).exit_code, 1);
  ::unsetenv("MG_SCM_SOCKET");
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

}  // namespace

namespace {

// A peer namespace "mgpeer" on a veth pair (192.0.2.1 here, 192.0.2.2
// there), each side listening on port 8080.
class VethPeer {
 public:
  VethPeer() {
    ts::sh({"ip", "netns", "add", "mgpeer"});
    ts::sh({"ip", "link", "add", "mgveth0", "type", "veth", "peer", "name", "mgveth1", "netns", "mgpeer"});
    ts::sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "mgveth0"});
    ts::sh({"ip", "link", "set", "mgveth0", "up"});
    ts::sh({"ip", "-n", "mgpeer", "addr", "add", "192.0.2.2/24", "dev", "mgveth1"});
    ts::sh({"ip", "-n", "mgpeer", "link", "set", "mgveth1", "up"});
    here_ = ts::TcpSocket::listen_on("192.0.2.1", 8080);
    ts::in_named_network("mgpeer", [&] { there_ = ts::TcpSocket::listen_on("192.0.2.2", 8080); });
  }
  const ts::TcpSocket& there() const { return there_; }

  // Whether a new connection from the peer gets through to us.
  static bool inbound() {
    bool connected = false;
    ts::in_named_network("mgpeer", [&] { connected = bool(ts::TcpSocket::connect_to("192.0.2.1", 8080)); });
    return connected;
  }

 private:
  ts::TcpSocket here_;
  ts::TcpSocket there_;
};

// With a veth peer: while the driver blocks, a new connection from the peer
// gets no answer, yet a connection made from here still hears the peer's
// replies; once the block is lifted the peer connects again.
TEST(FirewallDriverStandIn, BlocksNewInboundConnectionsButNotRepliesToOurOwn) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-veth");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  const VethPeer peer;
  const auto& there = peer.there();
  const auto inbound = &VethPeer::inbound;
  ASSERT_TRUE(inbound()) << "the peer reaches us before anything blocks";

  auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
  ASSERT_TRUE(driver);
  ASSERT_TRUE(ts::wait_until([&] { return std::filesystem::exists(folder.path() / "OstraWfpDevice"); }));
  const auto log = folder.path() / "OstraWfpDevice.log";
  send(true);
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(log).size() == 1; }));
  EXPECT_FALSE(inbound());
  const ts::TcpSocket outbound = ts::TcpSocket::connect_to("192.0.2.2", 8080);
  ASSERT_TRUE(outbound);
  EXPECT_TRUE(ts::reply_arrives(there, outbound));

  send(false);
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(log).size() == 2; }));
  EXPECT_TRUE(inbound());
  ASSERT_TRUE(driver->signal(SIGTERM));
  EXPECT_EQ(driver->wait(), 0);
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

// Another program removes the driver's table, or changes it, while the
// driver blocks: new connections from the peer get in, until the driver
// looks at its table again (every few seconds, and before it applies the
// next write) and puts it back, saying so at WARN in its log.
TEST(FirewallDriverStandIn, PutsItsTableBackWhenAnotherProgramRemovesOrChangesIt) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-tamper");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  const VethPeer peer;
  const auto driver_log = folder.path() / "driver.err";
  auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited(), {.out = std::nullopt, .err = driver_log});
  ASSERT_TRUE(driver);
  send(true);
  ASSERT_FALSE(VethPeer::inbound());
  const std::string applied = table_text();
  const auto warnings = [&] {
    const auto lines = ts::read_lines(driver_log);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("mg-firewall-driver: WARN: "); });
  };

  struct Case {
    const char* name;
    std::string tamper;  // an nft command
    bool by_a_write;     // the next write (an ignored kind) finds it, else the driver's own look
  };
  const Case cases[] = {
      {"table deleted, found by the look", "delete table inet mg_firewall_driver", false},
      {"rule let in, found by the look", "insert rule inet mg_firewall_driver input tcp dport 8080 accept", false},
      {"table deleted, found by a write", "delete table inet mg_firewall_driver", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warned = warnings();
    ts::sh({"nft", c.tamper});
    if (c.by_a_write) {
      auto device = open_device();
      ASSERT_TRUE(device);
      ASSERT_TRUE(fdc::send_firewall_request(*device, fdc::EmptyRequest<4>{}));
      EXPECT_EQ(table_text(), applied) << "the write completed before the table was back";
    } else {
      // The door is open until the driver's look, unless that came first.
      EXPECT_TRUE(VethPeer::inbound() || table_text() == applied) << "the tampering did not open the door";
      EXPECT_TRUE(ts::wait_until([&] { return table_text() == applied; })) << table_text();
    }
    EXPECT_FALSE(VethPeer::inbound());
    EXPECT_EQ(warnings(), warned + 1);
  }
  ASSERT_TRUE(driver->signal(SIGTERM));
  EXPECT_EQ(driver->wait(), 0);
  EXPECT_FALSE(table_present());
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

}  // namespace

namespace {

namespace mp = manager::platform;

// A UDP socket on a link-local address of `interface`.
mp::UniqueFd udp_on(const char* link_local, std::uint16_t port, const char* interface) {
  mp::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(port);
  at.sin6_scope_id = ::if_nametoindex(interface);
  EXPECT_EQ(::inet_pton(AF_INET6, link_local, &at.sin6_addr), 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  return fd;
}

void send_udp(const mp::UniqueFd& from, const char* link_local, std::uint16_t port, const char* interface) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_scope_id = ::if_nametoindex(interface);
  ASSERT_EQ(::inet_pton(AF_INET6, link_local, &to.sin6_addr), 1);
  ASSERT_EQ(::sendto(from.get(), "dhcp", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
}

bool datagram_arrives(const mp::UniqueFd& at) {
  pollfd ready{at.get(), POLLIN, 0};
  char buffer[16];
  return ::poll(&ready, 1, 1500) == 1 && ::recv(at.get(), buffer, sizeof buffer, 0) == 4;
}

// With IPv6 on the veth pair: neighbour discovery and DHCPv6 replies still
// come in while the driver blocks, so the namespace reaches its neighbour
// (the neighbour entries are made anew under the block) and its own
// connections get their replies; a new connection from the peer gets no
// answer, over IPv6 as over IPv4, until the block is lifted.
TEST(FirewallDriverStandIn, KeepsIpv6WorkingWhileItRefusesNewInboundConnections) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-ipv6");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  ts::sh({"ip", "netns", "add", "mgpeer"});
  ts::sh({"ip", "link", "add", "mgveth0", "type", "veth", "peer", "name", "mgveth1", "netns", "mgpeer"});
  ts::sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "mgveth0"});
  ts::sh({"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "mgveth0", "nodad"});
  ts::sh({"ip", "-6", "addr", "add", "fe80::1/64", "dev", "mgveth0", "nodad"});
  ts::sh({"ip", "link", "set", "mgveth0", "up"});
  ts::sh({"ip", "-n", "mgpeer", "addr", "add", "192.0.2.2/24", "dev", "mgveth1"});
  ts::sh({"ip", "-n", "mgpeer", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "mgveth1", "nodad"});
  ts::sh({"ip", "-n", "mgpeer", "-6", "addr", "add", "fe80::2/64", "dev", "mgveth1", "nodad"});
  ts::sh({"ip", "-n", "mgpeer", "link", "set", "mgveth1", "up"});
  const ts::TcpSocket here6 = ts::TcpSocket::listen_on("2001:db8:1::1", 8080);
  const ts::TcpSocket here4 = ts::TcpSocket::listen_on("192.0.2.1", 8080);
  ts::TcpSocket there;
  ts::in_named_network("mgpeer", [&] { there = ts::TcpSocket::listen_on("2001:db8:1::2", 8080); });
  const auto inbound = [](const char* address) {
    bool connected = false;
    ts::in_named_network("mgpeer", [&] { connected = bool(ts::TcpSocket::connect_to(address, 8080)); });
    return connected;
  };
  ASSERT_TRUE(inbound("2001:db8:1::1")) << "the peer reaches us over IPv6 before anything blocks";

  auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
  ASSERT_TRUE(driver);
  send(true);
  ts::sh({"ip", "-6", "neigh", "flush", "dev", "mgveth0"});
  ts::sh({"ip", "-n", "mgpeer", "-6", "neigh", "flush", "dev", "mgveth1"});
  EXPECT_TRUE(ts::ping6("2001:db8:1::2")) << "no IPv6 ping to the neighbour under the block";
  const ts::TcpSocket outbound = ts::TcpSocket::connect_to("2001:db8:1::2", 8080);
  ASSERT_TRUE(outbound) << "no IPv6 connection to the neighbour under the block";
  EXPECT_TRUE(ts::reply_arrives(there, outbound));
  EXPECT_FALSE(inbound("2001:db8:1::1"));
  EXPECT_FALSE(inbound("192.0.2.1"));

  // A DHCPv6 server's reply reaches the client's port; the same datagram to
  // another port does not.
  const auto client = udp_on("fe80::1", 546, "mgveth0");
  const auto other = udp_on("fe80::1", 5546, "mgveth0");
  ts::in_named_network("mgpeer", [&] {
    const auto server = udp_on("fe80::2", 547, "mgveth1");
    send_udp(server, "fe80::1", 546, "mgveth1");
    send_udp(server, "fe80::1", 5546, "mgveth1");
  });
  EXPECT_TRUE(datagram_arrives(client)) << "the DHCPv6 reply was dropped";
  EXPECT_FALSE(datagram_arrives(other));

  send(false);
  EXPECT_TRUE(inbound("2001:db8:1::1"));
  EXPECT_TRUE(inbound("192.0.2.1"));
  ASSERT_TRUE(driver->signal(SIGTERM));
  EXPECT_EQ(driver->wait(), 0);
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

}  // namespace

namespace {

namespace mp = manager::platform;

// The documentation ranges' multicast groups (RFC 5771, RFC 6676).
constexpr const char* kGroup4 = "233.252.0.1";
constexpr const char* kGroup6 = "ff02::db8:0:1";
constexpr std::uint8_t kModeIsExclude = 2;  // a current-state record: the answer to a query

void set_option(const mp::UniqueFd& fd, int level, int name, const void* value, socklen_t size) {
  EXPECT_EQ(::setsockopt(fd.get(), level, name, value, size), 0) << level << "/" << name << ": " << std::strerror(errno);
}

// A socket of this namespace that listens to `group` on `interface`, as an
// application does.
mp::UniqueFd listen_to(const char* group, const char* interface) {
  const unsigned index = ::if_nametoindex(interface);
  if (std::string_view(group).find(':') != std::string_view::npos) {
    mp::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ipv6_mreq join{};
    EXPECT_EQ(::inet_pton(AF_INET6, group, &join.ipv6mr_multiaddr), 1);
    join.ipv6mr_interface = index;
    set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join);
    return fd;
  }
  mp::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ip_mreqn join{};
  EXPECT_EQ(::inet_pton(AF_INET, group, &join.imr_multiaddr), 1);
  join.imr_ifindex = static_cast<int>(index);
  set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  return fd;
}

// A multicast router's querier on `interface`, as a snooping switch hears
// it: general queries (MLDv2 from its link-local address, IGMPv3) with hop
// limit and TTL 1 and the router alert, and the reports they are answered
// with.
class Querier {
 public:
  explicit Querier(const char* interface) : index_(::if_nametoindex(interface)) {
    mld_ = mp::UniqueFd(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    from.sin6_scope_id = index_;
    EXPECT_EQ(::inet_pton(AF_INET6, "fe80::2", &from.sin6_addr), 1);
    EXPECT_EQ(::bind(mld_.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    const int one = 1;
    const int off = 0;
    set_option(mld_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index_, sizeof index_);
    set_option(mld_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof one);
    set_option(mld_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
    // A hop-by-hop header with the router alert for MLD, padded to 8 bytes.
    const std::array<unsigned char, 8> router_alert{0, 0, 5, 2, 0, 0, 1, 0};
    set_option(mld_, IPPROTO_IPV6, IPV6_HOPOPTS, router_alert.data(), router_alert.size());
    icmp6_filter reports{};
    ICMP6_FILTER_SETBLOCKALL(&reports);
    ICMP6_FILTER_SETPASS(143, &reports);  // MLDv2 report
    set_option(mld_, IPPROTO_ICMPV6, ICMP6_FILTER, &reports, sizeof reports);
    ipv6_mreq routers{};
    EXPECT_EQ(::inet_pton(AF_INET6, "ff02::16", &routers.ipv6mr_multiaddr), 1);
    routers.ipv6mr_interface = index_;
    set_option(mld_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &routers, sizeof routers);

    igmp_ = mp::UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP));
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(index_);
    set_option(igmp_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    const unsigned char ttl = 1;
    const unsigned char no_loop = 0;
    set_option(igmp_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    set_option(igmp_, IPPROTO_IP, IP_MULTICAST_LOOP, &no_loop, sizeof no_loop);
    const std::array<unsigned char, 4> ip_router_alert{0x94, 0x04, 0, 0};
    set_option(igmp_, IPPROTO_IP, IP_OPTIONS, ip_router_alert.data(), ip_router_alert.size());
    ip_mreqn v3_routers{};
    EXPECT_EQ(::inet_pton(AF_INET, "224.0.0.22", &v3_routers.imr_multiaddr), 1);
    v3_routers.imr_ifindex = static_cast<int>(index_);
    set_option(igmp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &v3_routers, sizeof v3_routers);
  }

  // Sends a general MLDv2 query to all nodes, again each second as a
  // starting querier does (the link may still be coming up); true once a
  // report answers one with a current-state record of `group`.
  bool mld_answered(const char* group) {
    drain(mld_);
    in6_addr wanted{};
    EXPECT_EQ(::inet_pton(AF_INET6, group, &wanted), 1);
    return answered([&] { send_mld_query(); },
                    [&] { return report_arrives(mld_, 0, 143, {reinterpret_cast<const unsigned char*>(&wanted), sizeof wanted}); });
  }

  // The same with general IGMPv3 queries to all systems.
  bool igmp_answered(const char* group) {
    drain(igmp_);
    in_addr wanted{};
    EXPECT_EQ(::inet_pton(AF_INET, group, &wanted), 1);
    return answered([&] { send_igmp_query(); },
                    [&] { return report_arrives(igmp_, -1, 0x22, {reinterpret_cast<const unsigned char*>(&wanted), sizeof wanted}); });
  }

 private:
  static bool answered(const std::function<void()>& query, const std::function<bool()>& answer) {
    for (int round = 0; round < 10; ++round) {
      query();
      if (answer()) return true;
    }
    return false;
  }

  void send_mld_query() {
    // Type 130, maximum response delay 1000 ms, the unspecified address
    // (general), QRV 2, QQIC 125, no sources; the kernel sums it.
    std::array<unsigned char, 28> query{130, 0, 0, 0, 0x03, 0xE8};
    query[24] = 2;
    query[25] = 125;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_scope_id = index_;
    EXPECT_EQ(::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr), 1);
    // Refused while the link is still coming up: the next round asks again.
    (void)::sendto(mld_.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void send_igmp_query() {
    // Type 0x11, maximum response time 1 s, group 0 (general), QRV 2,
    // QQIC 125, no sources.
    std::array<unsigned char, 12> query{0x11, 10};
    query[8] = 2;
    query[9] = 125;
    const std::uint16_t sum = internet_checksum(query);
    query[2] = static_cast<unsigned char>(sum >> 8);
    query[3] = static_cast<unsigned char>(sum & 0xFF);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, "224.0.0.1", &to.sin_addr), 1);
    (void)::sendto(igmp_.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  static std::uint16_t internet_checksum(std::span<const unsigned char> data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

  static void drain(const mp::UniqueFd& fd) {
    std::array<unsigned char, 2048> buffer{};
    while (::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
  }

  // Whether a report of `type` with a current-state record of `group`
  // arrives on `fd` within 1.5 s (an answer is due within 1 s).
  // `header` is the IP header's length before the report (-1: read from
  // the IPv4 header, which raw IPv4 sockets pass on).
  static bool report_arrives(const mp::UniqueFd& fd, int header, unsigned char type,
                             std::span<const unsigned char> group) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::array<unsigned char, 2048> buffer{};
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) continue;
      std::span<const unsigned char> packet(buffer.data(), static_cast<std::size_t>(got));
      const std::size_t skip = header >= 0 ? static_cast<std::size_t>(header) : (packet[0] & 0x0Fu) * 4u;
      if (packet.size() < skip + 8) continue;
      const auto report = packet.subspan(skip);
      if (report[0] != type) continue;
      std::size_t at = 8;
      for (unsigned records = report[6] << 8 | report[7]; records > 0; --records) {
        if (report.size() < at + 4 + group.size()) break;
        const unsigned sources = report[at + 2] << 8 | report[at + 3];
        const auto address = report.subspan(at + 4, group.size());
        if (report[at] == kModeIsExclude && std::equal(address.begin(), address.end(), group.begin())) return true;
        at += 4 + group.size() * (1 + sources) + 4u * report[at + 1];
      }
    }
    return false;
  }

  unsigned index_;
  mp::UniqueFd mld_;
  mp::UniqueFd igmp_;
};

// Under the block, a multicast router's general queries still come in
// (MLD beside neighbour discovery, and IGMP), so the host answers with the
// groups it listens to; a switch that snoops them keeps forwarding those
// groups to it, where unanswered memberships would expire.
TEST(FirewallDriverStandIn, MulticastQueriesStillComeInSoTheGroupsWeListenToAreAnswered) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-multicast");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  ts::sh({"ip", "netns", "add", "mgpeer"});
  ts::sh({"ip", "link", "add", "mgveth0", "type", "veth", "peer", "name", "mgveth1", "netns", "mgpeer"});
  ts::sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "mgveth0"});
  ts::sh({"ip", "-6", "addr", "add", "fe80::1/64", "dev", "mgveth0", "nodad"});
  ts::sh({"ip", "link", "set", "mgveth0", "up"});
  ts::sh({"ip", "-n", "mgpeer", "addr", "add", "192.0.2.2/24", "dev", "mgveth1"});
  ts::sh({"ip", "-n", "mgpeer", "-6", "addr", "add", "fe80::2/64", "dev", "mgveth1", "nodad"});
  ts::sh({"ip", "-n", "mgpeer", "link", "set", "mgveth1", "up"});
  const auto listening6 = listen_to(kGroup6, "mgveth0");
  const auto listening4 = listen_to(kGroup4, "mgveth0");
  std::optional<Querier> querier;
  ts::in_named_network("mgpeer", [&] { querier.emplace("mgveth1"); });
  ASSERT_TRUE(querier->mld_answered(kGroup6)) << "no MLD answer before anything blocks";
  ASSERT_TRUE(querier->igmp_answered(kGroup4)) << "no IGMP answer before anything blocks";

  auto driver = ts::Child::spawn(MG_FIREWALL_DRIVER, {}, ts::Environment::inherited());
  ASSERT_TRUE(driver);
  send(true);
  EXPECT_TRUE(querier->mld_answered(kGroup6)) << "the MLD query was dropped";
  EXPECT_TRUE(querier->igmp_answered(kGroup4)) << "the IGMP query was dropped";

  ASSERT_TRUE(driver->signal(SIGTERM));
  EXPECT_EQ(driver->wait(), 0);
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

}  // namespace
