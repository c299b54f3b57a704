// The route check's plan from rules and routes as a dump gives them: which
// rules its look-ups can meet, the users it looks up as, and one address of
// each part of the networks.
#include "manager/src/platform/linux/route_plan.hpp"

#include <linux/fib_rules.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace manager::platform {
namespace {

// A malformed literal throws, so the test fails there instead of going on with a made-up address.
IpAddress address_of(const char *text) {
  return boost::asio::ip::make_address(text);
}

// A dumped message as the kernel sends it.
class Dumped {
public:
  // `fill` writes the header and attributes before `finish` closes the message; the result is
  // copied into `bytes_` so that `message()` has storage of this object's own to point into.
  Dumped(std::uint16_t type,
         const std::function<void(netlink::Request &)> &fill)
      : request_(type, 0) {
    fill(request_);
    const auto bytes = request_.finish(1);
    bytes_.assign(bytes.begin(), bytes.end());
  }
  // The header pointer, and the body that starts just past it, refer to `bytes_`, so the object
  // must outlive any use of the message. A temporary is enough for
  // `plan.add_rule(rule_to_table(...).message())`, since it lives to the end of that full
  // expression.
  netlink::Message message() const {
    return {reinterpret_cast<const nlmsghdr *>(bytes_.data()),
            std::span<const std::byte>(bytes_).subspan(NLMSG_HDRLEN)};
  }

private:
  netlink::Request request_;
  std::vector<std::byte> bytes_;
};

// Builds an IPv4 rule that looks up `table`; `select` then adds the selectors a case is about.
Dumped rule_to_table(std::uint32_t table,
                     const std::function<void(netlink::Request &)> &select) {
  return Dumped(RTM_NEWRULE, [&](netlink::Request &r) {
    // Set before any attribute: adding one moves the header.
    auto &rule = r.payload<fib_rule_hdr>();
    rule.family = AF_INET;
    rule.action = FR_ACT_TO_TBL;
    // `add_rule` prefers this 32-bit attribute to the header's one-byte table field.
    r.add_value(FRA_TABLE, table);
    // Runs after an attribute was added, so `rule` may no longer point at the header: a `select`
    // that changes the header has to fetch it again with `payload`, as the source and invert cases
    // do.
    select(r);
  });
}

// Sends the terminating NUL along with the name. The plan cuts the name at its first NUL before
// comparing, so "lo" with its terminator still matches `lo`.
void add_name(netlink::Request &r, std::uint16_t type, const char *name) {
  r.add(type, std::as_bytes(std::span(name, std::strlen(name) + 1)));
}

// Takes the family from the address, so one helper serves IPv4 and IPv6 routes. The header is
// filled in before the first attribute, while the reference to it still holds.
Dumped route(const char *destination, std::uint8_t length,
             std::uint32_t table) {
  return Dumped(RTM_NEWROUTE, [&](netlink::Request &r) {
    const auto address = address_of(destination);
    auto &rt = r.payload<rtmsg>();
    rt.rtm_family =
        static_cast<unsigned char>(address.is_v4() ? AF_INET : AF_INET6);
    rt.rtm_dst_len = length;
    rt.rtm_type = RTN_UNICAST;
    // Backing for the address bytes, sized for IPv6; it has to stay alive until `add` has taken
    // them.
    std::array<unsigned char, 16> storage{};
    r.add(RTA_DST, netlink::address_bytes(address, storage));
    r.add_value(RTA_TABLE, table);
  });
}

TEST(RoutePlan, OnlyRulesTheMachinesOwnTrafficMeetsAreRead) {
  // Both ends of a user range are inclusive, so this one holds a single user.
  const fib_rule_uid_range nobody{.start = 65534, .end = 65534};
  struct Case {
    // `select` adds one kind of selector to an otherwise plain rule, and `read` says whether the
    // plan should take that rule in or ignore it whole.
    const char *name;
    std::function<void(netlink::Request &)> select;
    bool read;
  };
  const Case cases[] = {
      {"no selector", [](netlink::Request &) {}, true},
      {"a source",
       [](netlink::Request &r) {
         // A source does not keep a rule out: the plan notes that sources matter and still reads
         // the rule's table and destination.
         r.payload<fib_rule_hdr>().src_len = 32;
         r.add_value(FRA_SRC, std::array<unsigned char, 4>{192, 0, 2, 10});
       },
       true},
      {"a user range",
       [&](netlink::Request &r) { r.add_value(FRA_UID_RANGE, nobody); }, true},
      {"the loopback interface",
       [](netlink::Request &r) { add_name(r, FRA_IFNAME, "lo"); }, true},
      {"a mark of zero under a mask",
       [](netlink::Request &r) {
         // The mark is compared under its mask: 0 & 0xff is 0, which unmarked traffic meets.
         r.add_value(FRA_FWMARK, std::uint32_t{0});
         r.add_value(FRA_FWMASK, std::uint32_t{0xff});
       },
       true},
      {"a mark",
       [](netlink::Request &r) { r.add_value(FRA_FWMARK, std::uint32_t{7}); },
       false},
      {"a mark under a mask",
       [](netlink::Request &r) {
         // 0x100 & 0xff00 is 0x100, not zero, so unmarked traffic misses the rule. The case before
         // it gives no mask, which counts as all ones: 7 stays 7 and is refused as well.
         r.add_value(FRA_FWMARK, std::uint32_t{0x100});
         r.add_value(FRA_FWMASK, std::uint32_t{0xff00});
       },
       false},
      {"every mark but one",
       [](netlink::Request &r) {
         // The invert flag is looked at before any selector, so the rule is read although its mark
         // of 7 alone would rule it out.
         r.payload<fib_rule_hdr>().flags |= FIB_RULE_INVERT;
         r.add_value(FRA_FWMARK, std::uint32_t{7});
       },
       true},
      {"another incoming interface",
       [](netlink::Request &r) { add_name(r, FRA_IFNAME, "eth0"); }, false},
      {"an outgoing interface",
       [](netlink::Request &r) { add_name(r, FRA_OIFNAME, "eth0"); }, false},
      {"a VRF",
       [](netlink::Request &r) { r.add_value(FRA_L3MDEV, std::uint8_t{1}); },
       false},
      {"a tunnel id",
       [](netlink::Request &r) { r.add_value(FRA_TUN_ID, std::uint64_t{5}); },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan for each case, as tables and prefixes pile up in a plan and nothing takes them
    // out.
    RoutePlan plan({boost::asio::ip::make_network_v4("203.0.113.0/24")});
    const auto rule = rule_to_table(100, [&](netlink::Request &r) {
      // The length goes in the header and the address in an attribute; the plan needs both to read
      // a destination. It is set before `FRA_DST` is added, and `c.select` comes last.
      r.payload<fib_rule_hdr>().dst_len = 25;
      r.add_value(FRA_DST, std::array<unsigned char, 4>{203, 0, 113, 128});
      c.select(r);
    });
    // The rule goes in first: a route is dropped when no rule read so far leads to its table. That
    // makes one refused rule show twice, by its own destination and by the route of table 100.
    plan.add_rule(rule.message());
    plan.add_route(route("203.0.113.64", 26, 100).message());
    EXPECT_EQ(plan.leads_to(AF_INET, 100), c.read);
    // Tables are kept by family, so an IPv4 rule to table 100 does not open the IPv6 table of that
    // number.
    EXPECT_FALSE(plan.leads_to(AF_INET6, 100));
    // The zone, and what a rule read and a route of its table single out.
    const std::vector<IpAddress> read = {address_of("203.0.113.0"),
                                         address_of("203.0.113.64"),
                                         address_of("203.0.113.128")};
    const std::vector<IpAddress> unread = {address_of("203.0.113.0")};
    // With the rule read, the /24 keeps .0 because its first narrower part starts later, at .64;
    // the /26 and the /25 then give their own first addresses.
    EXPECT_EQ(plan.addresses(), c.read ? read : unread);
  }
}

// Every user meets the rules' ranges as one of those looked up as does.
TEST(RoutePlan, TheUsersLookedUpAsStandForEveryStretchTheRangesTellApart) {
  RoutePlan none({boost::asio::ip::make_network_v4("203.0.113.0/24")});
  // The rule is met and read but has no user range, which leaves the list empty rather than
  // holding user 0.
  none.add_rule(rule_to_table(100, [](netlink::Request &) {}).message());
  EXPECT_TRUE(none.users().empty());

  RoutePlan plan({boost::asio::ip::make_network_v4("203.0.113.0/24")});
  for (const auto range :
       {fib_rule_uid_range{1000, 2000}, fib_rule_uid_range{1500, 1600},
        fib_rule_uid_range{65534, 65534},
        fib_rule_uid_range{70000, 0xfffffffe}}) {
    // Each range adds its start and the user after its end, so 1000-2000 adds 1000 and 2001, and
    // 1500-1600 inside it adds 1500 and 1601. The last range ends at the highest real user id, and
    // the id after it stands for no user, so it adds just 70000.
    plan.add_rule(rule_to_table(100, [&](netlink::Request &r) {
                    r.add_value(FRA_UID_RANGE, range);
                  }).message());
  }
  // A range of a rule never met tells nothing apart.
  plan.add_rule(rule_to_table(100, [](netlink::Request &r) {
                  // Were this rule read, 3000 and 3001 would turn up in the list below.
                  r.add_value(FRA_UID_RANGE, fib_rule_uid_range{3000, 3000});
                  r.add_value(FRA_FWMARK, std::uint32_t{7});
                }).message());
  // User 0 opens the list for the stretch before the first bound; the rest follow in ascending
  // order whatever the order of the rules.
  EXPECT_EQ(plan.users(), (std::vector<std::uint32_t>{0, 1000, 1500, 1601, 2001,
                                                      65534, 65535, 70000}));
}

// Every connection meets the rules' protocols and ports as one of the
// flows looked up as does: a protocol no rule names as the first the
// kernel can look up as that none names, each port range's stretches.
TEST(RoutePlan, TheFlowsLookedUpAsStandForEveryProtocolAndPortTheRulesTellApart) {
  using Ranges = std::vector<std::pair<std::uint16_t, fib_rule_port_range>>;
  struct Case {
    const char *name;
    unsigned char family;
    // Each protocol and each port range goes into a rule of its own. The attribute type paired
    // with a range says whether it is for source or destination ports.
    std::vector<std::uint8_t> protocols;
    Ranges ports;
    // Order counts in the comparison: named protocols by number, then the unnamed one, and within
    // each the source stretches, then the destination ones.
    std::vector<Flow> flows;
  };
  const auto flow = [](std::optional<std::uint8_t> protocol, std::optional<std::uint16_t> source,
                       std::optional<std::uint16_t> destination) {
    return Flow{.protocol = protocol, .source_port = source, .destination_port = destination};
  };
  // A range up to port 65535 adds no bound after its end, so 1000-2000 and 1500-65535 give 0,
  // 1000, 1500 and 2001. The unnamed protocol is the first of UDP, TCP and ICMP that no rule
  // names; with all three named there is none, and SCTP is dropped. Protocols and ports multiply
  // even when they come from separate rules: two protocols by three stretches make six flows.
  const std::vector<Case> cases = {
      {"no selector", AF_INET, {}, {}, {flow(std::nullopt, std::nullopt, std::nullopt)}},
      {"a destination port", AF_INET, {}, {{FRA_DPORT_RANGE, {9999, 9999}}},
       {flow(std::nullopt, std::nullopt, 0), flow(std::nullopt, std::nullopt, 9999),
        flow(std::nullopt, std::nullopt, 10000)}},
      {"source ranges that overlap, one to the last port", AF_INET, {},
       {{FRA_SPORT_RANGE, {1000, 2000}}, {FRA_SPORT_RANGE, {1500, 65535}}},
       {flow(std::nullopt, 0, std::nullopt), flow(std::nullopt, 1000, std::nullopt),
        flow(std::nullopt, 1500, std::nullopt), flow(std::nullopt, 2001, std::nullopt)}},
      {"TCP", AF_INET, {IPPROTO_TCP}, {}, {flow(IPPROTO_TCP, std::nullopt, std::nullopt),
                                           flow(IPPROTO_UDP, std::nullopt, std::nullopt)}},
      {"UDP", AF_INET, {IPPROTO_UDP}, {}, {flow(IPPROTO_UDP, std::nullopt, std::nullopt),
                                           flow(IPPROTO_TCP, std::nullopt, std::nullopt)}},
      {"every protocol the look-up takes, and SCTP", AF_INET, {IPPROTO_UDP, IPPROTO_TCP, IPPROTO_ICMP, IPPROTO_SCTP},
       {}, {flow(IPPROTO_ICMP, std::nullopt, std::nullopt), flow(IPPROTO_TCP, std::nullopt, std::nullopt),
            flow(IPPROTO_UDP, std::nullopt, std::nullopt)}},
      {"ICMPv6 and UDP in IPv6", AF_INET6, {IPPROTO_ICMPV6, IPPROTO_UDP}, {},
       {flow(IPPROTO_UDP, std::nullopt, std::nullopt), flow(IPPROTO_ICMPV6, std::nullopt, std::nullopt),
        flow(IPPROTO_TCP, std::nullopt, std::nullopt)}},
      {"TCP to a port", AF_INET, {IPPROTO_TCP}, {{FRA_DPORT_RANGE, {443, 443}}},
       {flow(IPPROTO_TCP, std::nullopt, 0), flow(IPPROTO_TCP, std::nullopt, 443), flow(IPPROTO_TCP, std::nullopt, 444),
        flow(IPPROTO_UDP, std::nullopt, 0), flow(IPPROTO_UDP, std::nullopt, 443),
        flow(IPPROTO_UDP, std::nullopt, 444)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RoutePlan plan({boost::asio::ip::make_network_v4("203.0.113.0/24"),
                    boost::asio::ip::make_network_v6("2001:db8:1::/64")});
    const auto rule = [&](const std::function<void(netlink::Request &)> &select) {
      // Built here because `rule_to_table` is fixed to IPv4 and the cases need either family.
      return Dumped(RTM_NEWRULE, [&](netlink::Request &r) {
        auto &header = r.payload<fib_rule_hdr>();
        header.family = c.family;
        header.action = FR_ACT_TO_TBL;
        r.add_value(FRA_TABLE, std::uint32_t{100});
        select(r);
      });
    };
    for (const auto protocol : c.protocols) {
      plan.add_rule(rule([&](netlink::Request &r) { r.add_value(FRA_IP_PROTO, protocol); }).message());
    }
    for (const auto &[type, range] : c.ports) {
      plan.add_rule(rule([&](netlink::Request &r) { r.add_value(type, range); }).message());
    }
    // A protocol of a rule never met tells nothing apart.
    plan.add_rule(rule([](netlink::Request &r) {
                    // ICMP is refused along with its rule, so it stays free to count as unnamed.
                    r.add_value(FRA_IP_PROTO, std::uint8_t{IPPROTO_ICMP});
                    r.add_value(FRA_FWMARK, std::uint32_t{7});
                  }).message());
    EXPECT_EQ(plan.flows(c.family), c.flows);
    // Protocols are kept by family but port bounds are shared, so the other family may still get
    // several flows; what none of them may carry is a protocol.
    const unsigned char other = c.family == AF_INET ? AF_INET6 : AF_INET;
    for (const auto &f : plan.flows(other)) EXPECT_FALSE(f.protocol.has_value());
  }
}

TEST(RoutePlan,
     EachPartOfANetworkIsLookedUpOnceAtAnAddressNoNarrowerPartHolds) {
  struct Case {
    const char *name;
    std::vector<IpNetwork> networks;
    std::vector<std::pair<const char *, std::uint8_t>> routes;
    // Listed in the order of the prefixes, by first address and the wider first, which need not be
    // the numeric order of the addresses themselves.
    std::vector<IpAddress> addresses;
  };
  const auto v4 = [](const char *text) {
    return IpNetwork(boost::asio::ip::make_network_v4(text));
  };
  const auto v6 = [](const char *text) {
    return IpNetwork(boost::asio::ip::make_network_v6(text));
  };
  // In the case of .128/25 holding .128/26 and .192/32, the /26 moves the /25's candidate from
  // .128 to .192 and the /32 moves it on to .193. A narrower part that ends where the wider one
  // does marks it covered instead, so it gives no address, and nothing is added to the last
  // address of a family.
  const std::vector<Case> cases = {
      {"everything, past the unspecified address",
       {v4("0.0.0.0/0")},
       {},
       {address_of("0.0.0.1")}},
      {"a host route at the start",
       {v4("0.0.0.0/0")},
       {{"0.0.0.0", 32}},
       {address_of("0.0.0.1")}},
      {"halves that cover it all",
       {v6("::/0")},
       {{"::", 1}, {"8000::", 1}},
       {address_of("::1"), address_of("8000::")}},
      {"a part whose start a narrower one holds",
       {v4("203.0.113.0/24")},
       {{"203.0.113.128", 25}, {"203.0.113.128", 26}, {"203.0.113.192", 32}},
       {address_of("203.0.113.0"), address_of("203.0.113.193"),
        address_of("203.0.113.128"), address_of("203.0.113.192")}},
      {"a part its narrower ones cover whole",
       {v4("203.0.113.0/24")},
       {{"203.0.113.0", 25}, {"203.0.113.0", 26}, {"203.0.113.64", 26}},
       {address_of("203.0.113.128"), address_of("203.0.113.0"),
        address_of("203.0.113.64")}},
      {"the last address of the family",
       {v6("ffff::/16")},
       {{"ffff::", 17}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128}},
       {address_of("ffff:8000::"), address_of("ffff::"),
        address_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}},
      {"routes outside the networks",
       {v4("203.0.113.0/24")},
       {{"198.51.100.0", 24}, {"203.0.0.0", 16}},
       {address_of("203.0.113.0")}},
      {"a network inside another",
       {v4("203.0.113.0/24"), v4("203.0.113.0/25")},
       {{"203.0.113.8", 29}},
       {address_of("203.0.113.128"), address_of("203.0.113.0"),
        address_of("203.0.113.8")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RoutePlan plan(c.networks);
    // One rule for each family, since a route counts only when a rule of its own family leads to
    // its table.
    for (const unsigned char family : {AF_INET, AF_INET6}) {
      plan.add_rule(Dumped(RTM_NEWRULE, [&](netlink::Request &r) {
                      auto &rule = r.payload<fib_rule_hdr>();
                      rule.family = family;
                      rule.action = FR_ACT_TO_TBL;
                      // The table is given in the header alone, which takes the plan's fallback
                      // for a rule without `FRA_TABLE`.
                      rule.table = RT_TABLE_MAIN;
                    }).message());
    }
    for (const auto &[destination, length] : c.routes)
      plan.add_route(route(destination, length, RT_TABLE_MAIN).message());
    EXPECT_EQ(plan.addresses(), c.addresses);
  }
}

} // namespace
} // namespace manager::platform
