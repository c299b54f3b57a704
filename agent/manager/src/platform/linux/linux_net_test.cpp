// The Linux network calls against the kernel, inside a private network
// namespace the test makes: addresses, MTU, on-link routes, the routing
// table, the DNS file, the Network List Manager stand-in and the route
// watcher's notifications.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/net/socket_mark.hpp"
#include "manager/src/platform/linux/file_nlm.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/netio.hpp"
#include "support/netns.hpp"

namespace manager::platform {
namespace {

using tests::support::sh;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A TUN interface ("mgdummy" unless named), up and running while the test
// holds it, in the private network (the machine offers no dummy or veth
// links).
class Dummy {
 public:
  explicit Dummy(std::string name = "mgdummy")
      : name_(std::move(name)), fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    ifreq request{};
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    EXPECT_EQ(::ioctl(fd_.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
    sh({"ip", "link", "set", name_, "up"});
  }
  Luid luid() const { return luid_from_ifindex(::if_nametoindex(name_.c_str())); }

 private:
  std::string name_;
  UniqueFd fd_;
};

TEST(LinuxIpHelper, AddressMtuAndOnlinkRoutesReachTheKernel) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-ip-helper");
  auto ip_helper = open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  IpHelper& helper = **ip_helper;
  const Dummy dummy;
  const Luid luid = dummy.luid();

  for (int round = 0; round < 2; ++round) {  // the second finds the address there
    ASSERT_TRUE(set_interface_address_and_mtu(helper, luid, ip("192.0.2.10"), 1280)) << round;
  }
  ASSERT_TRUE(set_interface_address_and_mtu(helper, luid, ip("2001:db8::10"), 1280));
  const std::string addresses = sh({"ip", "-o", "addr", "show", "dev", "mgdummy"});
  EXPECT_NE(addresses.find("inet 192.0.2.10/32"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("inet6 2001:db8::10/128"), std::string::npos) << addresses;
  EXPECT_NE(sh({"ip", "link", "show", "mgdummy"}).find("mtu 1280"), std::string::npos);

  ASSERT_TRUE(add_onlink_route(helper, luid, boost::asio::ip::make_network_v4("198.51.100.0/24")));
  ASSERT_TRUE(add_onlink_route(helper, luid, boost::asio::ip::make_network_v4("198.51.100.0/24")));
  ASSERT_TRUE(add_onlink_route(helper, luid, boost::asio::ip::make_network_v6("2001:db8:1::/64")));
  const std::string routes = sh({"ip", "route", "show", "dev", "mgdummy"});
  EXPECT_NE(routes.find("198.51.100.0/24 proto 77 scope link metric 5"), std::string::npos) << routes;
  EXPECT_NE(sh({"ip", "-6", "route", "show", "dev", "mgdummy"}).find("2001:db8:1::/64 proto 77 metric 5"),
            std::string::npos);

  ASSERT_TRUE(delete_interface_address(helper, luid, ip("192.0.2.10")));
  ASSERT_TRUE(delete_interface_address(helper, luid, ip("192.0.2.10")));  // gone already: fine
  EXPECT_EQ(sh({"ip", "-o", "-4", "addr", "show", "dev", "mgdummy"}), "");

  // An interface that does not exist.
  const Luid missing = luid_from_ifindex(9999);
  const auto refused = set_interface_address_and_mtu(helper, missing, ip("192.0.2.10"), 1280);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to set IP interface 1168");
}

// Another interface's route with the tunnel's prefix and metric makes the
// kernel refuse the tunnel's as existing; it still carries the traffic, so
// the tunnel's route is not in place.
TEST(LinuxIpHelper, AnOnlinkRouteOnAnotherInterfaceIsNotTheTunnels) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto ip_helper = open_linux_ip_helper("/nonexistent");
  ASSERT_TRUE(ip_helper);
  const Dummy tunnel;
  const Dummy other("mgother");
  struct Zone {
    const char* family;
    const char* text;
    IpNetwork network;
  };
  const Zone zones[] = {
      {"-4", "198.51.100.0/24", boost::asio::ip::make_network_v4("198.51.100.0/24")},
      {"-6", "2001:db8:1::/64", boost::asio::ip::make_network_v6("2001:db8:1::/64")},
  };
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.text);
    sh({"ip", zone.family, "route", "add", zone.text, "dev", "mgother", "metric", "5"});
    const auto added = add_onlink_route(**ip_helper, tunnel.luid(), zone.network);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "Failed to set default route 5010");
    sh({"ip", zone.family, "route", "del", zone.text, "dev", "mgother", "metric", "5"});
    EXPECT_TRUE(add_onlink_route(**ip_helper, tunnel.luid(), zone.network));
    EXPECT_TRUE(add_onlink_route(**ip_helper, tunnel.luid(), zone.network)) << "the tunnel's own route, again";
  }
}

// A multipath route spreads its flows over every next hop: it leaves by the
// tunnel only if each of them does, whichever comes first.
TEST(LinuxIpHelper, AMultipathRouteLeavesByTheTunnelOnlyIfEveryNextHopDoes) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto ip_helper = open_linux_ip_helper("/nonexistent");
  ASSERT_TRUE(ip_helper);
  const Dummy tunnel;
  const Dummy lan("mgother");
  sh({"ip", "addr", "add", "192.0.2.10/24", "dev", "mgdummy"});
  sh({"ip", "addr", "add", "198.51.100.10/24", "dev", "mgother"});
  const IpNetwork zone = boost::asio::ip::make_network_v4("203.0.113.0/24");
  ASSERT_TRUE(add_onlink_route(**ip_helper, tunnel.luid(), zone));
  struct Case {
    const char* name;
    std::vector<std::string> hops;
    bool through_tunnel;
  };
  const Case cases[] = {
      {"both by the tunnel", {"nexthop", "via", "192.0.2.1", "dev", "mgdummy", "nexthop", "via", "192.0.2.2", "dev",
                              "mgdummy"}, true},
      {"the tunnel first", {"nexthop", "dev", "mgdummy", "nexthop", "via", "198.51.100.1", "dev", "mgother"}, false},
      {"the LAN first", {"nexthop", "via", "198.51.100.1", "dev", "mgother", "nexthop", "dev", "mgdummy"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* destination : {"203.0.113.64/26", "203.0.113.0/24"}) {
      SCOPED_TRACE(destination);
      std::vector<std::string> add = {"ip", "route", "add", destination, "metric", "1"};
      add.insert(add.end(), c.hops.begin(), c.hops.end());
      sh(add);
      EXPECT_EQ(check_routes_through(**ip_helper, tunnel.luid(), {zone}).has_value(), c.through_tunnel)
          << sh({"ip", "route"});
      sh({"ip", "route", "del", destination, "metric", "1"});
    }
  }
  EXPECT_TRUE(check_routes_through(**ip_helper, tunnel.luid(), {zone}));
}

// Policy rules look at other tables before the main one: a zone, or a part
// of one, that a rule sends to a table routing it by the LAN does not leave
// by the tunnel, whatever the main table holds.
TEST(LinuxIpHelper, APolicyRuleToAnotherTableIsFollowedAsTheKernelDoes) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto ip_helper = open_linux_ip_helper("/nonexistent");
  ASSERT_TRUE(ip_helper);
  const Dummy tunnel;
  const Dummy lan("mgother");
  sh({"ip", "addr", "add", "192.0.2.10/32", "dev", "mgdummy"});
  sh({"ip", "addr", "add", "198.51.100.10/24", "dev", "mgother"});
  const std::vector<IpNetwork> zones = {boost::asio::ip::make_network_v4("203.0.113.0/24"),
                                        boost::asio::ip::make_network_v6("2001:db8:1::/64")};
  for (const auto& zone : zones) ASSERT_TRUE(add_onlink_route(**ip_helper, tunnel.luid(), zone));
  sh({"ip", "route", "add", "203.0.113.0/24", "dev", "mgother", "table", "100"});
  sh({"ip", "-6", "route", "add", "2001:db8:1::/64", "dev", "mgother", "table", "100"});
  sh({"ip", "route", "add", "203.0.113.0/24", "dev", "mgdummy", "table", "101"});
  struct Case {
    const char* name;
    std::vector<std::string> rule;
    bool through_tunnel;
  };
  const Case cases[] = {
      {"the zone to the LAN's table", {"-4", "to", "203.0.113.0/24", "lookup", "100"}, false},
      {"a part of the zone to the LAN's table", {"-4", "to", "203.0.113.128/25", "lookup", "100"}, false},
      {"every destination to the LAN's table", {"-4", "lookup", "100"}, false},
      {"an IPv6 zone to the LAN's table", {"-6", "to", "2001:db8:1::/64", "lookup", "100"}, false},
      {"the zone to a table of the tunnel", {"-4", "to", "203.0.113.0/24", "lookup", "101"}, true},
      {"another network to the LAN's table", {"-4", "to", "198.51.100.0/24", "lookup", "100"}, true},
      {"the zone refused", {"-4", "to", "203.0.113.0/24", "prohibit"}, true},
  };
  EXPECT_TRUE(check_routes_through(**ip_helper, tunnel.luid(), zones));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> add = {"ip"};
    add.push_back(c.rule.front());
    add.insert(add.end(), {"rule", "add"});
    add.insert(add.end(), c.rule.begin() + 1, c.rule.end());
    add.insert(add.end(), {"priority", "100"});
    sh(add);
    const auto checked = check_routes_through(**ip_helper, tunnel.luid(), zones);
    EXPECT_EQ(checked.has_value(), c.through_tunnel) << (checked ? "" : checked.error().message());
    sh({"ip", c.rule.front(), "rule", "del", "priority", "100"});
  }
  EXPECT_TRUE(check_routes_through(**ip_helper, tunnel.luid(), zones));
}

// A route inside a zone is followed in every table a rule leads to, the
// main one's `throw` routes on to the next rule as the kernel does: a part
// of the zone that one of them sends by the LAN does not leave by the
// tunnel, wherever the zone's own address goes. A rule of the tunnel's own
// source or of a range of users is met as that traffic meets it; rules that
// only other traffic meets (a mark, an incoming or outgoing interface, a
// source the machine does not hold) stay out of reach.
TEST(LinuxIpHelper, ARouteInsideAZoneIsFollowedInEveryTableARuleLeadsTo) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto ip_helper = open_linux_ip_helper("/nonexistent");
  ASSERT_TRUE(ip_helper);
  const Dummy tunnel;
  const Dummy lan("mgother");
  sh({"ip", "addr", "add", "192.0.2.10/32", "dev", "mgdummy"});
  sh({"ip", "addr", "add", "198.51.100.10/24", "dev", "mgother"});
  sh({"ip", "-6", "addr", "add", "2001:db8:2::10/64", "dev", "mgother", "nodad"});
  sh({"ip", "-6", "addr", "add", "2001:db8:3::10/128", "dev", "mgdummy", "nodad"});
  const std::vector<IpNetwork> zones = {boost::asio::ip::make_network_v4("203.0.113.0/24"),
                                        boost::asio::ip::make_network_v6("2001:db8:1::/64")};
  for (const auto& zone : zones) ASSERT_TRUE(add_onlink_route(**ip_helper, tunnel.luid(), zone));
  using Command = std::vector<std::string>;
  const Command lan_host = {"203.0.113.80/32", "via", "198.51.100.1", "dev", "mgother"};
  const auto route = [](const std::string& family, const Command& spec, std::initializer_list<std::string> more) {
    Command command = {"ip", family, "route", "add"};
    command.insert(command.end(), spec.begin(), spec.end());
    command.insert(command.end(), more.begin(), more.end());
    return command;
  };
  const auto rule = [](const std::string& family, std::initializer_list<std::string> spec) {
    Command command = {"ip", family, "rule", "add"};
    command.insert(command.end(), spec.begin(), spec.end());
    return command;
  };
  struct Case {
    const char* name;
    std::vector<Command> commands;
    std::string error;
  };
  const std::string captured = "Route to 203.0.113.80/32 of a policy rule leaves by another interface";
  const std::vector<Case> cases = {
      {"a host by the LAN behind a rule to the zone",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"to", "203.0.113.0/24", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule with no selector",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"lookup", "100", "pref", "100"})}, captured},
      {"an IPv6 host by the LAN behind a rule with no selector",
       {route("-6", {"2001:db8:1::80/128", "via", "2001:db8:2::1", "dev", "mgother"}, {"table", "100"}),
        rule("-6", {"lookup", "100", "pref", "100"})},
       "Route to 2001:db8:1::80/128 of a policy rule leaves by another interface"},
      {"a part by the LAN whose first address a narrower route keeps in the tunnel",
       {route("-4", {"203.0.113.128/25", "via", "198.51.100.1", "dev", "mgother"}, {"table", "100"}),
        route("-4", {"203.0.113.128/32", "dev", "mgdummy"}, {"table", "100"}),
        rule("-4", {"lookup", "100", "pref", "100"})},
       "Route to 203.0.113.128/25 of a policy rule leaves by another interface"},
      {"a host thrown on to the zone by the LAN in the default table",
       {route("-4", {"203.0.113.0/24", "via", "198.51.100.1", "dev", "mgother"}, {"table", "default"}),
        route("-4", {"throw", "203.0.113.80/32"}, {})},
       "Route to 203.0.113.0/24 of a policy rule leaves by another interface"},
      // IPv6 has no rule for the default table: one after the main one's.
      {"an IPv6 host thrown on to the zone by the LAN behind a rule after the main table's",
       {route("-6", {"2001:db8:1::/64", "via", "2001:db8:2::1", "dev", "mgother"}, {"table", "100"}),
        rule("-6", {"lookup", "100", "pref", "40000"}), route("-6", {"throw", "2001:db8:1::80/128"}, {})},
       "Route to 2001:db8:1::/64 of a policy rule leaves by another interface"},
      {"a host by the tunnel behind a rule with no selector",
       {route("-4", {"203.0.113.80/32", "dev", "mgdummy"}, {"table", "100"}),
        rule("-4", {"lookup", "100", "pref", "100"})},
       ""},
      {"a host by the LAN in a table no rule leads to", {route("-4", lan_host, {"table", "100"})}, ""},
      {"a host by the LAN behind a rule after the main table's",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"lookup", "100", "pref", "40000"})}, ""},
      {"a host thrown on to nothing", {route("-4", {"throw", "203.0.113.80/32"}, {})}, ""},
      {"the zone by the LAN in the default table, nothing thrown",
       {route("-4", {"203.0.113.0/24", "via", "198.51.100.1", "dev", "mgother"}, {"table", "default"})}, ""},
      // A connection's source is the tunnel's address, and the kernel looks
      // again with it.
      {"a host by the LAN behind a rule of the tunnel's source",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"from", "192.0.2.10", "lookup", "100", "pref", "100"})},
       captured},
      {"the zone by the LAN behind a rule of the tunnel's source",
       {route("-4", {"203.0.113.0/24", "via", "198.51.100.1", "dev", "mgother"}, {"table", "100"}),
        rule("-4", {"from", "192.0.2.0/24", "lookup", "100", "pref", "100"})},
       "Route to 203.0.113.0/24 of a policy rule leaves by another interface"},
      {"an IPv6 host by the LAN behind a rule of the tunnel's source",
       {route("-6", {"2001:db8:1::80/128", "via", "2001:db8:2::1", "dev", "mgother"}, {"table", "100"}),
        rule("-6", {"from", "2001:db8:3::10", "lookup", "100", "pref", "100"})},
       "Route to 2001:db8:1::80/128 of a policy rule leaves by another interface"},
      // Any program of that user's meets it.
      {"a host by the LAN behind a rule of a user",
       {route("-4", lan_host, {"table", "100"}),
        rule("-4", {"uidrange", "65534-65534", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of every user but a range",
       {route("-4", lan_host, {"table", "100"}),
        rule("-4", {"not", "uidrange", "0-1000", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of a user and the tunnel's source",
       {route("-4", lan_host, {"table", "100"}),
        rule("-4", {"from", "192.0.2.10", "uidrange", "1000-2000", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of every mark but one",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"not", "fwmark", "7", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of the machine's own traffic",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"iif", "lo", "lookup", "100", "pref", "100"})}, captured},
      // Each connection picks its own ports and protocol: one of every
      // stretch the rules tell apart is looked up.
      {"a host by the LAN behind a rule of a destination port",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"dport", "9999", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of a range of source ports",
       {route("-4", lan_host, {"table", "100"}),
        rule("-4", {"sport", "40000-40100", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of TCP",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"ipproto", "tcp", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of ICMP",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"ipproto", "icmp", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of TCP to a port",
       {route("-4", lan_host, {"table", "100"}),
        rule("-4", {"ipproto", "tcp", "dport", "443", "lookup", "100", "pref", "100"})},
       captured},
      {"a host by the LAN behind a rule of every protocol but UDP",
       {route("-4", lan_host, {"table", "100"}),
        rule("-4", {"not", "ipproto", "udp", "lookup", "100", "pref", "100"})},
       captured},
      {"an IPv6 host by the LAN behind a rule of TCP to a port",
       {route("-6", {"2001:db8:1::80/128", "via", "2001:db8:2::1", "dev", "mgother"}, {"table", "100"}),
        rule("-6", {"ipproto", "tcp", "dport", "22", "lookup", "100", "pref", "100"})},
       "Route to 2001:db8:1::80/128 of a policy rule leaves by another interface"},
      {"a host by the LAN behind a rule of a port after the main table's",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"dport", "9999", "lookup", "100", "pref", "40000"})},
       ""},
      // Out of reach: traffic of a source the machine does not hold, marked
      // traffic, forwarded traffic, and sockets bound to an interface.
      {"a host by the LAN behind a rule of another source",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"from", "192.0.2.99", "lookup", "100", "pref", "100"})},
       ""},
      {"a host by the LAN behind a rule of a mark",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"fwmark", "7", "lookup", "100", "pref", "100"})}, ""},
      {"a host by the LAN behind a rule of an incoming interface",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"iif", "mgother", "lookup", "100", "pref", "100"})}, ""},
      {"a host by the LAN behind a rule of an outgoing interface",
       {route("-4", lan_host, {"table", "100"}), rule("-4", {"oif", "mgother", "lookup", "100", "pref", "100"})}, ""},
  };
  EXPECT_TRUE(check_routes_through(**ip_helper, tunnel.luid(), zones));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& command : c.commands) sh(command);
    const auto checked = check_routes_through(**ip_helper, tunnel.luid(), zones);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << sh({"ip", "route", "show", "table", "all"});
    for (const char* family : {"-4", "-6"}) {
      for (const char* table : {"100", "default"}) (void)tests::support::try_sh({"ip", family, "route", "flush", "table", table});
      for (const char* pref : {"100", "40000"}) (void)tests::support::try_sh({"ip", family, "rule", "del", "pref", pref});
    }
    (void)tests::support::try_sh({"ip", "route", "del", "throw", "203.0.113.80/32"});
    (void)tests::support::try_sh({"ip", "-6", "route", "del", "throw", "2001:db8:1::80/128"});
  }
  EXPECT_TRUE(check_routes_through(**ip_helper, tunnel.luid(), zones));
}

TEST(LinuxIpHelper, RoutingTableListsAddsAndDeletesWithWindowsCodes) {
  MG_ENTER_PRIVATE_NETWORK(network);
  auto ip_helper = open_linux_ip_helper("/nonexistent");
  ASSERT_TRUE(ip_helper);
  const Dummy dummy;
  const Luid luid = dummy.luid();
  const auto index = *ifindex_from_luid(luid);
  ASSERT_TRUE(add_onlink_route(**ip_helper, luid, boost::asio::ip::make_network_v4("192.0.2.0/24")));
  sh({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "mgdummy", "metric", "100"});

  const RouteHandle handle(*ip_helper);
  const RouteEntry host{.destination = ip("203.0.113.7"),
                        .prefix_length = 32,
                        .gateway = ip("192.0.2.1"),
                        .interface_index = index,
                        .interface_luid = std::nullopt,
                        .metric = std::nullopt};
  ASSERT_TRUE(handle.add(host));
  const auto twice = handle.add(host);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "5010: error creating entry");

  const auto table = handle.list();
  ASSERT_TRUE(table);
  const RouteEntry expected_default{.destination = ip("0.0.0.0"),
                                    .prefix_length = 0,
                                    .gateway = ip("192.0.2.1"),
                                    .interface_index = index,
                                    .interface_luid = luid,
                                    .metric = 100};
  const RouteEntry expected_onlink{.destination = ip("192.0.2.0"),
                                   .prefix_length = 24,
                                   .gateway = ip("0.0.0.0"),  // on-link
                                   .interface_index = index,
                                   .interface_luid = luid,
                                   .metric = 5};
  EXPECT_NE(std::find(table->begin(), table->end(), expected_default), table->end())
      << base::codec::diagnostic(*table);
  EXPECT_NE(std::find(table->begin(), table->end(), expected_onlink), table->end());

  ASSERT_TRUE(handle.remove(host));
  const auto gone = handle.remove(host);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, RouteError::Kind::NotFound);

  // The interface with the default route is the one with internet.
  const auto profiles = (*ip_helper)->connection_profiles();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(profiles->front().name, "mgdummy");
  EXPECT_EQ(profiles->front().connectivity_level, 3u);
  EXPECT_TRUE(log_network_state(**ip_helper));
}

// What an ended agent left goes at the next start: every route of the
// agent's shapes (refusing, on-link, a host by a gateway, in either family),
// and none of another program's: the same shapes of another protocol, and
// routes of the agent's protocol in another table or with another metric
// (another program may choose the same number).
TEST(LinuxIpHelper, RemovingTheOwnRoutesLeavesEveryOtherProgramsRoute) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-ip-helper");
  auto ip_helper = open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  IpHelper& helper = **ip_helper;
  const Dummy dummy;
  const Luid luid = dummy.luid();
  sh({"ip", "address", "add", "192.0.2.1/24", "dev", "mgdummy"});
  const auto others = [] {
    return sh({"ip", "route", "show", "table", "all", "proto", "static"}) +
           sh({"ip", "-6", "route", "show", "table", "all", "proto", "static"}) +
           sh({"ip", "route", "show", "table", "all", "proto", "77"}) +
           sh({"ip", "-6", "route", "show", "table", "all", "proto", "77"});
  };
  sh({"ip", "route", "add", "unreachable", "0.0.0.0/1", "metric", "6", "proto", "static"});
  sh({"ip", "route", "add", "203.0.113.5/32", "via", "192.0.2.2", "metric", "7", "proto", "static"});
  sh({"ip", "-6", "route", "add", "unreachable", "2001:db8:5::/48", "metric", "6", "proto", "static"});
  sh({"ip", "route", "add", "192.0.2.0/25", "via", "192.0.2.2", "proto", "77", "table", "200"});
  sh({"ip", "route", "add", "unreachable", "0.0.0.0/1", "metric", "6", "proto", "77", "table", "200"});
  sh({"ip", "route", "add", "198.51.100.0/25", "via", "192.0.2.2", "metric", "100", "proto", "77"});
  sh({"ip", "route", "add", "203.0.113.0/25", "dev", "mgdummy", "proto", "77"});
  // A host route of no metric: the agent's have one of their own.
  sh({"ip", "route", "add", "203.0.113.200/32", "via", "192.0.2.2", "proto", "77"});
  sh({"ip", "-6", "route", "add", "unreachable", "2001:db8:7::/48", "metric", "6", "proto", "77", "table", "200"});
  const std::string before = others();

  ASSERT_TRUE(add_reject_route(helper, boost::asio::ip::make_network_v4("128.0.0.0/1")));
  ASSERT_TRUE(add_reject_route(helper, boost::asio::ip::make_network_v6("2001:db8:6::/48")));
  ASSERT_TRUE(add_onlink_route(helper, luid, boost::asio::ip::make_network_v4("198.51.100.0/24")));
  ForwardRow exemption;
  exemption.interface_luid = luid;
  exemption.destination = ip("203.0.113.6");
  exemption.prefix_length = 32;
  exemption.next_hop = ip("192.0.2.2");
  exemption.metric = 7;
  ASSERT_EQ(helper.create_forward_entry(exemption), win32::kSuccess);
  // The peer's endpoint: a host route by the gateway with a metric of its own.
  ForwardRow endpoint = exemption;
  endpoint.destination = ip("203.0.113.9");
  endpoint.metric = 8;
  ASSERT_EQ(helper.create_forward_entry(endpoint), win32::kSuccess);
  // A table of the agent's own.
  sh({"ip", "route", "add", "203.0.113.64/26", "via", "192.0.2.2", "proto", "77", "table", "300"});
  const std::string own =
      sh({"ip", "route", "show", "proto", "77"}) + sh({"ip", "-6", "route", "show", "proto", "77"});
  for (const char* route : {"unreachable 128.0.0.0/1", "198.51.100.0/24 dev mgdummy", "203.0.113.6 via 192.0.2.2",
                            "203.0.113.9 via 192.0.2.2", "unreachable 2001:db8:6::/48"}) {
    EXPECT_NE(own.find(route), std::string::npos) << route << " in\n" << own;
  }

  // The shapes of the tunnel's routes: on-link, refusing, exempted, the
  // endpoint's host route, and those of its table.
  const OwnRouteShapes shapes{.metrics = {5, 6, 7, 8}, .tables = {300}};
  const auto removed = helper.remove_own_routes(shapes);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 6u);
  EXPECT_EQ(others(), before);
  // The agent's refusing route of a prefix only goes with its own mark.
  ASSERT_TRUE(delete_reject_route(helper, boost::asio::ip::make_network_v4("0.0.0.0/1")));
  EXPECT_EQ(others(), before);
  const auto again = helper.remove_own_routes(shapes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// The exemptions of the agent's own sockets: a host route in a table of the
// agent's, which a rule for their mark leads to. A marked socket finds it;
// any other meets the refusing route of the main table. The start's removal
// takes a rule an ended agent left, and never another program's.
TEST(LinuxIpHelper, OnlySocketsWithTheAgentsMarkFindTheRoutesOfItsTable) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-ip-helper");
  auto ip_helper = open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  IpHelper& helper = **ip_helper;
  const Dummy dummy;
  sh({"ip", "address", "add", "192.0.2.1/24", "dev", "mgdummy"});
  constexpr std::uint32_t kMark = 0x4d470077;
  constexpr std::uint32_t kTable = 77;
  sh({"ip", "rule", "add", "fwmark", "0x99", "lookup", "100", "pref", "50"});
  ASSERT_TRUE(add_reject_route(helper, boost::asio::ip::make_network_v4("203.0.113.0/24")));
  ForwardRow exemption;
  exemption.interface_luid = dummy.luid();
  exemption.destination = ip("203.0.113.6");
  exemption.prefix_length = 32;
  exemption.next_hop = ip("192.0.2.2");
  exemption.metric = 7;
  exemption.table = kTable;
  ASSERT_EQ(helper.create_forward_entry(exemption), win32::kSuccess);
  ASSERT_EQ(helper.add_mark_rule(kMark, kTable), win32::kSuccess);
  EXPECT_EQ(helper.add_mark_rule(kMark, kTable), win32::kObjectAlreadyExists);
  EXPECT_NE(sh({"ip", "-6", "rule", "show"}).find("fwmark 0x4d470077 lookup 77 proto 77"), std::string::npos)
      << sh({"ip", "-6", "rule", "show"});

  // A datagram socket's connect looks the route up, as its first send would.
  const auto connects = [](bool marked) {
    base::net::set_own_socket_mark(kMark);
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (marked) EXPECT_TRUE(base::net::mark_own_socket(fd.get()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xcb007106);  // 203.0.113.6
    const int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    base::net::set_own_socket_mark(0);
    return connected == 0;
  };
  EXPECT_TRUE(connects(true)) << std::strerror(errno);
  EXPECT_FALSE(connects(false)) << "another program's traffic passed the hold";
  EXPECT_NE(sh({"ip", "route", "get", "203.0.113.6", "mark", "0x4d470077"}).find("via 192.0.2.2"), std::string::npos);

  // One family's rule deleted by another program: adding it again brings
  // that one back beside the one that stands.
  sh({"ip", "-6", "rule", "del", "fwmark", "0x4d470077", "lookup", "77"});
  ASSERT_EQ(sh({"ip", "-6", "rule", "show"}).find("fwmark 0x4d470077"), std::string::npos);
  EXPECT_EQ(helper.add_mark_rule(kMark, kTable), win32::kSuccess);
  EXPECT_NE(sh({"ip", "-6", "rule", "show"}).find("fwmark 0x4d470077 lookup 77 proto 77"), std::string::npos)
      << sh({"ip", "-6", "rule", "show"});
  // And the other way round for its deletion.
  sh({"ip", "rule", "del", "fwmark", "0x4d470077", "lookup", "77"});
  EXPECT_EQ(helper.delete_mark_rule(kMark, kTable), win32::kSuccess);
  EXPECT_EQ(sh({"ip", "-6", "rule", "show"}).find("fwmark 0x4d470077"), std::string::npos)
      << sh({"ip", "-6", "rule", "show"});
  ASSERT_EQ(helper.add_mark_rule(kMark, kTable), win32::kSuccess);

  ASSERT_EQ(helper.delete_mark_rule(kMark, kTable), win32::kSuccess);
  EXPECT_FALSE(connects(true));
  // What an ended agent left: its rule goes, another program's stays.
  ASSERT_EQ(helper.add_mark_rule(kMark, kTable), win32::kSuccess);
  const auto removed = helper.remove_own_rules();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u) << "one rule of each family";
  const std::string rules = sh({"ip", "rule", "show"}) + sh({"ip", "-6", "rule", "show"});
  EXPECT_EQ(rules.find("proto 77"), std::string::npos) << rules;
  EXPECT_NE(rules.find("fwmark 0x99 lookup 100"), std::string::npos) << rules;
}

TEST(LinuxIpHelper, DnsFileHoldsServersThenSearchDomain) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-ip-helper");
  auto ip_helper = open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  const Dummy dummy;
  const Luid luid = dummy.luid();
  ASSERT_TRUE(set_interface_dns(**ip_helper, luid, {ip("192.0.2.53"), ip("2001:db8::53")}, {"corp.example"}));
  EXPECT_EQ(read_file(dir.path() / "dns" / "mgdummy.conf"),
            "nameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch corp.example\n");
  ASSERT_TRUE(set_interface_dns(**ip_helper, luid, {}, {}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dns" / "mgdummy.conf"));
  ASSERT_TRUE(set_interface_dns(**ip_helper, luid, {}, {}));
  EXPECT_FALSE(set_interface_dns(**ip_helper, luid_from_ifindex(9999), {}, {}));
}

// What an earlier run left in the DNS folder: its resolver files go, and
// nothing else there (a link, though named like one, and what it points to
// stay). No folder is nothing to remove.
TEST(LinuxIpHelper, TheResolverFilesAnEarlierRunLeftAreRemovedAndNothingElse) {
  tests::support::TempDir dir("mg-ip-helper");
  const auto dns = dir.path() / "dns";
  const auto none = remove_leftover_dns_files(dns);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  std::filesystem::create_directories(dns / "folder.conf");
  const auto outside = dir.path() / "resolv.conf";
  for (const auto& file : {dns / "mg0.conf", dns / "mg1.conf", dns / "notes.txt", outside}) {
    std::ofstream(file) << "nameserver 192.0.2.53\n";
  }
  std::filesystem::create_symlink(outside, dns / "link.conf");
  const auto removed = remove_leftover_dns_files(dns);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dns)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"folder.conf", "link.conf", "notes.txt"}));
  EXPECT_EQ(read_file(outside), "nameserver 192.0.2.53\n");
}

// A TUN interface whose process ends goes with it, as a tunnel's does when
// its wireguard-go dies: its DNS file is still removed through the GUID it
// was written for, and once removed, that GUID names nothing.
TEST(LinuxIpHelper, TheDnsFileOfAnInterfaceThatHasGoneIsRemovedThroughItsGuid) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-ip-helper");
  auto ip_helper = open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  IpHelper& helper = **ip_helper;
  std::optional<Dummy> dummy;
  dummy.emplace();
  const auto guid = helper.luid_to_guid(dummy->luid());
  ASSERT_TRUE(guid);
  ASSERT_EQ(helper.set_interface_dns(*guid, "192.0.2.53", "corp.example"), win32::kSuccess);
  const auto file = dir.path() / "dns" / "mgdummy.conf";
  ASSERT_TRUE(std::filesystem::exists(file));

  dummy.reset();
  ASSERT_FALSE(helper.luid_to_guid(luid_from_guid(*guid).value()));
  EXPECT_EQ(helper.set_interface_dns(*guid, "", ""), win32::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(helper.set_interface_dns(*guid, "", ""), win32::kSuccess);
  // Nothing is written for an interface that has gone.
  EXPECT_NE(helper.set_interface_dns(*guid, "192.0.2.53", ""), win32::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Another program renames the interface after its DNS file was written: the
// file written under the old name is the one cleared, and a new write moves
// it to the new name rather than leaving the old one behind.
TEST(LinuxIpHelper, TheDnsFileOfARenamedInterfaceIsTheOneWrittenForIt) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-ip-helper");
  auto ip_helper = open_linux_ip_helper(dir.path() / "dns");
  ASSERT_TRUE(ip_helper);
  IpHelper& helper = **ip_helper;
  const auto old_file = dir.path() / "dns" / "mgdummy.conf";
  const auto new_file = dir.path() / "dns" / "mgrenamed.conf";
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "written again after the rename" : "cleared after the rename");
    const Dummy dummy;
    const auto guid = helper.luid_to_guid(dummy.luid());
    ASSERT_TRUE(guid);
    ASSERT_EQ(helper.set_interface_dns(*guid, "192.0.2.53", "corp.example"), win32::kSuccess);
    ASSERT_TRUE(std::filesystem::exists(old_file));
    sh({"ip", "link", "set", "dev", "mgdummy", "down"});
    sh({"ip", "link", "set", "dev", "mgdummy", "name", "mgrenamed"});
    if (rewritten) {
      ASSERT_EQ(helper.set_interface_dns(*guid, "192.0.2.54", ""), win32::kSuccess);
      EXPECT_FALSE(std::filesystem::exists(old_file));
      EXPECT_EQ(read_file(new_file), "nameserver 192.0.2.54\n");
    }
    EXPECT_EQ(helper.set_interface_dns(*guid, "", ""), win32::kSuccess);
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_FALSE(std::filesystem::exists(new_file));
  }
}

// A new manager from `factory` with its connections' first batch.
struct Listing {
  std::unique_ptr<NetworkListManager> nlm;
  std::unique_ptr<NetworkConnections> connections;
  std::vector<std::unique_ptr<NetworkConnection>> batch;
};

void list_connections(const NlmFactory& factory, Listing& out) {
  auto nlm = factory();
  ASSERT_TRUE(nlm) << nlm.error().message();
  auto connections = (*nlm)->network_connections();
  ASSERT_TRUE(connections);
  auto batch = (*connections)->next(8);
  ASSERT_TRUE(batch);
  out = Listing{std::move(*nlm), std::move(*connections), std::move(*batch)};
}

TEST(FileNetworkListManager, LiveInterfacesAndListedNetworksWithRenameKept) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-nlm");
  const Dummy dummy;
  const Luid luid = dummy.luid();
  const Guid adapter = guid_from_luid(luid);
  const auto factory = file_nlm_factory(dir.path());

  // No address yet: the interface's network reports no connectivity.
  Listing listing;
  ASSERT_NO_FATAL_FAILURE(list_connections(factory, listing));
  ASSERT_EQ(listing.batch.size(), 1u);
  EXPECT_EQ(*listing.batch[0]->adapter_id(), adapter);
  auto net = listing.batch[0]->network();
  ASSERT_TRUE(net);
  EXPECT_EQ(*(*net)->name(), "mgdummy");
  const Guid id = *(*net)->network_id();
  EXPECT_EQ(nlm_has_ipv4_internet(*listing.nlm, id), false);
  sh({"ip", "addr", "add", "192.0.2.10/24", "dev", "mgdummy"});
  EXPECT_EQ(nlm_has_ipv4_internet(*listing.nlm, id), true);

  // A rename is written to the file and seen by the next manager.
  ASSERT_TRUE((*net)->set_name("Marrowgate"));
  EXPECT_NE(read_file(dir.path() / kNetworkListFile).find("\"name\":\"Marrowgate\""), std::string::npos);
  auto again = factory();
  ASSERT_TRUE(again);
  auto renamed = (*again)->get_network(id);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*(*renamed)->name(), "Marrowgate");
  EXPECT_EQ(nlm_has_ipv4_internet(**again, id), true);  // still live

  // A listed network with fixed connectivity, and a broken file.
  const std::string listed = R"({"networks":[{"id":"11111111-2222-3333-4444-555555555555","name":"Office",)"
                             R"("connectivity":1088,"adapter_ids":["AAAAAAAA-2222-3333-4444-555555555555"]}]})";
  std::ofstream(dir.path() / kNetworkListFile) << listed;
  auto office = factory();
  ASSERT_TRUE(office);
  EXPECT_EQ(nlm_has_ipv4_internet(**office, *Guid::parse("11111111-2222-3333-4444-555555555555")), true);
  std::ofstream(dir.path() / kNetworkListFile) << "{";
  EXPECT_FALSE(factory());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each tunnel comes up as a new interface whose network the agent renames:
// the networks of interfaces that are gone leave the file with its next
// write, while a listed network of an adapter made elsewhere stays.
TEST(FileNetworkListManager, NetworksOfInterfacesThatAreGoneArePruned) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-nlm-prune");
  std::ofstream(dir.path() / kNetworkListFile)
      << R"({"networks":[{"id":"11111111-2222-3333-4444-555555555555","name":"Office",)"
      << R"("adapter_ids":["AAAAAAAA-2222-3333-4444-555555555555"]}]})";
  const auto factory = file_nlm_factory(dir.path());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Dummy tunnel("mgtun" + std::to_string(round));
    Listing listing;
    ASSERT_NO_FATAL_FAILURE(list_connections(factory, listing));
    const auto own = std::find_if(listing.batch.begin(), listing.batch.end(), [&](const auto& connection) {
      return *connection->adapter_id() == guid_from_luid(tunnel.luid());
    });
    ASSERT_NE(own, listing.batch.end());
    ASSERT_EQ(listing.batch.size(), 2u) << "only the office and this round's tunnel";
    auto net = (*own)->network();
    ASSERT_TRUE(net);
    ASSERT_TRUE((*net)->set_name("Marrowgate"));
  }
  const std::string text = read_file(dir.path() / kNetworkListFile);
  EXPECT_EQ(occurrences(text, "\"name\":\"Marrowgate\""), 1u) << text;
  EXPECT_EQ(occurrences(text, "\"name\":\"Office\""), 1u) << text;
}

// The main table's unicast and refusing routes; the local table's routes
// of the addresses are left out, and another table's (a VPN's own) and the
// main table's `throw` routes are told as a change of the rules.
TEST(NetlinkRouteWatcher, ReportsAddChangeAndDeleteOfBothFamiliesInTheMainTable) {
  MG_ENTER_PRIVATE_NETWORK(network);
  const Dummy dummy;
  sh({"ip", "addr", "add", "192.0.2.10/24", "dev", "mgdummy"});
  sh({"ip", "-6", "addr", "add", "2001:db8::10/64", "dev", "mgdummy", "nodad"});
  auto watcher = open_netlink_route_watcher();
  ASSERT_TRUE(watcher);
  sh({"ip", "route", "add", "default", "via", "192.0.2.7", "table", "100"});
  sh({"ip", "route", "add", "unreachable", "203.0.113.0/24"});
  sh({"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "50"});
  sh({"ip", "route", "add", "default", "via", "192.0.2.7", "table", "100", "metric", "10"});
  sh({"ip", "route", "replace", "default", "via", "192.0.2.2", "metric", "50"});
  sh({"ip", "route", "add", "198.51.100.0/24", "dev", "mgdummy"});
  sh({"ip", "-6", "route", "add", "default", "via", "2001:db8::1"});
  sh({"ip", "route", "del", "default", "via", "192.0.2.2", "metric", "50"});
  sh({"ip", "rule", "add", "to", "203.0.113.0/24", "lookup", "100", "priority", "100"});
  sh({"ip", "route", "add", "throw", "203.0.113.0/25"});
  // The agent's own route, and its refusing route taken by another program.
  auto ip_helper = open_linux_ip_helper("/nonexistent");
  ASSERT_TRUE(ip_helper);
  ASSERT_TRUE(add_reject_route(**ip_helper, boost::asio::ip::make_network_v4("198.51.100.128/25")));
  sh({"ip", "route", "del", "unreachable", "198.51.100.128/25", "metric", "6"});

  const auto listing = (*watcher)->list_routes();
  ASSERT_TRUE(listing);
  const auto dflt = default_route(*listing);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->gateway, ip("2001:db8::1"));

  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::vector<std::string> seen;
  std::vector<route_change::Origin> origins;
  std::size_t refusing = 0;
  runtime.block_on([&]() -> base::async::Awaitable<void> {
    while (seen.size() < 12) {
      auto change = co_await (*watcher)->next_change();
      if (!change) break;
      const auto text = base::codec::diagnostic(*change);
      // The routes of the addresses themselves may come too; every route
      // made above is kept.
      const bool made_above = text.find("prefix: 0,") != std::string::npos ||
                              text.find("198.51.100.") != std::string::npos ||
                              text.find("203.0.113.0") != std::string::npos || text == "Lost" || text.starts_with("Rules");
      if (!made_above) continue;
      seen.push_back(text);
      std::visit(
          [&](const auto& c) {
            if constexpr (requires { c.route.refusing; }) {
              refusing += c.route.refusing ? 1 : 0;
              origins.push_back(c.origin);
            }
          },
          *change);
    }
  }());
  ASSERT_EQ(seen.size(), 12u);
  const std::string index = std::to_string(::if_nametoindex("mgdummy"));
  const std::string luid = std::to_string(luid_from_ifindex(::if_nametoindex("mgdummy")));
  EXPECT_TRUE(seen[0].starts_with("Rules { route: Some(Route { destination: 0.0.0.0, prefix: 0, gateway: "
                                   "Some(192.0.2.7)"))
      << seen[0];
  EXPECT_TRUE(seen[1].starts_with("Add(Route { destination: 203.0.113.0, prefix: 24, gateway: None")) << seen[1];
  EXPECT_EQ(seen[2], "Add(Route { destination: 0.0.0.0, prefix: 0, gateway: Some(192.0.2.1), ifindex: Some(" + index +
                         "), metric: Some(50), luid: Some(" + luid + ") })");
  EXPECT_TRUE(seen[3].starts_with("Rules { route: Some(Route { destination: 0.0.0.0, prefix: 0, gateway: "
                                   "Some(192.0.2.7)"))
      << seen[3];
  EXPECT_TRUE(seen[4].starts_with("Change(Route { destination: 0.0.0.0, prefix: 0, gateway: Some(192.0.2.2)"))
      << seen[4];
  EXPECT_TRUE(seen[5].starts_with("Add(Route { destination: 198.51.100.0, prefix: 24, gateway: None")) << seen[5];
  EXPECT_TRUE(seen[6].starts_with("Add(Route { destination: ::, prefix: 0, gateway: Some(2001:db8::1)")) << seen[6];
  EXPECT_TRUE(seen[7].starts_with("Delete(Route { destination: 0.0.0.0, prefix: 0, gateway: Some(192.0.2.2)"))
      << seen[7];
  EXPECT_EQ(seen[8], "Rules { route: None }");
  // A `throw` of the main table sends its look-ups on to the next rule.
  EXPECT_EQ(seen[9], "Rules { route: Some(Route { destination: 203.0.113.0, prefix: 25, gateway: None, ifindex: None, "
                     "metric: None, luid: None }) }");
  EXPECT_TRUE(seen[10].starts_with("Add(Route { destination: 198.51.100.128, prefix: 25")) << seen[10];
  EXPECT_TRUE(seen[11].starts_with("Delete(Route { destination: 198.51.100.128, prefix: 25")) << seen[11];
  EXPECT_EQ(refusing, 3u);
  using enum route_change::Origin;
  EXPECT_EQ(origins, (std::vector<route_change::Origin>{Other, Other, Other, Other, Other, Other, ThisProcess, Other}));
}

// Removing an interface's last IPv4 address drops its routes without a
// notification of their own: the watcher tells it as routes flushed from
// that interface (not as lost notifications), so that a listing shows what
// is left.
TEST(NetlinkRouteWatcher, AnIpv4AddressRemovedIsToldAsTheInterfacesRoutesFlushed) {
  MG_ENTER_PRIVATE_NETWORK(network);
  const Dummy dummy;
  sh({"ip", "addr", "add", "192.0.2.10/32", "dev", "mgdummy"});
  sh({"ip", "route", "add", "198.51.100.0/24", "dev", "mgdummy"});
  auto watcher = open_netlink_route_watcher();
  ASSERT_TRUE(watcher);
  sh({"ip", "addr", "del", "192.0.2.10/32", "dev", "mgdummy"});
  // Told after the removal: the stream ends here either way.
  sh({"ip", "route", "add", "203.0.113.0/24", "dev", "mgdummy"});

  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  bool lost = false;
  std::optional<route_change::Flushed> flushed;
  runtime.block_on([&]() -> base::async::Awaitable<void> {
    for (;;) {
      auto change = co_await (*watcher)->next_change();
      if (!change) break;
      if (std::holds_alternative<route_change::Lost>(*change)) lost = true;
      if (const auto* f = std::get_if<route_change::Flushed>(&*change)) flushed = *f;
      const auto* add = std::get_if<route_change::Add>(&*change);
      if (add != nullptr && add->route.destination == ip("203.0.113.0")) break;
    }
  }());
  EXPECT_FALSE(lost);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->ifindex, ::if_nametoindex("mgdummy"));
  EXPECT_EQ(flushed->origin, route_change::Origin::Other);
  const auto listing = (*watcher)->list_routes();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(std::none_of(listing->begin(), listing->end(),
                           [](const Route& route) { return route.destination == ip("198.51.100.0"); }));
}

// More notifications than the socket holds: once what was queued has been
// read, the reader is told that some were lost, and the stream goes on.
TEST(NetlinkRouteWatcher, NotificationsLostToAFullQueueAreReportedAndTheStreamGoesOn) {
  MG_ENTER_PRIVATE_NETWORK(network);
  const Dummy dummy;
  sh({"ip", "addr", "add", "192.0.2.10/24", "dev", "mgdummy"});
  auto watcher = open_netlink_route_watcher();
  ASSERT_TRUE(watcher);
  tests::support::TempDir dir("mg-route-flood");
  {
    std::ofstream batch(dir.path() / "routes");
    for (int i = 0; i < 4096; ++i) batch << "route add 2001:db8:f::" << std::hex << i << "/128 dev mgdummy\n";
  }
  sh({"ip", "-6", "-batch", (dir.path() / "routes").string()});

  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::size_t lost = 0;
  std::size_t added = 0;
  bool after = false;
  runtime.block_on([&]() -> base::async::Awaitable<void> {
    while (!after) {
      auto change = co_await (*watcher)->next_change();
      if (!change) break;
      if (std::holds_alternative<route_change::Lost>(*change)) {
        ++lost;
        // Made once the loss is told: nothing is dropped any more.
        sh({"ip", "route", "add", "198.51.100.0/24", "dev", "mgdummy"});
      } else if (const auto* add = std::get_if<route_change::Add>(&*change)) {
        after = add->route.destination == ip("198.51.100.0");
        if (!after) ++added;
        EXPECT_TRUE(after || lost == 0) << "the loss is told after what was queued before it";
      }
    }
  }());
  EXPECT_EQ(lost, 1u);
  EXPECT_TRUE(after);
  EXPECT_LT(added, 4096u) << "none of the 4096 was lost";
}

}  // namespace
}  // namespace manager::platform
