#include "manager/src/platform/linux/route_plan.hpp"

#include <linux/fib_rules.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

namespace manager::platform {

namespace {

using netlink::Attributes;
using Wide = Span::Wide;

// The user id no process has; a look-up as it is refused.
constexpr std::uint32_t kNoUser = std::numeric_limits<std::uint32_t>::max();

// The first port of each stretch that the ranges' bounds tell apart: none
// when no rule names a port.
std::vector<std::optional<std::uint16_t>> stretches(const std::set<std::uint16_t>& bounds) {
  if (bounds.empty()) return {std::nullopt};
  std::vector<std::optional<std::uint16_t>> out = {std::uint16_t{0}};
  for (const auto bound : bounds) {
    if (bound != 0) out.emplace_back(bound);
  }
  return out;
}

// Adds the stretch `range` starts and the one after it to `bounds`.
void add_bounds(std::set<std::uint16_t>& bounds, const fib_rule_port_range& range) {
  bounds.insert(range.start);
  if (range.end < std::numeric_limits<std::uint16_t>::max()) bounds.insert(static_cast<std::uint16_t>(range.end + 1));
}

// The protocols the kernel's look-up can be made as, in `family`.
std::array<std::uint8_t, 3> lookup_protocols(unsigned char family) {
  return {IPPROTO_UDP, IPPROTO_TCP, family == AF_INET ? std::uint8_t{IPPROTO_ICMP} : std::uint8_t{IPPROTO_ICMPV6}};
}

bool by_first_then_widest(const Span& a, const Span& b) {
  return std::tie(a.v4, a.first, b.last) < std::tie(b.v4, b.first, a.last);
}

Span span_of_network(const IpNetwork& network) {
  return std::visit(
      [](const auto& n) { return span_of(IpAddress(n.network()), static_cast<std::uint8_t>(n.prefix_length())); },
      network);
}

// Whether the machine's own traffic can meet the rule: its selectors but
// the destination, the source and the user hold for a look-up from `lo`
// with no mark and no outgoing interface, or the rule inverts them.
bool met_by_own_traffic(const fib_rule_hdr& rule, const Attributes& attributes) {
  if ((rule.flags & FIB_RULE_INVERT) != 0) return true;
  if (const auto iif = attributes.get(FRA_IFNAME)) {
    const std::string_view name(reinterpret_cast<const char*>(iif->data()), iif->size());
    if (name.substr(0, name.find('\0')) != "lo" || (rule.flags & FIB_RULE_IIF_DETACHED) != 0) return false;
  }
  if (attributes.get(FRA_OIFNAME)) return false;
  const std::uint32_t mark = attributes.value<std::uint32_t>(FRA_FWMARK).value_or(0);
  const std::uint32_t mask =
      attributes.value<std::uint32_t>(FRA_FWMASK).value_or(attributes.get(FRA_FWMARK) ? ~std::uint32_t{0} : 0);
  if ((mark & mask) != 0) return false;
  if (attributes.value<std::uint8_t>(FRA_L3MDEV).value_or(0) != 0) return false;
  return attributes.value<std::uint64_t>(FRA_TUN_ID).value_or(0) == 0;
}

}  // namespace

Span span_of(const IpAddress& address, std::uint8_t prefix_length) {
  Span span;
  span.v4 = address.is_v4();
  const unsigned bits = span.v4 ? 32 : 128;
  Wide number = 0;
  if (span.v4) {
    number = address.to_v4().to_uint();
  } else {
    for (const auto byte : address.to_v6().to_bytes()) number = (number << 8) | byte;
  }
  const unsigned host_bits = prefix_length >= bits ? 0 : bits - prefix_length;
  const Wide host_mask = host_bits == 0 ? 0 : (host_bits == 128 ? ~Wide(0) : (Wide(1) << host_bits) - 1);
  span.first = number & ~host_mask;
  span.last = span.first | host_mask;
  return span;
}

IpAddress address_at(bool v4, Wide number) {
  if (v4) return IpAddress(boost::asio::ip::address_v4(static_cast<std::uint32_t>(number)));
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
    *byte = static_cast<unsigned char>(number & 0xff);
    number >>= 8;
  }
  return IpAddress(boost::asio::ip::address_v6(bytes));
}

RoutePlan::RoutePlan(const std::vector<IpNetwork>& networks) {
  std::vector<Span> spans;
  spans.reserve(networks.size());
  for (const auto& network : networks) spans.push_back(span_of_network(network));
  std::sort(spans.begin(), spans.end(), by_first_then_widest);
  // Prefixes are nested or apart: past the widest of a first address, the
  // next one that starts inside it lies wholly in it.
  for (const auto& span : spans) {
    if (networks_.empty() || !networks_.back().holds(span)) networks_.push_back(span);
  }
  prefixes_ = std::move(spans);
}

bool RoutePlan::inside(const Span& prefix) const {
  // The maximal networks are apart: only the last one starting at or
  // before the prefix can hold it.
  auto after = std::upper_bound(networks_.begin(), networks_.end(), prefix, [](const Span& p, const Span& n) {
    return std::tie(p.v4, p.first) < std::tie(n.v4, n.first);
  });
  return after != networks_.begin() && std::prev(after)->holds(prefix);
}

void RoutePlan::add_rule(const netlink::Message& message) {
  const auto* rule = message.payload<fib_rule_hdr>();
  if (rule == nullptr || (rule->family != AF_INET && rule->family != AF_INET6)) return;
  const Attributes attributes(message.body, sizeof(fib_rule_hdr));
  if (!met_by_own_traffic(*rule, attributes)) return;
  if (rule->src_len != 0) by_source_ = true;
  if (rule->action == FR_ACT_TO_TBL) {
    tables_.emplace(rule->family, attributes.value<std::uint32_t>(FRA_TABLE).value_or(rule->table));
  }
  if (const auto users = attributes.value<fib_rule_uid_range>(FRA_UID_RANGE)) {
    user_bounds_.insert(users->start);
    if (users->end < kNoUser - 1) user_bounds_.insert(users->end + 1);
  }
  if (const auto protocol = attributes.value<std::uint8_t>(FRA_IP_PROTO); protocol && *protocol != 0) {
    protocols_[rule->family].insert(*protocol);
  }
  if (const auto ports = attributes.value<fib_rule_port_range>(FRA_SPORT_RANGE)) add_bounds(source_port_bounds_, *ports);
  if (const auto ports = attributes.value<fib_rule_port_range>(FRA_DPORT_RANGE)) {
    add_bounds(destination_port_bounds_, *ports);
  }
  if (rule->dst_len == 0) return;
  const auto dst = attributes.get(FRA_DST);
  if (!dst) return;
  if (const auto address = netlink::address_from(rule->family, *dst)) {
    const Span prefix = span_of(*address, rule->dst_len);
    if (inside(prefix)) prefixes_.push_back(prefix);
  }
}

bool RoutePlan::leads_to(unsigned char family, std::uint32_t table) const { return tables_.contains({family, table}); }

std::set<std::uint32_t> RoutePlan::tables() const {
  std::set<std::uint32_t> out;
  for (const auto& [family, table] : tables_) out.insert(table);
  return out;
}

void RoutePlan::add_route(const netlink::Message& message) {
  const auto fields = netlink::parse_route(message);
  if (!fields || (fields->header->rtm_flags & RTM_F_CLONED) != 0) return;
  if (!leads_to(fields->header->rtm_family, fields->table)) return;
  if (fields->header->rtm_src_len != 0) by_source_ = true;
  const Span prefix = span_of(fields->destination, fields->header->rtm_dst_len);
  if (inside(prefix)) prefixes_.push_back(prefix);
}

std::vector<IpAddress> RoutePlan::addresses() const {
  std::vector<Span> prefixes = prefixes_;
  std::sort(prefixes.begin(), prefixes.end(), by_first_then_widest);
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  // The prefixes whose parts are still being read, each wider than the
  // next; those inside a prefix come after it, in order of address, so
  // each one's first address no narrower one holds is found in one pass.
  struct Open {
    Span span;
    Wide next = 0;         // the first address not known to be held
    bool settled = false;  // `next` is held by none of the narrower ones
    bool covered = false;  // the narrower ones hold all of it
    std::size_t slot = 0;  // its place among the addresses: the prefixes' order
  };
  std::vector<Open> open;
  std::vector<std::optional<IpAddress>> slots(prefixes.size());
  const auto close = [&] {
    const Open& done = open.back();
    if (!done.covered) slots[done.slot] = address_at(done.span.v4, done.next);
    open.pop_back();
  };
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const Span& prefix = prefixes[i];
    while (!open.empty() && !open.back().span.holds(prefix)) close();
    if (!open.empty()) {
      Open& parent = open.back();
      if (!parent.settled && !parent.covered && prefix.last >= parent.next) {
        if (prefix.first > parent.next) {
          parent.settled = true;
        } else if (prefix.last == parent.span.last) {
          parent.covered = true;
        } else {
          parent.next = prefix.last + 1;
        }
      }
    }
    Open opened{.span = prefix, .next = prefix.first == 0 ? 1 : prefix.first, .slot = i};
    opened.covered = opened.next > prefix.last;
    open.push_back(opened);
  }
  while (!open.empty()) close();
  std::vector<IpAddress> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

std::vector<std::uint32_t> RoutePlan::users() const {
  if (user_bounds_.empty()) return {};
  std::vector<std::uint32_t> out = {0};
  for (const auto bound : user_bounds_) {
    if (bound != 0) out.push_back(bound);
  }
  return out;
}

std::vector<Flow> RoutePlan::flows(unsigned char family) const {
  std::vector<std::optional<std::uint8_t>> protocols;
  const auto named = protocols_.find(family);
  if (named == protocols_.end()) {
    protocols.emplace_back(std::nullopt);
  } else {
    const auto can = lookup_protocols(family);
    for (const auto protocol : named->second) {
      if (std::find(can.begin(), can.end(), protocol) != can.end()) protocols.emplace_back(protocol);
    }
    // Every protocol no rule names meets the rules as one of them does.
    const auto unnamed = std::find_if(can.begin(), can.end(), [&](std::uint8_t p) { return !named->second.contains(p); });
    if (unnamed != can.end()) protocols.emplace_back(*unnamed);
  }
  std::vector<Flow> out;
  for (const auto& protocol : protocols) {
    for (const auto& source : stretches(source_port_bounds_)) {
      for (const auto& destination : stretches(destination_port_bounds_)) {
        out.push_back({.protocol = protocol, .source_port = source, .destination_port = destination});
      }
    }
  }
  return out;
}

}  // namespace manager::platform
