// The tunnel's IP Helper operations over a scripted IP Helper: which codes
// count as success, the texts of each failure, the MTU read-back warning,
// the DNS texts and the routing-table handle's errors.
#include "manager/src/platform/netio.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"

namespace manager::platform {
namespace {

using testing::FakeIpHelper;

// The DNS test expects this value in decimal, 14918173799219200, in its log line, so a change here
// must be made there too.
constexpr Luid kLuid = 0x35000002000000;
// The parse result is dereferenced with no check, so the text must be a well-formed GUID. The DNS
// test also spells this GUID as one decimal number, which has to follow any change.
const Guid kGuid = *Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346B9");

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

IpNetwork net(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return boost::asio::ip::make_network_v6(text);
  return boost::asio::ip::make_network_v4(text);
}

// GoogleTest builds a new fixture for each test, so scripted codes, routes and captured log lines
// do not pass from one test to the next.
class NetioTest : public ::testing::Test {
 protected:
  // The interface has to be known before the operations run: look-ups by LUID fail for one that
  // was not added, as the DNS test shows with LUID 1.
  NetioTest() { fake_.add_interface(kLuid, kGuid); }
  FakeIpHelper fake_;
  base::log::LogCapture log_;
};

// The second round asks for an address that is already there. That answer must not end the
// operation early, or the metric and MTU of an interface set up before would stay unwritten.
TEST_F(NetioTest, AddressMetricAndMtuAreWrittenAlsoWhenTheAddressExists) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(set_interface_address_and_mtu(fake_, kLuid, ip("10.8.0.5"), 1380));
    const auto entry = fake_.interface_entry(kLuid);
    EXPECT_FALSE(entry.use_automatic_metric);
    EXPECT_EQ(entry.metric, 0u);
    EXPECT_EQ(entry.nl_mtu, 1380u);
  }
  // Two rounds leave one address, with the /32 that `host_prefix` gives an IPv4 address.
  EXPECT_EQ(fake_.addresses().size(), 1u);
  EXPECT_TRUE(fake_.addresses().contains({kLuid, ip("10.8.0.5"), 32}));
  // An IPv6 address gets /128, while the metric and MTU still go through the IPv4 interface entry:
  // the function has no IPv6 counterpart for them.
  ASSERT_TRUE(set_interface_address_and_mtu(fake_, kLuid, ip("fd00::5"), 1380));
  EXPECT_TRUE(fake_.addresses().contains({kLuid, ip("fd00::5"), 128}));
  // The MTU read back equalled the wanted one in all three calls, so the mismatch warning must not
  // appear.
  EXPECT_FALSE(log_.contains("WARN"));
}

// The cases fail the three steps in the order they run: creating the address, reading the
// interface entry, writing it back. Each step has its own text, so the message tells how far the
// operation got.
TEST_F(NetioTest, AddressAndMtuFailures) {
  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each gets its
    // fake as the argument.
    void (*script)(FakeIpHelper&);
    std::string_view message;
    // Empty means that the cause is not compared, not that there is none: the refused entry does
    // carry one, built by `system_error`.
    std::string_view cause;
  };
  // The last case needs a negative answer: 0xC000000D has its top bit set, so as a signed 32-bit
  // number it is -1073741811 and meets the `set < 0` test. A positive code would let the operation
  // go on.
  const Case cases[] = {
      {"address refused", [](FakeIpHelper& f) { f.script("create_unicast_address", 87); },
       "Failed to set IP interface 87", ""},
      {"entry unreadable", [](FakeIpHelper& f) { f.script("get_ipv4_interface", 1168); }, "Failed to get IP Interface",
       "Element not found. (os error 1168)"},
      {"entry refused", [](FakeIpHelper& f) { f.script_set_interface(static_cast<std::int32_t>(0xC000000Du)); },
       "Failed to set metric and MTU", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own for each case, so that neither a scripted answer nor an address from one
    // case can decide the next.
    FakeIpHelper fake;
    fake.add_interface(kLuid, kGuid);
    c.script(fake);
    const auto result = set_interface_address_and_mtu(fake, kLuid, ip("10.8.0.5"), 1380);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // The list is compared whole: exactly one cause, the system's text with its code.
    if (!c.cause.empty()) EXPECT_EQ(result.error().causes(), std::vector<std::string>{std::string(c.cause)});
  }
}

TEST_F(NetioTest, MtuTheSystemDidNotTakeWarnsReadBackFirst) {
  // A positive answer is a Win32 error that does not stop the operation.
  fake_.script_set_interface(87);
  // The read-back now gives 1500 whatever was written, which is the only way the caller learns
  // that the MTU did not take.
  fake_.force_mtu(kLuid, 1500);
  // The mismatch is logged but not returned: the operation still counts as done.
  ASSERT_TRUE(set_interface_address_and_mtu(fake_, kLuid, ip("10.8.0.5"), 1280));
  EXPECT_TRUE(log_.contains(" WARN manager::platform::windows::netio: Interface MTU does not match desired 1500 != 1280"));
}

// The address was never added, so the system's "not found" answer is what must count as success.
// This lets a clean-up run twice, or after the address has gone.
TEST_F(NetioTest, DeletingAMissingAddressSucceeds) {
  EXPECT_TRUE(delete_interface_address(fake_, kLuid, ip("10.8.0.5")));
  // Code 5 is neither success nor "not found", so it must reach the caller in the message.
  fake_.script("delete_unicast_address", 5);
  const auto refused = delete_interface_address(fake_, kLuid, ip("10.8.0.5"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to delete ip row: 5");
}

TEST_F(NetioTest, OnlinkRoutesCarryMetricFiveAndMayExistAlready) {
  const IpNetwork network = boost::asio::ip::make_network_v4("198.51.100.0/24");
  ASSERT_TRUE(add_onlink_route(fake_, kLuid, network));
  // This add is answered with "already exists", and succeeds only because `identical_route_exists`
  // then finds the same prefix, interface, metric and next hop in the table.
  ASSERT_TRUE(add_onlink_route(fake_, kLuid, network));
  ASSERT_TRUE(add_onlink_route(fake_, kLuid, boost::asio::ip::make_network_v6("2001:db8::/64")));
  const auto routes = fake_.routes();
  // Three adds leave two routes: the repeated one was accepted without a second entry.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].metric, 5u);
  // The next hop is stored as the unspecified address of the route's family, not left empty. The
  // comparison of identical routes takes both forms as on-link.
  EXPECT_EQ(routes[0].gateway, ip("0.0.0.0"));
  EXPECT_EQ(routes[0].interface_luid, kLuid);
  EXPECT_EQ(routes[1].gateway, ip("::"));

  // A code other than "already exists" fails at once; the identical route that is in the table by
  // now does not excuse it.
  fake_.script("create_forward_entry", 87);
  const auto refused = add_onlink_route(fake_, kLuid, network);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to set default route 87");
}

// The kernel refuses a route that only shares prefix and metric with one on
// another interface as "already exists", as it does an identical one; only
// the identical one means the network is routed through the tunnel.
TEST_F(NetioTest, AnOnlinkRouteThatExistsCountsOnlyWhenItIsIdentical) {
  constexpr Luid kOtherLuid = 0x35000003000000;
  const IpNetwork network = boost::asio::ip::make_network_v4("198.51.100.0/24");
  // Only the interface, metric and gateway vary; prefix and destination stay those of the network
  // being added, so each failing case differs from the wanted row in a single field.
  const auto existing = [&](Luid luid, std::uint32_t metric, const char* gateway) {
    return RouteEntry{.destination = ip("198.51.100.0"), .prefix_length = 24, .gateway = ip(gateway),
                      .interface_index = std::nullopt, .interface_luid = luid, .metric = metric};
  };
  struct Case {
    const char* name;
    RouteEntry present;
    bool installed;
  };
  const Case cases[] = {
      {"the same route", existing(kLuid, 5, "0.0.0.0"), true},
      {"on another interface", existing(kOtherLuid, 5, "0.0.0.0"), false},
      {"with another metric", existing(kLuid, 7, "0.0.0.0"), false},
      {"through a gateway", existing(kLuid, 5, "192.0.2.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_routes({c.present});
    // The refusal is scripted so that every case gets the same code. What then decides is only the
    // table set above, which the function reads after the refusal.
    fake_.script("create_forward_entry", win32::kObjectAlreadyExists);
    const auto added = add_onlink_route(fake_, kLuid, network);
    EXPECT_EQ(added.has_value(), c.installed);
    if (!added) EXPECT_EQ(added.error().message(), "Failed to set default route 5010");
  }
}

// A look-up of each network's own address in the table must land on the
// tunnel's interface: a missing route, a more specific one elsewhere, or
// one elsewhere as specific and with a metric no higher fails; so does a
// refusing route that wins, which drops what the tunnel should carry.
TEST_F(NetioTest, TheTunnelsNetworksMustRouteThroughItsInterface) {
  constexpr Luid kLan = 0x35000003000000;
  // Without a gateway the route counts as on-link. That alone earns it nothing here, since the
  // checks below run with the default `ToleratedRoutes`, which let no foreign route stand.
  const auto route = [](const char* destination, std::uint8_t prefix, Luid luid, std::uint32_t metric) {
    return RouteEntry{.destination = ip(destination), .prefix_length = prefix, .gateway = std::nullopt,
                      .interface_index = std::nullopt, .interface_luid = luid, .metric = metric};
  };
  // A refusing route belongs to no real interface, so it carries LUID 0. It takes part in the
  // look-up like any other route, but never counts as the tunnel's.
  const auto refusing = [](const char* destination, std::uint8_t prefix, std::uint32_t metric) {
    return RouteEntry{.destination = ip(destination), .prefix_length = prefix, .gateway = std::nullopt,
                      .interface_index = 0u, .interface_luid = 0u, .metric = metric, .refuses = true};
  };
  const std::vector<IpNetwork> networks = {boost::asio::ip::make_network_v4("198.51.100.0/24"),
                                           boost::asio::ip::make_network_v6("2001:db8::/32")};
  // The IPv4 tunnel route must stay first, because `without_first` drops the first entry. The
  // LAN's default routes have the better metric 0 but lose to the /24 and /32, as prefix length is
  // compared before metric.
  const std::vector<RouteEntry> tunnel = {route("198.51.100.0", 24, kLuid, 5), route("2001:db8::", 32, kLuid, 5),
                                          route("0.0.0.0", 0, kLan, 0), route("::", 0, kLan, 0)};
  struct Case {
    const char* name;
    std::vector<RouteEntry> extra;
    bool without_first = false;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"routed", {}, false, ""},
      {"a more specific route of its own", {route("198.51.100.0", 25, kLuid, 5)}, false, ""},
      {"a more specific route elsewhere past its address", {route("198.51.100.128", 25, kLan, 0)}, false,
       "Route to 198.51.100.128/25 inside 198.51.100.0/24 leaves by another interface"},
      {"a host route elsewhere inside", {route("198.51.100.5", 32, kLan, 100)}, false,
       "Route to 198.51.100.5/32 inside 198.51.100.0/24 leaves by another interface"},
      {"a route elsewhere that the tunnel outranks",
       {route("198.51.100.5", 32, kLan, 9), route("198.51.100.5", 32, kLuid, 5)},
       false,
       ""},
      {"a route elsewhere the tunnel only ties",
       {route("198.51.100.5", 32, kLan, 5), route("198.51.100.5", 32, kLuid, 5)},
       false,
       "Route to 198.51.100.5/32 inside 198.51.100.0/24 leaves by another interface"},
      {"a wider route elsewhere", {route("198.51.0.0", 16, kLan, 0)}, false, ""},
      {"gone", {}, true, "No route to 198.51.100.0/24 through the adapter"},
      {"a lower metric elsewhere", {route("198.51.100.0", 24, kLan, 1)}, false,
       "Route to 198.51.100.0/24 leaves by another interface"},
      {"the same metric elsewhere", {route("198.51.100.0", 24, kLan, 5)}, false,
       "Route to 198.51.100.0/24 leaves by another interface"},
      {"a more specific route elsewhere", {route("198.51.100.0", 25, kLan, 100)}, false,
       "Route to 198.51.100.0/24 leaves by another interface"},
      {"an IPv6 one captured", {route("2001:db8::", 48, kLan, 0)}, false,
       "Route to 2001:db8::/32 leaves by another interface"},
      {"a refusing route under its own", {refusing("198.51.100.0", 24, 6)}, false, ""},
      {"a refusing route alone", {refusing("198.51.100.0", 24, 6)}, true, "Route to 198.51.100.0/24 is refused"},
      {"a refusing route of the same metric", {refusing("198.51.100.0", 24, 5)}, false,
       "Route to 198.51.100.0/24 is refused"},
      {"a more specific refusing route at its address", {refusing("198.51.100.0", 25, 6)}, false,
       "Route to 198.51.100.0/24 is refused"},
      {"a refusing route inside, past its address", {refusing("198.51.100.128", 25, 6)}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RouteEntry> table(tunnel.begin() + (c.without_first ? 1 : 0), tunnel.end());
    // The extra routes come after the tunnel's, so in the equal-metric cases the tunnel is met
    // first and has to be displaced by the tie rule, not by its place in the table.
    table.insert(table.end(), c.extra.begin(), c.extra.end());
    fake_.set_routes(table);
    const auto checked = check_routes_through(fake_, kLuid, networks);
    // Success is compared as an empty text, so one comparison covers both outcomes and a failure
    // prints the message that came instead.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
  fake_.script("forward_table", 31);
  EXPECT_EQ(check_routes_through(fake_, kLuid, networks).error().message(), "Error getting table: 31");

  // What the policy rules choose before the main table is looked at.
  fake_.set_routes(tunnel);
  // A policy route that leaves by the tunnel's own interface is passed over without a look at its
  // prefix or metric.
  fake_.set_policy_routes({route("198.51.100.0", 24, kLuid, 0)});
  EXPECT_TRUE(check_routes_through(fake_, kLuid, networks));
  fake_.set_policy_routes({route("198.51.100.128", 25, kLan, 0)});
  EXPECT_EQ(check_routes_through(fake_, kLuid, networks).error().message(),
            "Route to 198.51.100.128/25 of a policy rule leaves by another interface");
  fake_.script("policy_routes", 31);
  EXPECT_EQ(check_routes_through(fake_, kLuid, networks).error().message(), "Error getting policy routes: 31");
}

// A LAN beside the tunnel: its IPv4 and IPv6 subnets, and another
// interface whose subnet lies elsewhere.
class LanRoutesTest : public NetioTest {
 protected:
  static constexpr Luid kLan = 0x35000003000000;
  static constexpr Luid kOther = 0x35000004000000;

  // Setup failures are reported with EXPECT because the fatal ASSERT macros cannot be used in a
  // constructor.
  LanRoutesTest() {
    fake_.add_interface(kLan, *Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346BA"));
    fake_.add_interface(kOther, *Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346BB"));
    EXPECT_EQ(fake_.create_unicast_address(kLan, ip("192.0.2.1"), 24), win32::kSuccess);
    EXPECT_EQ(fake_.create_unicast_address(kLan, ip("2001:db8:1::5"), 64), win32::kSuccess);
    EXPECT_EQ(fake_.create_unicast_address(kOther, ip("198.51.100.129"), 25), win32::kSuccess);
  }

  static RouteEntry route(const char* destination, std::uint8_t prefix, Luid luid, const char* gateway) {
    return RouteEntry{.destination = ip(destination), .prefix_length = prefix, .gateway = ip(gateway),
                      .interface_index = std::nullopt, .interface_luid = luid, .metric = 0};
  }
  // The tunnel's own route for `network`.
  static RouteEntry tunnel_route(const IpNetwork& network) {
    // The network is a variant of the two families, and the visitor builds the same row from
    // either. Metric 5 is that of the routes `add_onlink_route` creates.
    return std::visit(
        [](const auto& n) {
          return RouteEntry{.destination = IpAddress(n.address()),
                            .prefix_length = static_cast<std::uint8_t>(n.prefix_length()), .gateway = std::nullopt,
                            .interface_index = std::nullopt, .interface_luid = kLuid, .metric = 5};
        },
        network);
  }
};

// What must stay on the LAN may lie inside the tunnel's networks: the host
// routes it names (the endpoint's), and where the tunnel takes everything,
// the LAN's own on-link routes: inside the subnet of an address the route's
// own interface holds, link-local, multicast, the limited broadcast.
// Nothing else does: not a route through a gateway, not an on-link route
// outside those, not a subnet of another interface's address.
TEST_F(LanRoutesTest, OnlyWhatMustStayOnTheLanMayLieInsideTheTunnelsNetworks) {
  // Both halves of both families are listed, so each family counts as taken whole and the LAN
  // exceptions can apply where `connected_subnets` is set.
  const std::vector<IpNetwork> everything = {
      boost::asio::ip::make_network_v4("0.0.0.0/1"), boost::asio::ip::make_network_v4("128.0.0.0/1"),
      boost::asio::ip::make_network_v6("::/1"), boost::asio::ip::make_network_v6("8000::/1")};
  std::vector<RouteEntry> tunnel;
  for (const auto& network : everything) tunnel.push_back(tunnel_route(network));
  // The LAN's default route stays in the table without harm: /0 is less specific than the tunnel's
  // /1 halves, so it wins no look-up and lies inside no network.
  tunnel.push_back(route("0.0.0.0", 0, kLan, "192.0.2.2"));
  const ToleratedRoutes full{.hosts = {ip("203.0.113.1"), ip("192.0.2.2")}, .connected_subnets = true};
  // Without `connected_subnets` only the listed host is let through, even though the networks
  // checked still cover everything.
  const ToleratedRoutes split{.hosts = {ip("203.0.113.1")}, .connected_subnets = false};
  struct Case {
    const char* name;
    RouteEntry extra;
    ToleratedRoutes tolerated;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the endpoint's host route", route("203.0.113.1", 32, kLan, "192.0.2.2"), split, ""},
      {"its gateway's host route", route("192.0.2.2", 32, kLan, "0.0.0.0"), full, ""},
      {"a host route to another address", route("203.0.113.80", 32, kLan, "192.0.2.2"), full,
       "Route to 203.0.113.80/32 inside 128.0.0.0/1 leaves by another interface"},
      {"the LAN's subnet in full tunnel", route("192.0.2.0", 24, kLan, "0.0.0.0"), full, ""},
      {"the LAN's IPv6 subnet in full tunnel", route("2001:db8:1::", 64, kLan, "::"), full, ""},
      {"a part of the LAN's subnet", route("192.0.2.128", 25, kLan, "0.0.0.0"), full, ""},
      {"the host route of the LAN's address", route("192.0.2.1", 32, kLan, "0.0.0.0"), full, ""},
      {"the host route of the LAN's IPv6 address", route("2001:db8:1::5", 128, kLan, "::"), full, ""},
      {"the broadcast of the LAN's subnet", route("192.0.2.255", 32, kLan, "0.0.0.0"), full, ""},
      {"the limited broadcast", route("255.255.255.255", 32, kLan, "0.0.0.0"), full, ""},
      {"link-local", route("169.254.0.0", 16, kLan, "0.0.0.0"), full, ""},
      {"IPv6 link-local", route("fe80::", 64, kLan, "::"), full, ""},
      {"multicast", route("224.0.0.0", 4, kLan, "0.0.0.0"), full, ""},
      {"IPv6 multicast", route("ff00::", 8, kLan, "::"), full, ""},
      {"the LAN's subnet in a named network", route("192.0.2.0", 24, kLan, "0.0.0.0"), split,
       "Route to 192.0.2.0/24 inside 128.0.0.0/1 leaves by another interface"},
      {"link-local in a named network", route("169.254.0.0", 16, kLan, "0.0.0.0"), split,
       "Route to 169.254.0.0/16 inside 128.0.0.0/1 leaves by another interface"},
      {"the LAN's subnet through a gateway", route("192.0.2.0", 24, kLan, "192.0.2.2"), full,
       "Route to 192.0.2.0/24 inside 128.0.0.0/1 leaves by another interface"},
      {"link-local through a gateway", route("169.254.0.0", 16, kLan, "192.0.2.2"), full,
       "Route to 169.254.0.0/16 inside 128.0.0.0/1 leaves by another interface"},
      {"multicast through a gateway", route("224.0.0.0", 4, kLan, "192.0.2.2"), full,
       "Route to 224.0.0.0/4 inside 128.0.0.0/1 leaves by another interface"},
      {"an on-link network no address is in", route("203.0.113.0", 24, kLan, "0.0.0.0"), full,
       "Route to 203.0.113.0/24 inside 128.0.0.0/1 leaves by another interface"},
      {"an on-link host route no address is in", route("198.51.100.7", 32, kLan, "0.0.0.0"), full,
       "Route to 198.51.100.7/32 inside 128.0.0.0/1 leaves by another interface"},
      {"an on-link network holding the LAN's subnet", route("192.0.0.0", 16, kLan, "0.0.0.0"), full,
       "Route to 192.0.0.0/16 inside 128.0.0.0/1 leaves by another interface"},
      {"a subnet of another interface's address", route("198.51.100.128", 25, kLan, "0.0.0.0"), full,
       "Route to 198.51.100.128/25 inside 128.0.0.0/1 leaves by another interface"},
      {"a route through the LAN's gateway", route("203.0.113.0", 24, kLan, "192.0.2.2"), full,
       "Route to 203.0.113.0/24 inside 128.0.0.0/1 leaves by another interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RouteEntry> table = tunnel;
    // The tunnel holds nothing longer than /1 here, so no extra route is outranked by an equal
    // prefix and the tolerance rules alone decide.
    table.push_back(c.extra);
    fake_.set_routes(table);
    const auto checked = check_routes_through(fake_, kLuid, everything, c.tolerated);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
  // The same routes in a table the policy rules lead to are let stand, or
  // not, alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", in another table");
    std::string error = c.error;
    if (const auto inside = error.find(" inside "); inside != std::string::npos) {
      error.replace(inside, error.find(" leaves") - inside, " of a policy rule");
    }
    // The main table goes back to the tunnel's routes, so the extra route can be met only through
    // the policy rules.
    fake_.set_routes(tunnel);
    fake_.set_policy_routes({c.extra});
    const auto checked = check_routes_through(fake_, kLuid, everything, c.tolerated);
    EXPECT_EQ(checked ? "" : checked.error().message(), error);
  }
  // The last case's policy route would otherwise still be there and fail the checks that follow.
  fake_.set_policy_routes({});
  // The addresses are read only to tell a subnet apart.
  fake_.set_routes(tunnel);
  // The fake's call list goes on growing through the test, so the count below starts from this
  // position.
  const auto calls_before = fake_.calls().size();
  ASSERT_TRUE(check_routes_through(fake_, kLuid, everything, full));
  const auto calls = fake_.calls();
  EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(), "unicast_address_table"),
            0);
  // The two IPv4 halves and the LAN's default route, with the LAN's subnet added: that on-link
  // route is what makes the check read the addresses, and so meet the scripted failure.
  fake_.set_routes({tunnel[0], tunnel[1], tunnel[4], route("192.0.2.0", 24, kLan, "0.0.0.0")});
  fake_.script("unicast_address_table", 31);
  EXPECT_EQ(check_routes_through(fake_, kLuid, {everything[0], everything[1]}, full).error().message(),
            "Error getting addresses: 31");
}

// A LAN's subnet is left to it in full tunnel only as wide as a LAN's
// plausibly is (an IPv4 /16, an IPv6 /48): a network that hands out a
// wider one would take a part of the address space out of the tunnel.
TEST_F(LanRoutesTest, AWiderSubnetThanALansIsNotLeftToIt) {
  const std::vector<IpNetwork> everything = {
      boost::asio::ip::make_network_v4("0.0.0.0/1"), boost::asio::ip::make_network_v4("128.0.0.0/1"),
      boost::asio::ip::make_network_v6("::/1"), boost::asio::ip::make_network_v6("8000::/1")};
  std::vector<RouteEntry> tunnel;
  for (const auto& network : everything) tunnel.push_back(tunnel_route(network));
  const ToleratedRoutes full{.hosts = {}, .connected_subnets = true};
  struct Case {
    const char* address;
    std::uint8_t prefix;
    const char* subnet;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 16, "10.1.0.0", ""},
      {"10.3.2.3", 15, "10.2.0.0", "Route to 10.2.0.0/15 inside 0.0.0.0/1 leaves by another interface"},
      {"100.64.0.1", 2, "64.0.0.0", "Route to 64.0.0.0/2 inside 0.0.0.0/1 leaves by another interface"},
      {"2001:db8:2::5", 48, "2001:db8:2::", ""},
      {"2001:db8:4::5", 47, "2001:db8:4::", "Route to 2001:db8:4::/47 inside ::/1 leaves by another interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
    // Nothing removes the address again, so it is still held in the later cases. None of these
    // subnets covers a later one, so each result depends on its own address.
    ASSERT_EQ(fake_.create_unicast_address(kOther, ip(c.address), c.prefix), win32::kSuccess);
    std::vector<RouteEntry> table = tunnel;
    // The route must be on the interface that holds the address, or it would fail for that reason
    // and not for its width.
    table.push_back(route(c.subnet, c.prefix, kOther, ip(c.address).is_v4() ? "0.0.0.0" : "::"));
    fake_.set_routes(table);
    const auto checked = check_routes_through(fake_, kLuid, everything, full);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

// The LAN's own routes are left to it only in a family the tunnel takes
// whole, its /0 or both /1 halves: a zone, or a part of everything, is
// never left to a LAN whose subnet happens to lie inside it (a network's
// DHCP chooses that subnet).
TEST_F(LanRoutesTest, TheLansRoutesAreLeftOnlyInAFamilyTheTunnelTakesWhole) {
  const RouteEntry subnet = route("192.0.2.0", 24, kLan, "0.0.0.0");
  const RouteEntry subnet6 = route("2001:db8:1::", 64, kLan, "::");
  struct Case {
    const char* name;
    std::vector<const char*> networks;
    RouteEntry lan;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a zone", {"192.0.0.0/8"}, subnet, "Route to 192.0.2.0/24 inside 192.0.0.0/8 leaves by another interface"},
      {"a zone of link-local", {"169.254.0.0/16"}, route("169.254.128.0", 17, kLan, "0.0.0.0"),
       "Route to 169.254.128.0/17 inside 169.254.0.0/16 leaves by another interface"},
      {"an IPv6 zone", {"2001:db8::/32"}, subnet6,
       "Route to 2001:db8:1::/64 inside 2001:db8::/32 leaves by another interface"},
      {"one half of IPv4", {"128.0.0.0/1"}, subnet,
       "Route to 192.0.2.0/24 inside 128.0.0.0/1 leaves by another interface"},
      {"all of IPv4 and an IPv6 zone", {"0.0.0.0/1", "128.0.0.0/1", "2001:db8::/32"}, subnet6,
       "Route to 2001:db8:1::/64 inside 2001:db8::/32 leaves by another interface"},
      {"all of IPv6 and an IPv4 zone", {"192.0.0.0/8", "::/1", "8000::/1"}, subnet,
       "Route to 192.0.2.0/24 inside 192.0.0.0/8 leaves by another interface"},
      {"all of IPv4 in halves", {"0.0.0.0/1", "128.0.0.0/1"}, subnet, ""},
      {"all of IPv4 whole", {"0.0.0.0/0"}, subnet, ""},
      {"all of IPv4 and a zone inside", {"0.0.0.0/1", "128.0.0.0/1", "192.0.0.0/8"}, subnet, ""},
      {"all of IPv6 in halves", {"::/1", "8000::/1"}, subnet6, ""},
      {"all of IPv6 whole", {"::/0"}, subnet6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IpNetwork> networks;
    std::vector<RouteEntry> table = {c.lan};
    for (const char* text : c.networks) {
      networks.push_back(net(text));
      // Every network gets its tunnel route, so the look-up of its own address passes and only the
      // LAN's route can cause an error.
      table.push_back(tunnel_route(networks.back()));
    }
    fake_.set_routes(table);
    // `all_of_ipv4` stays false, so IPv4 counts as whole only by the networks listed in the case.
    const auto checked = check_routes_through(fake_, kLuid, networks, {.hosts = {}, .connected_subnets = true});
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

// Refusing routes sit just under the tunnel's (metric 6), apart from the
// routing table; adding one twice or removing one that is gone is fine.
TEST_F(NetioTest, RefusingRoutesComeAndGoApartFromTheTable) {
  const IpNetwork network = boost::asio::ip::make_network_v4("198.51.100.0/24");
  ASSERT_TRUE(add_reject_route(fake_, network));
  // Unlike an on-link route, a refusing one that exists already is accepted from the code alone,
  // with no look at the table.
  ASSERT_TRUE(add_reject_route(fake_, network));
  const auto held = fake_.reject_routes();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].destination, ip("198.51.100.0"));
  EXPECT_EQ(held[0].prefix_length, 24u);
  // One above the tunnel's 5, so at the same prefix the tunnel's route wins while it is there and
  // the refusing one takes over when it goes.
  EXPECT_EQ(held[0].metric, 6u);
  // A refusing route is tied to no interface, so it does not depend on the tunnel's adapter.
  EXPECT_EQ(held[0].interface_luid, std::nullopt);
  EXPECT_TRUE(fake_.routes().empty());
  ASSERT_TRUE(delete_reject_route(fake_, network));
  // The second delete finds nothing, and that answer counts as success, so a stop can be repeated.
  ASSERT_TRUE(delete_reject_route(fake_, network));
  EXPECT_TRUE(fake_.reject_routes().empty());
  fake_.script("create_forward_entry", 5);
  EXPECT_EQ(add_reject_route(fake_, network).error().message(), "Failed to add blocking route 5");
  fake_.script("delete_forward_entry", 5);
  EXPECT_EQ(delete_reject_route(fake_, network).error().message(), "Failed to delete blocking route 5");
}

TEST_F(NetioTest, DnsServersAndDomainsGoTogetherAsCommaTexts) {
  // The LUID is first turned into the GUID, which names the settings. The texts keep the order
  // given and are joined by a comma with no space; servers of both families share one text.
  ASSERT_TRUE(set_interface_dns(fake_, kLuid, {ip("10.0.0.53"), ip("2001:db8::53")}, {"corp.example", "example"}));
  EXPECT_EQ(fake_.dns().at(kGuid), (FakeIpHelper::Dns{"10.0.0.53,2001:db8::53", "corp.example,example"}));
  // Without servers and domains the interface's entry goes away altogether, rather than staying
  // with nothing in it.
  ASSERT_TRUE(set_interface_dns(fake_, kLuid, {}, {}));
  EXPECT_FALSE(fake_.dns().contains(kGuid));
  // The GUID as one decimal number, not in its braced form.
  EXPECT_TRUE(log_.contains("DEBUG manager::platform::windows::netio: LUID 14918173799219200, GUID "
                            "185376981238323162538451032354265974457"));

  // LUID 1 was never added, so the look-up of its GUID fails and the DNS call is not reached.
  const auto unknown = set_interface_dns(fake_, 1, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "guid");
  fake_.script("set_interface_dns", 5);
  const auto refused = set_interface_dns(fake_, kLuid, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(),
            "Unable to set interface DNS settings\n\nCaused by:\n    Access is denied. (os error 5)");
}

TEST_F(NetioTest, MetricTableSkipsTypeZeroAndKeepsTheLaterOfTwo) {
  // LUID 1 comes twice, and the later metric, 35, overwrites 25. LUID 2 is left out for its type
  // 0, whatever its metric.
  fake_.set_metrics({{.luid = 1, .if_type = 6, .ipv4_metric = 25},
                     {.luid = 2, .if_type = 0, .ipv4_metric = 5},
                     {.luid = 1, .if_type = 6, .ipv4_metric = 35}});
  const auto table = ipv4_metrics_by_luid(fake_);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (MetricTable{{1, 35}}));
  fake_.script("adapter_ipv4_metrics", 31);
  const auto failed = ipv4_metrics_by_luid(fake_);
  ASSERT_FALSE(failed);
  // This message gives the code in hexadecimal, unlike the others here: 31 is 0x1f.
  EXPECT_EQ(failed.error().message(), "Error getting adapter addresses 0x1f");
}

TEST_F(NetioTest, NetworkStateLogsProfilesAndEveryCounterLine) {
  // Levels 3 and 1 have words of their own; 9 is beyond the known ones and must come out as
  // "Unknown" rather than fail.
  fake_.set_profiles({{"Office", 3}, {"Lab", 1}, {"Odd", 9}});
  // Failing counters do not stop the dump: the code is logged, the structure is reset, and its
  // line still appears with every counter 0.
  fake_.script("tcp_statistics", 50);
  ASSERT_TRUE(log_network_state(fake_));
  const auto lines = log_.without_time();
  // The whole log is compared, so the order counts and an extra line fails too. The TCP error
  // comes before all three counter lines, because the counters are gathered first and printed
  // afterwards.
  const std::vector<std::string> expected{
      "DEBUG manager::platform::windows::netio: profile Office, connectivity: Internet",
      "DEBUG manager::platform::windows::netio: profile Lab, connectivity: Local",
      "DEBUG manager::platform::windows::netio: profile Odd, connectivity: Unknown",
      "DEBUG manager::platform::windows::netio: Error tcp stats: 50",
      " INFO manager::platform::windows::netio: ip_stats: reasam fails 3, frag fails 4",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line split in several
      " INFO manager::platform::windows::netio: tcp_stats: MIB_TCPSTATS2 { dwRtoAlgorithm: 0, dwRtoMin: 0, "
      "dwRtoMax: 0, dwMaxConn: 0, dw64ActiveOpens: 0, dw64PassiveOpens: 0, dwAttemptFails: 0, dwEstabResets: 0, "
      "dwCurrEstab: 0, dw64InSegs: 0, dw64OutSegs: 0, dwRetransSegs: 0, dwInErrs: 0, dwOutRsts: 0, dwNumConns: 0 }",
      " INFO manager::platform::windows::netio: udp_stats: MIB_UDPSTATS2 { dw64InDatagrams: 9, dwNoPorts: 0, "
      "dwInErrors: 0, dw64OutDatagrams: 0, dwNumAddrs: 0 }"};
  EXPECT_EQ(lines, expected);

  // Profiles are read first, and their failure is the only one that ends the dump with an error.
  fake_.script("connection_profiles", 5);
  const auto failed = log_network_state(fake_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "get connection profiles");
}

TEST_F(NetioTest, RouteHandleErrorsCarryCodeTextAndKind) {
  // The handle shares ownership of the helper, and the test keeps its own pointer so that it can
  // script a failure later.
  auto fake = std::make_shared<FakeIpHelper>();
  const RouteHandle handle(fake);
  // The interface is given by index only. `forward_row` passes index and LUID on as they are, so
  // either may be left empty.
  RouteEntry route{.destination = ip("203.0.113.7"),
                   .prefix_length = 32,
                   .gateway = ip("192.0.2.1"),
                   .interface_index = 2,
                   .interface_luid = std::nullopt,
                   .metric = std::nullopt};
  ASSERT_TRUE(handle.add(route));
  // The handle does not forgive a repeated add as `add_onlink_route` does: the caller gets the
  // error and can decide by its kind.
  const auto twice = handle.add(route);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "5010: error creating entry");
  EXPECT_EQ(twice.error().kind, RouteError::Kind::AlreadyExists);
  ASSERT_TRUE(handle.remove(route));
  // A missing route is an error here as well, unlike in the delete functions for addresses and
  // refusing routes.
  const auto gone = handle.remove(route);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "1168: error deleting entry");
  EXPECT_EQ(gone.error().kind, RouteError::Kind::NotFound);
  fake->script("forward_table", 5);
  const auto listing = handle.list();
  ASSERT_FALSE(listing);
  // The braces belong to the fixed text: `message` passes it to the formatter as an argument, so
  // they are printed and not filled in.
  EXPECT_EQ(listing.error().message(), "5: Error getting table: {}");
  EXPECT_EQ(listing.error().kind, RouteError::Kind::PermissionDenied);
}

TEST(Guid, TextAndNumberForms) {
  const Guid g = kGuid;
  EXPECT_EQ(g.to_string(), "8B764ED3-A0FB-45B8-CF9D-74A716A346B9");
  // The bytes must give back the same GUID, so writing and reading have to agree on the order
  // within each field.
  EXPECT_EQ(Guid::from_bytes(g.bytes()), g);
  EXPECT_EQ(g.bytes()[0], 0xD3);  // the first field is little-endian in memory
  // Braces and lower-case digits are accepted on input, while `to_string` gives upper case without
  // braces.
  EXPECT_EQ(Guid::parse("{8b764ed3-a0fb-45b8-cf9d-74a716a346b9}"), g);
  // This text has the usual 36 characters and four dashes, but the dashes are in the wrong places,
  // so checking length and dash count alone would let it through.
  EXPECT_FALSE(Guid::parse("8B764ED3A0FB-45B8-CF9D-74A716A346B9-"));
  EXPECT_EQ(Guid{}.to_decimal(), "0");
}

}  // namespace
}  // namespace manager::platform
