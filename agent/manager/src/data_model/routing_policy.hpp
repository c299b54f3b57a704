#pragma once
// The company's routing policies: which traffic goes where. The tunnel turns
// them into routes.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "manager/src/data_model/ip_network.hpp"

namespace manager::data_model {

// Where a policy's traffic goes.
enum class NextHopMode { MarrowgateDefault, CustomIp, LocalInterface };
BOOST_DESCRIBE_ENUM(NextHopMode, MarrowgateDefault, CustomIp, LocalInterface)
struct NextHopModeJson {
  static constexpr std::array<std::string_view, 3> texts{"marrowgate_default", "custom_ip", "local_interface"};
};
NextHopModeJson json_enum(std::type_identity<NextHopMode>);

// Whether a policy covers all destinations or only its selected networks.
enum class TrafficSelectionMode { All, Specify };
BOOST_DESCRIBE_ENUM(TrafficSelectionMode, All, Specify)
struct TrafficSelectionModeJson {
  static constexpr std::array<std::string_view, 2> texts{"all", "specify"};
};
TrafficSelectionModeJson json_enum(std::type_identity<TrafficSelectionMode>);

struct RoutingPolicy {
  std::string id;
  NextHopMode next_hop_mode = NextHopMode::MarrowgateDefault;
  TrafficSelectionMode traffic_selection_mode = TrafficSelectionMode::All;
  std::vector<IpNetwork> selected_destination_networks;
  std::optional<IpAddress> custom_next_hop_ip;  // the next hop of `CustomIp`

  friend bool operator==(const RoutingPolicy&, const RoutingPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(RoutingPolicy, (),
                      (id, next_hop_mode, traffic_selection_mode, selected_destination_networks, custom_next_hop_ip))

// The policies as the agent keeps them; no JSON form.
struct RoutingPolicyCollection {
  std::vector<RoutingPolicy> policies;

  friend bool operator==(const RoutingPolicyCollection&, const RoutingPolicyCollection&) = default;
};
BOOST_DESCRIBE_STRUCT(RoutingPolicyCollection, (), (policies))

}  // namespace manager::data_model
