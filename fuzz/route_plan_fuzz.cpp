// The route check's plan from a dump of rules and routes: whatever the
// kernel (or another program's rules and routes) hands it. The first byte
// gives the number of networks, each then a byte of family and prefix
// length and its address; the rest is a stream of netlink messages, the
// rules read before the routes as the check reads them. The addresses are
// checked against the plain definition: for each prefix read, the first
// address (past the unspecified one) that no narrower prefix read holds.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "manager/src/platform/linux/route_plan.hpp"

namespace {

using manager::platform::IpAddress;
using manager::platform::IpNetwork;
using manager::platform::Span;

void check(bool ok) {
  if (!ok) std::abort();
}

bool before(const IpAddress& a, const IpAddress& b) { return a < b; }

// The first address of `prefix` past the unspecified one that no narrower
// prefix of `all` holds: it is the prefix's own first address or the one
// after a narrower prefix's last.
std::optional<IpAddress> first_unheld(const Span& prefix, const std::vector<Span>& all) {
  std::vector<Span::Wide> candidates = {prefix.first == 0 ? 1 : prefix.first};
  for (const auto& other : all) {
    if (other != prefix && prefix.holds(other) && other.last < prefix.last) candidates.push_back(other.last + 1);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto candidate : candidates) {
    if (candidate > prefix.last || candidate < prefix.first) continue;
    const bool held = std::any_of(all.begin(), all.end(), [&](const Span& other) {
      return other != prefix && prefix.holds(other) && other.first <= candidate && candidate <= other.last;
    });
    if (!held) return manager::platform::address_at(prefix.v4, candidate);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t at = 1;
  std::vector<IpNetwork> networks;
  for (unsigned n = 0; n < 1u + (data[0] & 3u); ++n) {
    if (at >= size) return 0;
    const bool v4 = (data[at] & 0x80) == 0;
    const unsigned length = (data[at] & 0x7f) % (v4 ? 33u : 129u);
    const std::size_t bytes = v4 ? 4 : 16;
    if (size - at - 1 < bytes) return 0;
    if (v4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), data + at + 1, 4);
      networks.emplace_back(boost::asio::ip::network_v4(boost::asio::ip::address_v4(b), length));
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), data + at + 1, 16);
      networks.emplace_back(boost::asio::ip::network_v6(boost::asio::ip::address_v6(b), length));
    }
    at += 1 + bytes;
  }
  // Messages as a socket receives them: aligned, each within the datagram.
  // Nothing left is no message, and no copy: an empty vector's data() may be
  // null, which memcpy must not get even for no bytes.
  std::vector<std::uint32_t> aligned((size - at + 3) / 4);
  if (size > at) std::memcpy(aligned.data(), data + at, size - at);
  const auto* stream = reinterpret_cast<const std::byte*>(aligned.data());
  const std::size_t total = size - at;
  std::vector<manager::platform::netlink::Message> rules, routes;
  for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(stream + offset);
    if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > total) break;
    const manager::platform::netlink::Message message{
        header, std::span<const std::byte>(stream + offset + NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN)};
    (header->nlmsg_type == RTM_NEWRULE ? rules : routes).push_back(message);
    offset += NLMSG_ALIGN(header->nlmsg_len);
  }

  manager::platform::RoutePlan plan(networks);
  for (const auto& rule : rules) plan.add_rule(rule);
  for (const auto& route : routes) plan.add_route(route);

  auto addresses = plan.addresses();
  std::vector<Span> prefixes = plan.prefixes();
  std::vector<IpAddress> expected;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (std::find(prefixes.begin(), prefixes.begin() + static_cast<std::ptrdiff_t>(i), prefixes[i]) !=
        prefixes.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (auto address = first_unheld(prefixes[i], prefixes)) expected.push_back(*address);
  }
  for (const auto& address : addresses) check(!address.is_unspecified());
  std::sort(addresses.begin(), addresses.end(), before);
  std::sort(expected.begin(), expected.end(), before);
  check(addresses == expected);
  // One address per part: no two parts share one.
  check(std::adjacent_find(addresses.begin(), addresses.end()) == addresses.end());

  const auto users = plan.users();
  check(users.empty() || users.front() == 0);
  check(std::adjacent_find(users.begin(), users.end(), [](auto a, auto b) { return a >= b; }) == users.end());
  // Every connection meets the rules as one of the flows does: there is one
  // at least, and the first of each port's stretches is port 0.
  for (const unsigned char family : {AF_INET, AF_INET6}) {
    const auto flows = plan.flows(family);
    check(!flows.empty());
    check(!flows.front().source_port || *flows.front().source_port == 0);
    check(!flows.front().destination_port || *flows.front().destination_port == 0);
  }
  return 0;
}
