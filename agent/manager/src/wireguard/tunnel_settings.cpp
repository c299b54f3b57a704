/*
 * Turns two raw runtime settings into values the tunnel can use as they are: a bounded wait and
 * networks without host bits.
 */
#include "manager/src/wireguard/tunnel_settings.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace manager::wireguard {

namespace {
constexpr std::string_view kLogTarget = "manager::wireguard";
}

std::chrono::seconds probe_period(std::uint64_t probe_timer) {
  // Beyond any period worth waiting, and within what a duration holds.
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600;
  // Clamped while still unsigned, before the conversion to a signed count: 0 gives 1 s, 30 stays
  // 30 s.
  return std::chrono::seconds(std::clamp<std::uint64_t>(probe_timer, 1, kLongest));
}

std::vector<data_model::IpNetwork> override_networks(const std::vector<data_model::IpNetwork>& written) {
  std::vector<data_model::IpNetwork> out;
  out.reserve(written.size());
  for (const auto& network : written) {
    // The return type is spelled out so that the IPv4 and IPv6 alternatives both give the variant,
    // as std::visit requires.
    auto canonical = std::visit([](const auto& n) -> data_model::IpNetwork { return n.canonical(); }, network);
    if (canonical != network) {
      MG_WARN("Allowed network {} has host bits set; routing {}", data_model::network_text(network),
              data_model::network_text(canonical));
    }
    out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace manager::wireguard
