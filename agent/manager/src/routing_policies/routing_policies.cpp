#include "manager/src/routing_policies/routing_policies.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::routing_policies {

namespace {

constexpr std::string_view kLogTarget = "manager::routing_policies";

using U128 = unsigned __int128;

// A network by its first address; the arithmetic works on this form.
struct Net {
  U128 first = 0;
  std::uint8_t prefix = 0;
  bool v6 = false;

  Net() = default;
  Net(bool is_v6, U128 first_address, unsigned prefix_length)
      : first(first_address), prefix(static_cast<std::uint8_t>(prefix_length)), v6(is_v6) {}

  unsigned bits() const { return v6 ? 128 : 32; }
  U128 host_mask() const {
    const unsigned host = bits() - prefix;
    return host == 128 ? ~U128{0} : (U128{1} << host) - 1;
  }
  U128 last() const { return first | host_mask(); }

  friend bool operator==(const Net&, const Net&) = default;
  // IPv4 first; by address; equal addresses shorter prefix first.
  friend bool operator<(const Net& a, const Net& b) {
    return std::tie(a.v6, a.first, a.prefix) < std::tie(b.v6, b.first, b.prefix);
  }
};

bool contains(const Net& x, const Net& y) {
  return x.v6 == y.v6 && x.first <= y.first && y.last() <= x.last();
}

Net from_network(const IpNetwork& network) {
  if (const auto* v4 = std::get_if<boost::asio::ip::network_v4>(&network)) {
    const Net raw{false, v4->address().to_uint(), v4->prefix_length()};
    return {false, raw.first & ~raw.host_mask(), raw.prefix};
  }
  const auto& v6 = std::get<boost::asio::ip::network_v6>(network);
  U128 value = 0;
  for (const auto byte : v6.address().to_bytes()) value = (value << 8) | byte;
  const Net raw{true, value, v6.prefix_length()};
  return {true, raw.first & ~raw.host_mask(), raw.prefix};
}

IpNetwork to_network(const Net& net) {
  if (!net.v6) {
    return boost::asio::ip::network_v4(boost::asio::ip::address_v4(static_cast<std::uint32_t>(net.first)),
                                       static_cast<unsigned short>(net.prefix));
  }
  boost::asio::ip::address_v6::bytes_type bytes{};
  U128 value = net.first;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  return boost::asio::ip::network_v6(boost::asio::ip::address_v6(bytes), static_cast<unsigned short>(net.prefix));
}

std::vector<Net> from_networks(const std::vector<IpNetwork>& networks) {
  std::vector<Net> out;
  out.reserve(networks.size());
  for (const auto& n : networks) out.push_back(from_network(n));
  return out;
}

std::vector<IpNetwork> to_networks(const std::vector<Net>& nets) {
  std::vector<IpNetwork> out;
  out.reserve(nets.size());
  for (const auto& n : nets) out.push_back(to_network(n));
  return out;
}

std::string list_text(std::span<const Net> nets) {
  std::string out = "[";
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (i > 0) out += ", ";
    out += data_model::network_text(to_network(nets[i]));
  }
  out += ']';
  return out;
}

unsigned trailing_zeros(U128 x) {  // x != 0
  const auto low = static_cast<std::uint64_t>(x);
  return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<std::uint64_t>(x >> 64));
}

unsigned log2_floor(U128 x) {  // x != 0
  const auto high = static_cast<std::uint64_t>(x >> 64);
  return high != 0 ? 127 - std::countl_zero(high) : 63 - std::countl_zero(static_cast<std::uint64_t>(x));
}

// Writes the fewest networks that cover exactly [first, last] of a family
// from `at` on (each block as large as the alignment of its start and the
// room left allow); returns the position after them.
std::size_t append_range(std::vector<Net>& out, std::size_t at, bool v6, U128 first, U128 last) {
  const unsigned bits = v6 ? 128 : 32;
  while (true) {
    const unsigned align = first == 0 ? bits : std::min(bits, trailing_zeros(first));
    const U128 room = last - first;  // block size - 1
    const unsigned fit = room == ~U128{0} ? 128 : log2_floor(room + 1);
    const unsigned host = std::min({align, fit, bits});
    out[at++] = Net{v6, first, bits - host};
    const U128 block_last = host == 128 ? ~U128{0} : first | ((U128{1} << host) - 1);
    if (block_last >= last) return at;
    first = block_last + 1;
  }
}

// Merges in place: a merged range never needs more blocks than the blocks it
// was made of, so the write position never overtakes the read position.
std::vector<Net> aggregate(std::vector<Net> nets) {
  if (!std::is_sorted(nets.begin(), nets.end())) std::sort(nets.begin(), nets.end());
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < nets.size()) {
    const bool v6 = nets[i].v6;
    const U128 start = nets[i].first;
    U128 end = nets[i].last();
    const U128 family_max = v6 ? ~U128{0} : U128{0xffffffffu};
    ++i;
    while (i < nets.size() && nets[i].v6 == v6 && (end == family_max || nets[i].first <= end + 1)) {
      end = std::max(end, nets[i].last());
      ++i;
    }
    written = append_range(nets, written, v6, start, end);
  }
  nets.resize(written);
  return nets;
}

std::pair<Net, Net> halves(const Net& r) {
  const unsigned prefix = r.prefix + 1;
  const unsigned host = r.bits() - prefix;
  return {Net{r.v6, r.first, prefix}, Net{r.v6, r.first | (U128{1} << host), prefix}};
}

// The exclusions (sorted) whose first address lies inside `r`: those inside
// it, and those that start where it starts and contain it.
std::span<const Net> starting_inside(std::span<const Net> sorted, const Net& r) {
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), Net{r.v6, r.first, 0});
  const auto hi = std::upper_bound(lo, sorted.end(), r.last(),
                                   [&](U128 last, const Net& d) { return d.v6 != r.v6 || d.first > last; });
  return {lo, hi};
}

// Below the top level: `candidates` are the exclusions starting inside `r`
// (sorted). An exclusion at or under the floor no longer applies; one that
// contains `r` drops it; one strictly inside it cuts it in halves. No other
// exclusion can decide for `r` or its pieces, so each level looks only at
// its own slice of the sorted list; the log names them all (`all`).
void cut(const Net& r, std::span<const Net> candidates, std::span<const Net> all, unsigned floor,
         std::vector<Net>& out) {
  std::size_t skip = 0;
  while (skip < candidates.size() && candidates[skip].first == r.first && candidates[skip].prefix <= r.prefix) {
    if (candidates[skip].prefix > floor) return;  // contains r: dropped
    ++skip;
  }
  const auto inside = candidates.subspan(skip);
  if (inside.empty()) {
    out.push_back(r);
    return;
  }
  if (r.prefix >= r.bits()) return;  // a host network has no halves
  const auto [low, high] = halves(r);
  MG_DEBUG("", field("allowed", list_text(std::array{low, high})), field("disallowed", list_text(all)));
  const auto split = std::lower_bound(inside.begin(), inside.end(), high);
  cut(low, {inside.begin(), split}, all, floor, out);
  cut(high, {split, inside.end()}, all, floor, out);
}

// `allowed` minus `disallowed` (both sorted); see the header for the rules.
std::vector<Net> subtract(std::span<const Net> allowed, std::span<const Net> disallowed, unsigned depth,
                          unsigned floor) {
  MG_DEBUG("", field("allowed", list_text(allowed)), field("disallowed", list_text(disallowed)));
  std::vector<Net> out;
  // Each exclusion leaves at most one piece per level it is cut through.
  std::size_t pieces = allowed.size();
  for (const Net& d : disallowed) pieces += d.prefix;
  out.reserve(pieces);
  for (const Net& r : allowed) {
    // Each include's pieces come out sorted; keep the whole list sorted so
    // that aggregating never has to sort it.
    const std::size_t run = out.size();
    const auto keep_sorted = [&] {
      if (run == 0 || run == out.size() || !(out[run] < out[run - 1])) return;
      const auto middle = out.begin() + static_cast<std::ptrdiff_t>(run);
      if (out.size() - run <= 64) {
        // A few pieces (a base host network): slide each into place.
        for (auto it = middle; it != out.end(); ++it) {
          std::rotate(std::upper_bound(out.begin(), it, *it), it, std::next(it));
        }
        return;
      }
      std::vector<Net> merged;
      merged.reserve(out.capacity());
      std::merge(out.begin(), middle, middle, out.end(), std::back_inserter(merged));
      out.swap(merged);
    };
    const auto candidates = starting_inside(disallowed, r);
    if (depth > 0) {
      // The internal cuts never meet an exclusion that starts before r and
      // contains it; a caller entering below the top may.
      const bool dropped = std::any_of(disallowed.begin(), disallowed.end(), [&](const Net& d) {
        return d.prefix > floor && d.first < r.first && contains(d, r);
      });
      if (!dropped) cut(r, candidates, disallowed, floor, out);
      keep_sorted();
      continue;
    }
    // At the top an equal exclusion, or one that contains r, leaves it whole;
    // one strictly inside it cuts it, and its pieces then ignore every
    // exclusion as large as r itself.
    const bool cuts = std::any_of(candidates.begin(), candidates.end(),
                                  [&](const Net& d) { return d.prefix > r.prefix && d.prefix > floor; });
    if (!cuts) {
      out.push_back(r);
    } else if (r.prefix < r.bits()) {
      const auto [low, high] = halves(r);
      MG_DEBUG("", field("allowed", list_text(std::array{low, high})), field("disallowed", list_text(disallowed)));
      const auto split = std::lower_bound(candidates.begin(), candidates.end(), high);
      cut(low, {candidates.begin(), split}, disallowed, r.prefix, out);
      cut(high, {split, candidates.end()}, disallowed, r.prefix, out);
    }
    keep_sorted();
  }
  return aggregate(std::move(out));
}

void sort_unique(std::vector<Net>& nets) {
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
}

}  // namespace

bool start_from_everything(const std::vector<RoutingPolicy>& policies) {
  return std::none_of(policies.begin(), policies.end(), [](const RoutingPolicy& p) {
    return p.traffic_selection_mode == data_model::TrafficSelectionMode::All &&
           p.next_hop_mode == data_model::NextHopMode::LocalInterface;
  });
}

std::vector<IpNetwork> compute_allowed_ips(const std::vector<RoutingPolicy>& policies,
                                           const std::vector<IpNetwork>& base) {
  using data_model::NextHopMode;
  using data_model::TrafficSelectionMode;
  const Net everything{false, 0, 0};

  std::vector<Net> include;
  if (start_from_everything(policies)) include.push_back(everything);
  for (const auto& n : base) include.push_back(from_network(n));
  std::vector<Net> exclude;
  for (const auto& policy : policies) {
    if (policy.traffic_selection_mode != TrafficSelectionMode::Specify) continue;
    switch (policy.next_hop_mode) {
      case NextHopMode::MarrowgateDefault:
        for (const auto& n : policy.selected_destination_networks) include.push_back(from_network(n));
        break;
      case NextHopMode::CustomIp:
        MG_WARN("Unsupported next hop mode: {}", base::codec::diagnostic(policy.next_hop_mode));
        break;
      case NextHopMode::LocalInterface:
        for (const auto& n : policy.selected_destination_networks) exclude.push_back(from_network(n));
        break;
    }
  }
  sort_unique(include);
  sort_unique(exclude);
  // A whole family's network goes as its two halves wherever it stands: a
  // route of the whole family would lose to a default route of the same
  // prefix with a lower metric, and take it over if it replaced it.
  std::vector<Net> result;
  for (const Net& net : subtract(include, exclude, 0, 0)) {
    if (net.prefix != 0) {
      result.push_back(net);
      continue;
    }
    const auto [low, high] = halves(net);
    result.push_back(low);
    result.push_back(high);
  }
  return to_networks(result);
}

std::vector<IpNetwork> subtract_networks(const std::vector<IpNetwork>& allowed,
                                         const std::vector<IpNetwork>& disallowed, unsigned depth, unsigned floor) {
  auto a = from_networks(allowed);
  auto d = from_networks(disallowed);
  // The cuts look up exclusions by address; the list order decides nothing.
  std::sort(d.begin(), d.end());
  return to_networks(subtract(a, d, depth, floor));
}

std::vector<IpNetwork> aggregate_networks(const std::vector<IpNetwork>& networks) {
  return to_networks(aggregate(from_networks(networks)));
}

}  // namespace manager::routing_policies
