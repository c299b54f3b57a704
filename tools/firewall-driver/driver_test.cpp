// The driver stand-in in a private network namespace: the requests written
// to its device through the agent's own client reach the log and switch its
// nftables table; the table goes with the driver.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "firewall_driver_client/device.hpp"
#include "manager/src/firewall.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace {

namespace fdc = firewall_driver_client;
namespace ts = tests::support;

bool table_present() {
  return ts::try_sh({"nft", "list", "table", "inet", "mg_firewall_driver"}).exit_code == 0;
}

std::string table_text() { return ts::try_sh({"nft", "list", "table", "inet", "mg_firewall_driver"}).out; }

void send(bool block) {
  auto devices = manager::platform::make_device_files();
  // The socket's file appears a moment before the driver listens on it; a
  // refused open leaves no connection behind, so it can be tried again.
  auto device = fdc::open_firewall_device(*devices);
  ts::wait_until([&] {
    if (!device) device = fdc::open_firewall_device(*devices);
    return device.has_value();
  });
  ASSERT_TRUE(device) << device.error().message();
  auto sent = fdc::send_firewall_request(**device, fdc::BlockInboundRequest{block});
  ASSERT_TRUE(sent) << sent.error().message();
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

  manager::firewall::FirewallPlatform platform = manager::firewall::machine_firewall_platform();
  platform.executable_path = [&]() -> base::Result<std::filesystem::path> {
    return folder.path() / "marrowgate-service";
  };

  // No driver file beside the executable: the start fails with 2.
  auto missing = manager::firewall::configure_firewall_driver(platform, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start service");
  EXPECT_EQ(missing.error().os_code, 2u);

  std::filesystem::copy_file(MG_FIREWALL_DRIVER, folder.path() / "ostra_wfp.sys");
  auto on = manager::firewall::configure_firewall_driver(platform, true);
  ASSERT_TRUE(on) << on.error().error.diagnostic();
  ASSERT_TRUE(ts::wait_until([&] { return ts::read_lines(platform_dir / "OstraWfpDevice.log").size() == 1; }));
  EXPECT_EQ(ts::read_lines(platform_dir / "OstraWfpDevice.log"), std::vector<std::string>{"0601"});
  EXPECT_TRUE(table_present());
  EXPECT_EQ(scm->scm({"query", "MarrowgateFirewall"}).out.substr(0, 13), "state=RUNNING");

  ASSERT_TRUE(manager::firewall::configure_firewall_driver(platform, false));
  EXPECT_FALSE(table_present());
  EXPECT_EQ(scm->scm({"query", "MarrowgateFirewall"}).exit_code, 1);
  ::unsetenv("MG_SCM_SOCKET");
  ::unsetenv("MARROWGATE_PLATFORM_DIR");
}

}  // namespace

namespace {

// With a veth peer: while the driver blocks, a new connection from the peer
// gets no answer, yet a connection made from here still hears the peer's
// replies; once the block is lifted the peer connects again.
TEST(FirewallDriverStandIn, BlocksNewInboundConnectionsButNotRepliesToOurOwn) {
  MG_ENTER_PRIVATE_NETWORK(network);
  ts::TempDir folder("mg-firewall-veth");
  ::setenv("MARROWGATE_PLATFORM_DIR", folder.path().c_str(), 1);
  ts::sh({"ip", "netns", "add", "mgpeer"});
  ts::sh({"ip", "link", "add", "mgveth0", "type", "veth", "peer", "name", "mgveth1", "netns", "mgpeer"});
  ts::sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "mgveth0"});
  ts::sh({"ip", "link", "set", "mgveth0", "up"});
  ts::sh({"ip", "-n", "mgpeer", "addr", "add", "192.0.2.2/24", "dev", "mgveth1"});
  ts::sh({"ip", "-n", "mgpeer", "link", "set", "mgveth1", "up"});
  const ts::TcpSocket here = ts::TcpSocket::listen_on("192.0.2.1", 8080);
  ts::TcpSocket there;
  ts::in_named_network("mgpeer", [&] { there = ts::TcpSocket::listen_on("192.0.2.2", 8080); });
  const auto inbound = [] {
    bool connected = false;
    ts::in_named_network("mgpeer", [&] { connected = bool(ts::TcpSocket::connect_to("192.0.2.1", 8080)); });
    return connected;
  };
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

}  // namespace
