// The tunnel's adapter over the in-process driver and IP Helper: bring-up
// order and its failures, the host route to the peer, tear-down, and the
// GUID each tenancy asks for.
#include "manager/src/wireguard/wg_adapter.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/log/filter.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"
#include "manager/src/wireguard/fake_driver.hpp"

namespace manager::wireguard {
namespace {

using platform::testing::FakeIpHelper;
using testing::FakeDriver;

// The LUID the fake driver gives the first adapter it creates.
constexpr platform::Luid kCreatedLuid = 0x35000001000000;
// Differs from kCreatedLuid so that luid() alone tells whether a bring-up opened an adapter that
// already stood in the driver or made one of its own.
constexpr platform::Luid kLeftoverLuid = 0x77000001000000;
const std::string kAdapterText(kAdapterName);

platform::IpAddress address(const char* text) { return boost::asio::ip::make_address(text); }

// Each call gives an equal, independent copy, so a test can change one field, such as the peer's
// key, and still compare against a fresh call. The endpoint, the interface address and the name
// server lie in different networks, so a check for one can't be met by an entry made for another.
Config adapter_config() {
  Config config;
  config.id = 7;
  config.private_key.fill(0x11);
  config.peer_public_key.fill(0x22);
  config.endpoint = *parse_socket_address("203.0.113.7:51820");
  config.iface_ip = address("192.0.2.5");
  config.mtu = 1280;
  config.name_servers = {address("198.51.100.53")};
  config.search_domains = {"corp.example"};
  return config;
}

platform::RouteEntry default_route(const char* gateway, std::uint32_t index) {
  platform::RouteEntry route;
  route.destination = address("0.0.0.0");
  route.gateway = address(gateway);
  route.interface_index = index;
  route.interface_luid = index;
  route.metric = 0;
  return route;
}

struct Fixture {
  // Has to stay ahead of `library`: members are initialized in the order they are declared, and
  // the library is taken from this driver.
  FakeDriver driver;
  // One library for every adapter, as the agent's tunnels share the one
  // loaded module.
  std::shared_ptr<DriverLibrary> library = driver.library();
  std::shared_ptr<FakeIpHelper> ip = std::make_shared<FakeIpHelper>();
  base::log::LogCapture log;

  // The fake driver and the fake IP Helper don't know of each other, so the interfaces behind both
  // LUIDs are registered here before a bring-up asks for them. The GUIDs 1 and 2 are what later
  // checks, such as the one on the DNS settings, find them by.
  Fixture() {
    ip->add_interface(kCreatedLuid, platform::Guid{.data1 = 1});
    ip->add_interface(kLeftoverLuid, platform::Guid{.data1 = 2});
    ip->set_metrics({{4, 6, 10}});
    ip->set_routes({default_route("198.51.100.1", 4)});
  }
  // Adapters made from one fixture share its driver library and IP Helper, which is what lets two
  // of them contend for the same name. `index` decides the GUID a created adapter asks for.
  WgAdapter adapter(std::uint64_t index = 0, std::optional<base::log::LogReloadHandle> filter = std::nullopt) {
    return WgAdapter(library, ip, std::move(filter), index);
  }
  bool logged(std::string_view text) const { return log.contains(text); }
};

// Compares the destination alone, not the prefix length or the gateway, and looks in the main
// table only: a route in the agent's own table is not found here.
std::optional<platform::RouteEntry> route_to(const FakeIpHelper& ip, const char* destination) {
  for (const auto& r : ip.routes()) {
    if (r.destination == boost::asio::ip::make_address(destination)) return r;
  }
  return std::nullopt;
}

// The index is added to the whole GUID as one number, not to its first field alone. With
// 0x7489B12D the first field gives 0x8B764ED3 + 0x7489B12D = 0x100000000, so it wraps to 00000000
// and the carry turns A0FB into A0FC.
TEST(AdapterGuid, BasePlusIndexLeastSignificantByteFirst) {
  EXPECT_EQ(requested_adapter_guid(0).to_string(), "8B764ED3-A0FB-45B8-CF9D-74A716A346B9");
  EXPECT_EQ(requested_adapter_guid(1).to_string(), "8B764ED4-A0FB-45B8-CF9D-74A716A346B9");
  // The carry runs past the first field.
  EXPECT_EQ(requested_adapter_guid(0x7489B12D).to_string(), "00000000-A0FC-45B8-CF9D-74A716A346B9");
}

// Uses index 1 rather than 0, so that the GUID check also proves that the adapter's index reaches
// the driver.
TEST(WgAdapter, FirstBringUpCreatesConfiguresAddsRouteAndSetsUpInOrder) {
  Fixture f;
  auto adapter = f.adapter(1);
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  EXPECT_TRUE(f.logged("adapter didn't exist, creating new WireGuardOpenAdapter failed"));

  const auto created = f.driver.adapter(kAdapterText);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->tunnel_type, "Marrowgate");
  EXPECT_TRUE(created->up);
  EXPECT_EQ(platform::Guid::from_bytes(std::bit_cast<std::array<std::uint8_t, 16>>(created->guid)),
            requested_adapter_guid(1));
  ASSERT_TRUE(created->config);
  ASSERT_EQ(created->config->peers.size(), 1u);
  // The interface address is IPv4, so the peer gets a single allowed network; an IPv6 address
  // would add a second.
  EXPECT_EQ(created->config->peers[0].persistent_keepalive, 21);
  EXPECT_EQ(created->config->peers[0].allowed_ips.size(), 1u);

  EXPECT_TRUE(f.ip->addresses().contains({kCreatedLuid, address("192.0.2.5"), 32}));
  EXPECT_EQ(f.ip->interface_entry(kCreatedLuid).nl_mtu, 1280u);
  // The host route takes its gateway and interface index from the fixture's default route, so the
  // encrypted datagrams to the endpoint keep leaving by interface 4 and not by the tunnel itself.
  const auto peer = route_to(*f.ip, "203.0.113.7");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->gateway, address("198.51.100.1"));
  EXPECT_EQ(peer->interface_index, 4u);
  // The adapter remembers the entry it made. Tear-down works from this copy and not from a search
  // of the table, so it must match what was added.
  EXPECT_EQ(adapter.peer_route(),
            (platform::RouteEntry{address("203.0.113.7"), 32, address("198.51.100.1"), 4u, {}, kPeerRouteMetric}));

  const auto calls = f.driver.calls();
  // Gives the position of the first call of that name, or calls.size() when there is none. A
  // configuration that was never sent therefore fails the comparison too; that the adapter was set
  // up is shown by created->up.
  const auto at = [&](std::string_view name) {
    return std::find(calls.begin(), calls.end(), name) - calls.begin();
  };
  EXPECT_LT(at("WireGuardSetConfiguration"), at("WireGuardSetAdapterState"));
  EXPECT_TRUE(adapter.installed());
  EXPECT_EQ(adapter.luid(), kCreatedLuid);
}

// Both tenancies ask for the same adapter name, and the driver opens any
// adapter of it the process made: the second bring-up must not take the
// first one's adapter over (its peer would carry the first one's traffic).
TEST(WgAdapter, ASecondTunnelNeverTakesOverTheAdapterAnotherMade) {
  Fixture f;
  auto first = f.adapter(0);
  auto second = f.adapter(1);
  ASSERT_TRUE(first.install_adapter(adapter_config()));
  auto other = adapter_config();
  other.peer_public_key.fill(0x33);
  // Taken after the first bring-up and before the second, so a single driver call made by the
  // refused one would show as a difference.
  const std::size_t calls_before = f.driver.calls().size();
  const auto refused = second.install_adapter(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to create adapter: another of the agent's tunnels holds \"Marrowgate Secure Connection\"");
  EXPECT_FALSE(second.installed());
  // Not even opened: nothing was sent to the first one's adapter.
  EXPECT_EQ(f.driver.calls().size(), calls_before);
  const auto held = f.driver.adapter(kAdapterText);
  ASSERT_TRUE(held && held->config);
  ASSERT_EQ(held->config->peers.size(), 1u);
  EXPECT_EQ(held->config->peers[0].public_key, adapter_config().peer_public_key);
  EXPECT_TRUE(first.installed());

  // Once the first tunnel's adapter is gone, the second makes its own.
  f.ip->add_interface(kCreatedLuid + (1 << 24), platform::Guid{.data1 = 3});
  // The second creation gets the next LUID, 0x35000001000000 + 0x1000000 = 0x35000002000000, and
  // its interface has to be registered before install_adapter configures it. The removal comes
  // first because the name stays refused while the first tunnel holds it.
  first.remove_adapter();
  const auto made_now = second.install_adapter(other);
  ASSERT_TRUE(made_now) << made_now.error().diagnostic();
  const auto made = f.driver.adapter(kAdapterText);
  ASSERT_TRUE(made && made->config);
  EXPECT_EQ(made->config->peers[0].public_key, other.peer_public_key);
  EXPECT_EQ(platform::Guid::from_bytes(std::bit_cast<std::array<std::uint8_t, 16>>(made->guid)),
            requested_adapter_guid(1));
}

// The family of the interface address decides the peer's allowed networks. The IPv6 one is
// appended, so it is looked for at index 1.
TEST(WgAdapter, IPv6InterfaceAlsoAcceptsIPv6FromThePeer) {
  auto config = adapter_config();
  EXPECT_EQ(tunnel_interface_config(config).peers[0].allowed_ips.size(), 1u);
  config.iface_ip = address("2001:db8::5");
  const auto peers = tunnel_interface_config(config).peers;
  ASSERT_EQ(peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(data_model::network_text(peers[0].allowed_ips[1]), "::/0");
}

// An adapter that was opened and not created belongs to no bring-up of this object, so tear-down
// sets it down and lets go of it, while the driver keeps it. A created one is removed altogether.
TEST(WgAdapter, LeftoverAdapterIsOpenedReusedAndOnlySetDown) {
  Fixture f;
  f.driver.add_adapter(kAdapterText, kLeftoverLuid);
  auto adapter = f.adapter();
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  EXPECT_FALSE(f.logged("creating new"));
  EXPECT_EQ(adapter.luid(), kLeftoverLuid);
  adapter.remove_adapter();
  ASSERT_TRUE(f.driver.adapter(kAdapterText));
  EXPECT_FALSE(f.driver.adapter(kAdapterText)->up);
  EXPECT_FALSE(adapter.installed());
}

TEST(WgAdapter, BringUpFailures) {
  struct Case {
    std::string_view name;
    std::function<void(Fixture&)> arrange;
    std::string message;
    bool adapter_left;   // the created adapter still exists afterwards
    // Shows how far the bring-up came: the route is added after the address and before the adapter
    // is set up, so only the last case has it. It outlives that failure, and peer_route() stays
    // set with it, so a later remove_adapter still knows what to delete.
    bool route_added;
  };
  const std::vector<Case> cases = {
      {"creation", [](Fixture& f) { f.driver.fail_create(1450); }, "Failed to create adapter: 1450", false, false},
      {"a name another program holds", [](Fixture& f) { f.driver.fail_create(183); },
       "Failed to create adapter: 183: another program holds the name \"Marrowgate Secure Connection\"", false, false},
      {"configuration", [](Fixture& f) { f.driver.fail_set_configuration(); },
       "Unable to set config on adapter! WireGuardSetConfiguration failed", false, false},
      {"address", [](Fixture& f) { f.ip->script("create_unicast_address", platform::win32::kAccessDenied); },
       "Error setting MTU & IP", false, false},
      {"set up", [](Fixture& f) { f.driver.fail_set_state(); }, "Failed to set adapter up!", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so neither an injected failure nor a route left by one case
    // reaches the next.
    Fixture f;
    c.arrange(f);
    auto adapter = f.adapter();
    const auto result = adapter.install_adapter(adapter_config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(adapter.installed());
    EXPECT_EQ(f.driver.adapter(kAdapterText).has_value(), c.adapter_left);
    EXPECT_EQ(route_to(*f.ip, "203.0.113.7").has_value(), c.route_added);
    EXPECT_EQ(adapter.peer_route().has_value(), c.route_added);
    // Without an adapter there is nothing to configure: a failed creation must end the bring-up
    // before the next driver call.
    if (c.name == "creation") {
      const auto calls = f.driver.calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "WireGuardSetConfiguration"), 0);
    }
  }
}

// A failure on a first bring-up removes the adapter just made, but a repeated one on a working
// adapter must not: the tunnel would lose an interface it still holds. The failure is set only
// after the first install has passed.
TEST(WgAdapter, FailedBringUpKeepsTheHandleHeldBefore) {
  Fixture f;
  auto adapter = f.adapter();
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  f.driver.fail_set_configuration();
  ASSERT_FALSE(adapter.install_adapter(adapter_config()));
  EXPECT_TRUE(adapter.installed());
  EXPECT_TRUE(f.driver.adapter(kAdapterText));
}

TEST(WgAdapter, PeerRouteProblemsAreOnlyWarnings) {
  struct Case {
    std::string_view name;
    std::vector<platform::RouteEntry> routes;
    std::string warning;
  };
  auto no_index = default_route("198.51.100.1", 4);
  // Keeps the valid gateway, so the missing index alone leads to the warning.
  no_index.interface_index.reset();
  const std::vector<Case> cases = {
      {"no default route", {}, "Unable to determine default route"},
      {"only on-link", {default_route("0.0.0.0", 4)}, "Unable to determine default route"},
      {"no interface index", {no_index}, "Default route has no gateway or no ifindex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ip->set_routes(c.routes);
    auto adapter = f.adapter();
    ASSERT_TRUE(adapter.install_adapter(adapter_config()));
    EXPECT_TRUE(f.logged("WARN manager::platform_impl::platform::wireguard: Unable to set p2p route - tunnel may "
                         "not work as expected " + c.warning));
    EXPECT_FALSE(adapter.peer_route());
    EXPECT_TRUE(adapter.installed());
  }
  Fixture f;
  // Here a usable default route is found and adding the host route fails, so the warning ends in
  // the system's error, code 5, and the bring-up still succeeds.
  f.ip->script("create_forward_entry", platform::win32::kAccessDenied);
  auto adapter = f.adapter();
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  EXPECT_TRUE(f.logged("as expected 5: error creating entry"));
}

TEST(WgAdapter, TearDownDeletesThePeerRouteOnceAndRemovesACreatedAdapter) {
  Fixture f;
  auto adapter = f.adapter();
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  adapter.remove_adapter();
  EXPECT_TRUE(f.logged("Deleted peer route: Ok(())"));
  EXPECT_TRUE(f.logged("Setting adapter to down"));
  EXPECT_FALSE(route_to(*f.ip, "203.0.113.7"));
  EXPECT_FALSE(f.driver.adapter(kAdapterText));
  EXPECT_FALSE(adapter.peer_route());

  // A route someone adds later with the same destination is left alone.
  auto later = default_route("198.51.100.1", 4);
  // The new entry has the destination, gateway and interface index of the deleted one. A tear-down
  // that searched the table by them would take it; one that goes by its remembered route, now
  // empty, does not.
  later.destination = address("203.0.113.7");
  later.prefix_length = 32;
  auto routes = f.ip->routes();
  routes.push_back(later);
  f.ip->set_routes(routes);
  // Cleared so that the empty log below proves the second removal did nothing at all, not even a
  // logged attempt.
  f.log.clear();
  adapter.remove_adapter();
  EXPECT_TRUE(f.log.lines().empty());
  EXPECT_TRUE(route_to(*f.ip, "203.0.113.7"));
}

TEST(WgAdapter, APeerRouteThatCouldNotBeDeletedIsTriedAgain) {
  Fixture f;
  auto adapter = f.adapter();
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  // The scripted error meets one call only: the first removal fails and keeps the route in
  // peer_route(), and the second deletes it.
  f.ip->script("delete_forward_entry", platform::win32::kAccessDenied);
  adapter.remove_adapter();
  EXPECT_TRUE(f.logged("Deleted peer route: Err(5: error deleting entry)"));
  EXPECT_TRUE(adapter.peer_route());
  adapter.remove_adapter();
  EXPECT_FALSE(adapter.peer_route());
  EXPECT_FALSE(route_to(*f.ip, "203.0.113.7"));
}

// With the agent's own table the host route to the endpoint is there,
// behind the rule for the mark only the driver's datagrams carry, and never
// in the main table, where every program's traffic would take it. The rule
// goes with the route unless another user still has routes in the table;
// without it there is no route.
TEST(WgAdapter, ThePeerRouteInTheAgentsTableStandsBehindTheRuleAsLongAsItDoes) {
  constexpr std::uint32_t kMark = 0x4d470077;
  constexpr std::uint32_t kTable = 77;
  {
    Fixture f;
    // The rule is shared by its users and counts them, so the adapter and any other user must be
    // given this same object. Separate ones would not know of each other's routes.
    auto rule = OwnTableRules().of(kMark, kTable);
    auto adapter = f.adapter();
    adapter.use_own_table(rule);
    ASSERT_TRUE(adapter.install_adapter(adapter_config()));
    EXPECT_FALSE(route_to(*f.ip, "203.0.113.7"));
    const auto own = f.ip->table_routes(kTable);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].destination, address("203.0.113.7"));
    EXPECT_EQ(own[0].gateway, address("198.51.100.1"));
    EXPECT_EQ(own[0].metric, kPeerRouteMetric);
    EXPECT_EQ(f.ip->mark_rules(), (std::vector{std::pair{kMark, kTable}}));
    adapter.remove_adapter();
    EXPECT_TRUE(f.ip->table_routes(kTable).empty());
    EXPECT_TRUE(f.ip->mark_rules().empty());
  }
  {
    Fixture f;
    auto rule = OwnTableRules().of(kMark, kTable);
    const auto other = rule->new_user();
    // Taken before the bring-up, so the rule already stands when the adapter joins it, and the
    // adapter's tear-down is not the last to let go.
    ASSERT_TRUE(rule->take(*f.ip, other));
    auto adapter = f.adapter();
    adapter.use_own_table(rule);
    ASSERT_TRUE(adapter.install_adapter(adapter_config()));
    adapter.remove_adapter();
    EXPECT_TRUE(f.ip->table_routes(kTable).empty());
    EXPECT_EQ(f.ip->mark_rules().size(), 1u) << "another user's routes stand behind it";
    rule->let_go(*f.ip, other);
    EXPECT_TRUE(f.ip->mark_rules().empty());
  }
  Fixture f;
  // The route is added only once its rule stands. Failing the rule must leave the table empty and
  // give a warning, not a failed bring-up.
  f.ip->script("add_mark_rule", platform::win32::kAccessDenied);
  auto adapter = f.adapter();
  adapter.use_own_table(OwnTableRules().of(kMark, kTable));
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  EXPECT_TRUE(f.logged("Unable to set p2p route - tunnel may not work as expected Unable to add the rule for the "
                       "agent's own traffic"));
  EXPECT_TRUE(f.ip->table_routes(kTable).empty());
  EXPECT_FALSE(adapter.peer_route());
}

// The adapter's process died and took its interface along, whose LUID now
// names nothing: the DNS settings made for it still go with it, through the
// GUID they were set for.
TEST(WgAdapter, TearDownClearsTheDnsSetEvenOnceTheInterfaceIsGone) {
  Fixture f;
  auto adapter = f.adapter();
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  ASSERT_TRUE(adapter.set_adapter_dns(adapter_config()));
  ASSERT_EQ(f.ip->dns().size(), 1u);
  // Scripted after the DNS was set, so the lookup fails for the tear-down alone, which has to use
  // the GUID it kept.
  f.ip->script("luid_to_guid", platform::win32::kFileNotFound);
  adapter.remove_adapter();
  EXPECT_TRUE(f.ip->dns().empty());
  EXPECT_FALSE(f.driver.adapter(kAdapterText));
}

TEST(WgAdapter, NewAdapterTearDownDoesNothing) {
  Fixture f;
  auto adapter = f.adapter();
  adapter.remove_adapter();
  EXPECT_TRUE(f.log.lines().empty());
  // Loading the library may set its logger, which touches no adapter; no other driver call is
  // accepted.
  EXPECT_TRUE(f.driver.calls().empty() || f.driver.calls() == std::vector<std::string>{"WireGuardSetLogger"});
}

TEST(WgAdapter, DnsRoutesAndCountersNeedAnAdapter) {
  Fixture f;
  auto adapter = f.adapter();
  const auto network = *data_model::parse_ip_network("192.0.2.99/32");
  EXPECT_EQ(adapter.set_adapter_dns(adapter_config()).error().message(), "no adapter");
  EXPECT_EQ(adapter.add_adapter_route(network).error().message(), "No adapter to set route on");
  EXPECT_FALSE(adapter.adapter_traffic());

  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  ASSERT_TRUE(adapter.set_adapter_dns(adapter_config()));
  // Keyed by GUID 1, which the fixture registered for kCreatedLuid: the adapter knows its LUID and
  // has to look up the GUID the settings are stored under.
  EXPECT_EQ(f.ip->dns().at(platform::Guid{.data1 = 1}), (FakeIpHelper::Dns{"198.51.100.53", "corp.example"}));
  ASSERT_TRUE(adapter.add_adapter_route(network));
  EXPECT_TRUE(f.logged("Adding route to adapter 192.0.2.99/32"));
  EXPECT_TRUE(route_to(*f.ip, "192.0.2.99"));
  // The pair is (sent, received), the order in which WgTunnel::read_traffic takes them as tx and
  // rx. Two different values would show a swap.
  f.driver.set_counters(kAdapterText, 100, 250);
  EXPECT_EQ(adapter.adapter_traffic(), (std::pair<std::uint64_t, std::uint64_t>{100, 250}));
}

// A directive that names a target turns driver logging on from Debug downwards: base at Debug
// does, manager at Info with base at Warn does not. The default level has no say, so even Trace
// leaves it off.
TEST(WgAdapter, DriverLoggingFollowsNamedTargetsOnly) {
  struct Case {
    std::vector<base::log::Directive> directives;
    base::log::Level default_level;
    AdapterLogging mode;
  };
  using base::log::Level;
  const std::vector<Case> cases = {
      {{}, Level::Trace, AdapterLogging::Off},
      {{{"manager", Level::Info}, {"base", Level::Warn}}, Level::Debug, AdapterLogging::Off},
      {{{"manager", Level::Info}, {"base", Level::Debug}}, Level::Info, AdapterLogging::OnWithPrefix},
      {{{"manager::wireguard", Level::Trace}}, Level::Error, AdapterLogging::OnWithPrefix},
  };
  for (const auto& c : cases) {
    std::vector<base::log::Directive> all = {{std::nullopt, c.default_level}};
    all.insert(all.end(), c.directives.begin(), c.directives.end());
    const auto filter = std::make_shared<base::log::LogFilter>(all);
    EXPECT_EQ(driver_logging_mode(base::log::LogReloadHandle(filter)), c.mode);
  }
  EXPECT_EQ(driver_logging_mode(std::nullopt), AdapterLogging::Off);
  EXPECT_EQ(driver_logging_mode(base::log::LogReloadHandle()), AdapterLogging::Off);

  Fixture f;
  const auto filter = std::make_shared<base::log::LogFilter>(
      std::vector<base::log::Directive>{{std::nullopt, Level::Info}, {"manager", Level::Debug}});
  auto adapter = f.adapter(0, base::log::LogReloadHandle(filter));
  // The cases above ask only for the mode; this bring-up checks that it reaches the driver's
  // adapter.
  ASSERT_TRUE(adapter.install_adapter(adapter_config()));
  EXPECT_EQ(f.driver.adapter(kAdapterText)->logging, abi::kAdapterLogOnWithPrefix);
}

}  // namespace
}  // namespace manager::wireguard
