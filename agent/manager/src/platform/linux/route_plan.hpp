#pragma once
// What the route check looks up, planned from the policy rules and the
// routes of the tables they lead to as rtnetlink dumps them: which tables
// to read, one address of each part of the networks that a rule or a route
// singles out, and the users to look up as. Pure: the messages come from
// the caller's dumps (or a fuzzer).
//
// Only rules the check's look-ups can meet count: they are made as this
// machine's own traffic is (incoming interface `lo`, no mark, no outgoing
// interface). A rule that selects by a mark, by another incoming
// interface, by an outgoing interface or VRF, or by a tunnel id is never
// met by them (nor by unmarked traffic of a socket not bound to an
// interface), so neither its table nor its destination is read; one that
// inverts its selectors (`not`) may be met whatever they are, so it is.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/linux/netlink.hpp"

namespace manager::platform {

// What a look-up is made as besides its addresses and user: a protocol and
// ports (none: the kernel's default, UDP with no ports).
struct Flow {
  std::optional<std::uint8_t> protocol;
  std::optional<std::uint16_t> source_port;
  std::optional<std::uint16_t> destination_port;
  friend bool operator==(const Flow&, const Flow&) = default;
};

// A prefix as the numbers of its first and last address, in its family.
struct Span {
  using Wide = unsigned __int128;
  bool v4 = true;
  Wide first = 0;
  Wide last = 0;

  bool holds(const Span& other) const { return v4 == other.v4 && first <= other.first && other.last <= last; }
  friend bool operator==(const Span&, const Span&) = default;
};
// The prefix of `prefix_length` bits (capped at the family's) of `address`.
Span span_of(const IpAddress& address, std::uint8_t prefix_length);
IpAddress address_at(bool v4, Span::Wide number);

class RoutePlan {
 public:
  // The networks the look-ups are for.
  explicit RoutePlan(const std::vector<IpNetwork>& networks);

  // A rule of a dump (`RTM_NEWRULE`), read when the look-ups can meet it:
  // its table, its destination inside a network, its range of users.
  void add_rule(const netlink::Message& message);
  // Whether a rule the look-ups can meet leads to `table` of `family`
  // (AF_INET, AF_INET6).
  bool leads_to(unsigned char family, std::uint32_t table) const;
  // The tables of either family the rules lead to.
  std::set<std::uint32_t> tables() const;
  // A route of a dump (`RTM_NEWROUTE`), of any type (a `throw` sends the
  // look-up on to the next rule): its destination, when it lies inside a
  // network and its table is one a rule leads to. After every rule.
  void add_route(const netlink::Message& message);

  // One address of each part of a network that the rules and routes read
  // single out, less what a narrower part holds: where it is routed, so is
  // every address of that part, since nothing read singles any of them out.
  // Never the unspecified address, which the kernel answers as a local one.
  // In O(N log N) of the prefixes read.
  std::vector<IpAddress> addresses() const;
  // The users to look up as: none when no rule read selects by user (the
  // look-up is then made as this process's); otherwise one of each stretch
  // of users the rules' ranges tell apart, so that every user meets the
  // rules as one of these does.
  std::vector<std::uint32_t> users() const;
  // The protocols and ports to look up as, for `family` (AF_INET,
  // AF_INET6): one of each stretch of source and of destination ports the
  // rules' ranges tell apart, with each protocol a rule names and one that
  // none names; only the default when no rule selects by them. A protocol
  // the kernel's look-up cannot be made as (all but TCP, UDP and ICMP) is
  // left out.
  std::vector<Flow> flows(unsigned char family) const;
  // Whether a rule or a route read selects by source (`from`; an IPv6
  // route of a source prefix): only then may a look-up from the tunnel's
  // address end elsewhere than one with no source.
  bool by_source() const { return by_source_; }
  // The prefixes read, the networks first, as they came.
  const std::vector<Span>& prefixes() const { return prefixes_; }

 private:
  bool inside(const Span& prefix) const;

  // The networks none of the others holds: disjoint, by first address.
  std::vector<Span> networks_;
  std::vector<Span> prefixes_;
  std::set<std::pair<unsigned char, std::uint32_t>> tables_;
  std::set<std::uint32_t> user_bounds_;
  std::map<unsigned char, std::set<std::uint8_t>> protocols_;
  std::set<std::uint16_t> source_port_bounds_;
  std::set<std::uint16_t> destination_port_bounds_;
  bool by_source_ = false;
};

}  // namespace manager::platform
