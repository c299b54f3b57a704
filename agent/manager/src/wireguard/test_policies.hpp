#pragma once
// Routing policies the tunnel's tests share.

#include <vector>

#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/routing_policy.hpp"

namespace manager::wireguard::testing {

// Everything on the LAN but a zone: policies that give the tunnel only
// `zone` (and the name servers).
inline std::vector<data_model::RoutingPolicy> zone_only_policies(
    data_model::IpNetwork zone = *data_model::parse_ip_network("203.0.113.0/24")) {
  return {{.id = "lan",
           .next_hop_mode = data_model::NextHopMode::LocalInterface,
           .traffic_selection_mode = data_model::TrafficSelectionMode::All,
           .selected_destination_networks = {},
           .custom_next_hop_ip = std::nullopt},
          {.id = "zone",
           .next_hop_mode = data_model::NextHopMode::MarrowgateDefault,
           .traffic_selection_mode = data_model::TrafficSelectionMode::Specify,
           .selected_destination_networks = {zone},
           .custom_next_hop_ip = std::nullopt}};
}

}  // namespace manager::wireguard::testing
