#pragma once
// Runtime settings as the tunnel applies them.

#include <chrono>
#include <cstdint>
#include <vector>

#include "manager/src/data_model/ip_network.hpp"

namespace manager::wireguard {

// The longest wait between two passes of the tunnel's manager: `probe_timer`
// seconds, but at least one second (0 would make the manager spin).
std::chrono::seconds probe_period(std::uint64_t probe_timer);

// The `allowed_ips_override` networks as allowed networks and routes take
// them: host bits cleared, with one WARN for each network written with host
// bits, naming it as written. The setting itself keeps them as written.
std::vector<data_model::IpNetwork> override_networks(const std::vector<data_model::IpNetwork>& written);

}  // namespace manager::wireguard
