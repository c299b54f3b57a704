/*
 * Checks how a routing policy is read from JSON and written back, and how strict the parsers for
 * addresses and networks beneath it are. The policy tests wrap the members under test in a fixed
 * valid start, so that a refusal comes from those members alone and its column can be worked out.
 * The last test calls the two parsers directly, with texts on both sides of each limit.
 */
#include "manager/src/data_model/routing_policy.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "manager/src/data_model/json_test_support.hpp"

namespace manager::data_model {
namespace {

using base::json::from_text;
using testing::ErrorCase;
using testing::read_error;

// Completes a policy whose first three members are valid. `members` follows a comma, so it must
// not be empty or begin with one. A change to the fixed part shifts the columns expected below.
std::string policy_with(std::string_view members) {
  return R"({"id":"p","next_hop_mode":"custom_ip","traffic_selection_mode":"specify",)" + std::string(members) + "}";
}

// Covers object and array form, the optional next hop, and both spellings of an enum value.
TEST(RoutingPolicy, ReadsNetworksAndNextHopAsWritten) {
  auto policy = from_text<RoutingPolicy>(policy_with(
      R"("selected_destination_networks":["10.20.0.0/16","10.1.2.3/8","fd00::/8"],"custom_next_hop_ip":"10.1.1.1")"));
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->next_hop_mode, NextHopMode::CustomIp);
  EXPECT_EQ(policy->traffic_selection_mode, TrafficSelectionMode::Specify);
  ASSERT_EQ(policy->selected_destination_networks.size(), 3u);
  // Host bits stay as written.
  EXPECT_EQ(network_text(policy->selected_destination_networks[1]), "10.1.2.3/8");
  EXPECT_EQ(network_text(policy->selected_destination_networks[2]), "fd00::/8");
  EXPECT_EQ(policy->custom_next_hop_ip, boost::asio::ip::make_address("10.1.1.1"));
  // The output equals the input text, so neither the networks nor the address are normalised on
  // the way through.
  EXPECT_EQ(base::json::to_text(*policy),
            R"({"id":"p","next_hop_mode":"custom_ip","traffic_selection_mode":"specify",)"
            R"("selected_destination_networks":["10.20.0.0/16","10.1.2.3/8","fd00::/8"],"custom_next_hop_ip":"10.1.1.1"})");

  // Each `hop` brings its own leading comma because it is appended after the list. The mode is
  // custom_ip in all three, yet null and a missing member are accepted: reading does not check the
  // mode against the address.
  for (std::string_view hop : {R"(,"custom_next_hop_ip":null)", "", R"(,"custom_next_hop_ip":"fe80::1")"}) {
    auto other = from_text<RoutingPolicy>(policy_with(R"("selected_destination_networks":[])" + std::string(hop)));
    ASSERT_TRUE(other) << hop;
    EXPECT_TRUE(other->selected_destination_networks.empty());
    EXPECT_EQ(other->custom_next_hop_ip.has_value(), hop.find("fe80") != std::string_view::npos);
  }

  // An enum value may also come as an object with the variant as its only key and null as its
  // value.
  auto unit_object = from_text<RoutingPolicy>(
      R"({"id":"p","next_hop_mode":{"custom_ip":null},"traffic_selection_mode":"all","selected_destination_networks":[]})");
  ASSERT_TRUE(unit_object);
  EXPECT_EQ(unit_object->next_hop_mode, NextHopMode::CustomIp);
  // In the array form the fifth place is the next hop, here null.
  auto array = from_text<RoutingPolicy>(R"(["p","local_interface","all",["0.0.0.0/0"],null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->next_hop_mode, NextHopMode::LocalInterface);
}

TEST(RoutingPolicy, RefusesWhatIsNoNetworkOrAddress) {
  // The members of policy_with() take 73 characters before these.
  const ErrorCase cases[] = {
      {R"("selected_destination_networks":["10.0.0.1"])", "invalid IP address syntax at line 1 column 116"},
      {R"("selected_destination_networks":["10.0.0.0/33"])", "invalid IP address syntax at line 1 column 119"},
      {R"("selected_destination_networks":["fd00::/129"])", "invalid IP address syntax at line 1 column 118"},
      {R"("selected_destination_networks":[5])", "invalid type: integer `5`, expected IPv4 or IPv6 network address at line 1 column 107"},
      {R"("selected_destination_networks":null)", "invalid type: null, expected a sequence at line 1 column 109"},
      {R"("selected_destination_networks":[],"custom_next_hop_ip":"")", "invalid IP address syntax at line 1 column 131"},
      {R"("selected_destination_networks":[],"custom_next_hop_ip":"10.0.0.0/8")",
       "invalid IP address syntax at line 1 column 141"},
      {R"("selected_destination_networks":[],"custom_next_hop_ip":1)",
       "invalid type: integer `1`, expected IP address at line 1 column 130"},
      {R"("custom_next_hop_ip":"10.0.0.1")", "missing field `selected_destination_networks` at line 1 column 105"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RoutingPolicy>(policy_with(c.text)), c.message) << c.text;

  // Variant names are matched with case. The message lists three choices after "one of" but joins
  // two with "or".
  EXPECT_EQ(read_error<RoutingPolicy>(
                R"({"id":"p","next_hop_mode":"MARROWGATE_DEFAULT","traffic_selection_mode":"all","selected_destination_networks":[]})"),
            "unknown variant `MARROWGATE_DEFAULT`, expected one of `marrowgate_default`, `custom_ip`, "
            "`local_interface` at line 1 column 46");
  EXPECT_EQ(read_error<RoutingPolicy>(
                R"({"id":"p","next_hop_mode":"custom_ip","traffic_selection_mode":"All","selected_destination_networks":[]})"),
            "unknown variant `All`, expected `all` or `specify` at line 1 column 68");
  // Reading stops at the first fault: the wrong type of `id` is reported, not the members missing
  // after it.
  EXPECT_EQ(read_error<RoutingPolicy>(R"({"id":5})"), "invalid type: integer `5`, expected a string at line 1 column 7");
}

TEST(IpText, StrictAddressAndNetworkSyntax) {
  for (std::string_view good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "::", "::1", "fe80::1", "::ffff:1.2.3.4",
                                "2001:DB8::8:800:200C:417A"}) {
    EXPECT_TRUE(parse_ip_address(good)) << good;
  }
  // Refuses, among others, a leading zero in an octet, blanks at either end, a zone suffix such as
  // %eth0, brackets and host names.
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "fe80::1%eth0",
                               "[::1]", "1.2.3.4/8", "localhost", "1:2:3:4:5:6:7:8:9", "::g"}) {
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
  }
  // Holds the smallest and largest prefix of both families. The prefix may have a leading zero, as
  // in /08, although an octet may not.
  for (std::string_view good : {"0.0.0.0/0", "10.20.0.0/16", "1.2.3.4/32", "::/0", "fd00::/128", "10.0.0.0/08"}) {
    EXPECT_TRUE(parse_ip_network(good)) << good;
  }
  // The prefix is required, and its upper limit depends on the family: 33 is too long for IPv4,
  // 129 for IPv6.
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/ 8", "10.0.0.0/1000",
                               "fd00::/129", "/8", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(parse_ip_network(bad)) << bad;
  }
}

}  // namespace
}  // namespace manager::data_model
