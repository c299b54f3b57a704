// The allowed networks of a tunnel from its routing policies: the worked
// examples, the rules about which exclusion may cut which include, and the
// aggregation every level applies.
#include "manager/src/routing_policies/routing_policies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log/capture.hpp"

namespace manager::routing_policies {
namespace {

using data_model::NextHopMode;
using data_model::TrafficSelectionMode;

// A text that doesn't parse fails the test by name but is left out of the list, so the case still
// runs on the networks that remain.
std::vector<IpNetwork> nets(std::vector<std::string_view> texts) {
  std::vector<IpNetwork> out;
  for (auto t : texts) {
    auto n = data_model::parse_ip_network(t);
    EXPECT_TRUE(n) << t;
    if (n) out.push_back(*n);
  }
  return out;
}

// Joins in the order given, so comparing with an expected string checks the order of the networks
// as well as their values. An empty list gives an empty string.
std::string text(const std::vector<IpNetwork>& networks) {
  std::string out;
  for (const auto& n : networks) {
    if (!out.empty()) out += ", ";
    out += data_model::network_text(n);
  }
  return out;
}

// Every policy shares one id, because the computation reads only the two modes and the networks.
RoutingPolicy policy(TrafficSelectionMode selection, NextHopMode hop, std::vector<std::string_view> networks = {}) {
  RoutingPolicy p;
  p.id = "p";
  p.traffic_selection_mode = selection;
  p.next_hop_mode = hop;
  p.selected_destination_networks = nets(std::move(networks));
  return p;
}

RoutingPolicy all_local() { return policy(TrafficSelectionMode::All, NextHopMode::LocalInterface); }
// Networks given here end up in the exclusion list.
RoutingPolicy local(std::vector<std::string_view> n) {
  return policy(TrafficSelectionMode::Specify, NextHopMode::LocalInterface, std::move(n));
}
RoutingPolicy tunnel(std::vector<std::string_view> n) {
  return policy(TrafficSelectionMode::Specify, NextHopMode::MarrowgateDefault, std::move(n));
}

constexpr std::string_view kSplit = "0.0.0.0/1, 128.0.0.0/1";
constexpr std::string_view kWithout10 =
    "0.0.0.0/5, 8.0.0.0/7, 11.0.0.0/8, 12.0.0.0/6, 16.0.0.0/4, 32.0.0.0/3, 64.0.0.0/2, 128.0.0.0/1";

TEST(ComputeAllowedIps, PoliciesAndBaseNetworksGiveTheExpectedNetworks) {
  struct Case {
    std::string_view name;
    std::vector<RoutingPolicy> policies;
    std::vector<std::string_view> base;
    // An owned string, since some cases build their expectation by concatenation and a view of
    // that temporary would dangle.
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, std::string(kSplit)},
      {"host network merges into the full network", {}, {"10.1.2.3/32"}, std::string(kSplit)},
      {"all local keeps only the base", {all_local()}, {"10.1.2.3/32"}, "10.1.2.3/32"},
      {"all local and one tunnel network", {all_local(), tunnel({"10.0.0.0/8"})}, {}, "10.0.0.0/8"},
      {"one local network", {local({"10.0.0.0/8"})}, {}, std::string(kWithout10)},
      {"worked example: base inside an exclusion stays",
       {local({"10.0.0.0/8"})},
       {"10.1.2.3/32"},
       "0.0.0.0/5, 8.0.0.0/7, 10.1.2.3/32, 11.0.0.0/8, 12.0.0.0/6, 16.0.0.0/4, 32.0.0.0/3, 64.0.0.0/2, "
       "128.0.0.0/1"},
      {"tunnel network inside a local one stays",
       {local({"10.0.0.0/8"}), tunnel({"10.1.0.0/16"})},
       {},
       "0.0.0.0/5, 8.0.0.0/7, 10.1.0.0/16, 11.0.0.0/8, 12.0.0.0/6, 16.0.0.0/4, 32.0.0.0/3, 64.0.0.0/2, "
       "128.0.0.0/1"},
      {"only the smaller exclusion cuts below the floor",
       {local({"10.0.0.0/8", "10.1.2.0/24"}), tunnel({"10.1.0.0/16"})},
       {},
       "0.0.0.0/5, 8.0.0.0/7, 10.1.0.0/23, 10.1.3.0/24, 10.1.4.0/22, 10.1.8.0/21, 10.1.16.0/20, 10.1.32.0/19, "
       "10.1.64.0/18, 10.1.128.0/17, 11.0.0.0/8, 12.0.0.0/6, 16.0.0.0/4, 32.0.0.0/3, 64.0.0.0/2, 128.0.0.0/1"},
      {"equal include wins", {tunnel({"10.0.0.0/8"}), local({"10.0.0.0/8"})}, {}, std::string(kSplit)},
      {"exclusion of everything has no effect", {local({"0.0.0.0/0"})}, {}, std::string(kSplit)},
      {"all local with a cut tunnel network",
       {all_local(), tunnel({"10.0.0.0/8"}), local({"10.5.0.0/16"})},
       {},
       "10.0.0.0/14, 10.4.0.0/16, 10.6.0.0/15, 10.8.0.0/13, 10.16.0.0/12, 10.32.0.0/11, 10.64.0.0/10, "
       "10.128.0.0/9"},
      {"custom next hop is ignored",
       {policy(TrafficSelectionMode::Specify, NextHopMode::CustomIp, {"10.0.0.0/8"})},
       {},
       std::string(kSplit)},
      {"all with another next hop is ignored",
       {policy(TrafficSelectionMode::All, NextHopMode::MarrowgateDefault),
        policy(TrafficSelectionMode::All, NextHopMode::CustomIp)},
       {},
       std::string(kSplit)},
      {"a network listed twice counts once", {local({"10.0.0.0/8", "10.0.0.0/8"})}, {}, std::string(kWithout10)},
      {"IPv6 comes after IPv4, untouched by IPv4 exclusions",
       {tunnel({"fd00::/64"}), local({"10.0.0.0/8"})},
       {},
       std::string(kWithout10) + ", fd00::/64"},
      {"an IPv6 exclusion cuts an IPv6 include",
       {all_local(), tunnel({"fd00::/63"}), local({"fd00::/64"})},
       {},
       "fd00:0:0:1::/64"},
      {"IPv6 base host network survives", {all_local()}, {"2001:db8::53/128"}, "2001:db8::53/128"},
      // A whole default route of the tunnel would lose to the LAN's of a
      // lower metric: split also when other networks come with it.
      {"the full network beside an IPv6 name server", {}, {"2001:db8::53/128"},
       std::string(kSplit) + ", 2001:db8::53/128"},
      {"the full IPv6 network", {tunnel({"::/0"})}, {}, std::string(kSplit) + ", ::/1, 8000::/1"},
      {"host bits count from the first address", {local({"10.9.9.9/8"})}, {}, std::string(kWithout10)},
      {"adjacent includes merge", {all_local(), tunnel({"10.0.0.0/9", "10.128.0.0/9"})}, {}, "10.0.0.0/8"},
      {"host exclusion", {all_local(), tunnel({"192.0.2.0/30"}), local({"192.0.2.1/32"})}, {},
       "192.0.2.0/32, 192.0.2.2/31"},
  };
  // The trace adds the case name to a failure, and EXPECT_EQ lets the remaining cases run after
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(compute_allowed_ips(c.policies, nets(c.base))), c.expected);
  }
}

// The warning is issued per policy, before its networks are looked at, so the number of networks
// doesn't change the count.
TEST(ComputeAllowedIps, CustomNextHopWarnsOncePerPolicy) {
  base::log::LogCapture capture;
  (void)compute_allowed_ips({policy(TrafficSelectionMode::Specify, NextHopMode::CustomIp, {"10.0.0.0/8"})}, {});
  const auto lines = capture.without_time();
  // Counts one exact line instead of checking the total, because the subtraction logs its own
  // debug lines into the same capture. The level is padded to five characters, hence the space
  // before WARN.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       " WARN manager::routing_policies: Unsupported next hop mode: CustomIp"),
            1);
}

// One line comes from entering the subtraction and one from each halving. Their message is empty,
// which leaves two spaces before the fields.
TEST(SubtractNetworks, EveryCallLogsItsListsAtDebug) {
  base::log::LogCapture capture;
  const auto out = subtract_networks(nets({"192.0.2.0/24"}), nets({"192.0.2.128/25"}));
  EXPECT_EQ(text(out), "192.0.2.0/25");
  const auto lines = capture.without_time();
  // Fatal on a mismatch, because the lines are indexed next. The upper /25 equals the exclusion
  // and is dropped, and the lower one has nothing to cut, so neither logs again.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DEBUG manager::routing_policies:  allowed=[192.0.2.0/24] disallowed=[192.0.2.128/25]");
  EXPECT_EQ(lines[1],
            "DEBUG manager::routing_policies:  allowed=[192.0.2.0/25, 192.0.2.128/25] disallowed=[192.0.2.128/25]");

  // The recursive calls, too, name every exclusion, not only those that lie
  // inside the network they cut.
  capture.clear();
  (void)subtract_networks(nets({"192.0.2.0/24", "198.51.100.0/24"}), nets({"192.0.2.192/26", "198.51.100.0/25"}));
  const std::string all = " disallowed=[192.0.2.192/26, 198.51.100.0/25]";
  const auto recursive = capture.without_time();
  // Includes are worked through one after the other, depth first: entry, the first /24 halved, its
  // upper /25 halved again to reach the /26, then the second /24 halved.
  ASSERT_EQ(recursive.size(), 4u);
  EXPECT_EQ(recursive[0], "DEBUG manager::routing_policies:  allowed=[192.0.2.0/24, 198.51.100.0/24]" + all);
  EXPECT_EQ(recursive[1], "DEBUG manager::routing_policies:  allowed=[192.0.2.0/25, 192.0.2.128/25]" + all);
  EXPECT_EQ(recursive[2], "DEBUG manager::routing_policies:  allowed=[192.0.2.128/26, 192.0.2.192/26]" + all);
  EXPECT_EQ(recursive[3], "DEBUG manager::routing_policies:  allowed=[198.51.100.0/25, 198.51.100.128/25]" + all);
}

// Unlike compute_allowed_ips, aggregation alone returns a whole family as a single /0.
TEST(AggregateNetworks, MergesOverlapsAndAdjacentRangesIntoFewestNetworks) {
  struct Case {
    std::vector<std::string_view> in;
    std::string_view out;
  };
  const Case cases[] = {
      {{}, ""},
      {{"0.0.0.0/1", "128.0.0.0/1"}, "0.0.0.0/0"},
      {{"::/1", "8000::/1"}, "::/0"},
      {{"255.255.255.255/32", "255.255.255.254/32"}, "255.255.255.254/31"},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "::/0"}, "::/0"},
      {{"10.0.0.0/8", "10.1.0.0/16"}, "10.0.0.0/8"},
      {{"10.0.0.1/32", "10.0.0.2/32"}, "10.0.0.1/32, 10.0.0.2/32"},
      {{"fd00::/64", "10.0.0.0/8"}, "10.0.0.0/8, fd00::/64"},
      {{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}, "10.0.0.1/32, 10.0.0.2/31, 10.0.0.4/30"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(aggregate_networks(nets(c.in))), c.out);
}

}  // namespace
}  // namespace manager::routing_policies
