#include "manager/src/platform/netio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/log/log.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

namespace {

constexpr std::string_view kLogTarget = "manager::platform::windows::netio";

base::Error system_error(std::uint32_t code) { return base::Error(OsError::of(code).message()); }

std::uint8_t host_prefix(const IpAddress& address) { return address.is_v4() ? 32 : 128; }

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

std::string_view connectivity_word(std::uint32_t level) {
  switch (level) {
    case 0: return "None";
    case 1: return "Local";
    case 2: return "Constrained";
    case 3: return "Internet";
    default: return "Unknown";
  }
}

// Whether the table holds exactly `row` (prefix, interface and metric):
// the system also refuses a route that merely shares its prefix and metric
// with one on another interface, and that one would carry the traffic.
bool identical_route_exists(IpHelper& ip, const ForwardRow& row) {
  const auto table = ip.forward_table();
  if (!table) return false;
  return std::any_of(table->begin(), table->end(), [&](const RouteEntry& route) {
    return !route.refuses && route.destination == row.destination && route.prefix_length == row.prefix_length &&
           route.interface_luid == row.interface_luid && route.metric == row.metric &&
           route.gateway.value_or(row.next_hop) == row.next_hop;
  });
}

// The table row of `network` (its address and prefix), with a next hop of
// the unspecified address of its family.
ForwardRow network_row(const IpNetwork& network) {
  ForwardRow row;
  std::visit(
      [&](const auto& n) {
        row.destination = IpAddress(n.address());
        row.prefix_length = static_cast<std::uint8_t>(n.prefix_length());
        row.next_hop = IpAddress(std::remove_cvref_t<decltype(n.address())>());
      },
      network);
  return row;
}

ForwardRow reject_row(const IpNetwork& network) {
  ForwardRow row = network_row(network);
  row.metric = kRejectRouteMetric;
  row.reject = true;
  return row;
}

std::string network_text(const IpNetwork& network) {
  const ForwardRow row = network_row(network);
  return fmt::format("{}/{}", row.destination.to_string(), row.prefix_length);
}

bool route_contains(const RouteEntry& route, const IpAddress& address) {
  if (route.destination.is_v4() != address.is_v4()) return false;
  if (address.is_v4()) {
    if (route.prefix_length > 32) return false;
    return boost::asio::ip::network_v4(address.to_v4(), route.prefix_length).network() == route.destination.to_v4();
  }
  if (route.prefix_length > 128) return false;
  return boost::asio::ip::network_v6(address.to_v6(), route.prefix_length).network() == route.destination.to_v6();
}

// Whether `a` wins over `b` for an address both contain.
bool preferred(const RouteEntry& a, const RouteEntry& b) {
  if (a.prefix_length != b.prefix_length) return a.prefix_length > b.prefix_length;
  return a.metric.value_or(0) < b.metric.value_or(0);
}

// A bare prefix, for `route_contains`.
RouteEntry prefix_route(const IpAddress& destination, std::uint8_t prefix_length) {
  return RouteEntry{.destination = destination, .prefix_length = prefix_length, .gateway = std::nullopt,
                    .interface_index = std::nullopt, .interface_luid = std::nullopt, .metric = std::nullopt};
}

// Whether the interface `luid` holds the prefix of `route` with a lower
// metric, so that `route` carries nothing.
bool outranked_by(const std::vector<RouteEntry>& table, Luid luid, const RouteEntry& route) {
  return std::any_of(table.begin(), table.end(), [&](const RouteEntry& own) {
    return !own.refuses && own.interface_luid == luid && own.destination == route.destination &&
           own.prefix_length == route.prefix_length && own.metric.value_or(0) < route.metric.value_or(0);
  });
}

bool tolerated_host(const ToleratedRoutes& tolerated, const RouteEntry& route) {
  if (route.prefix_length != host_prefix(route.destination)) return false;
  return std::find(tolerated.hosts.begin(), tolerated.hosts.end(), route.destination) != tolerated.hosts.end();
}

bool on_link(const RouteEntry& route) { return !route.gateway || route.gateway->is_unspecified(); }

// The first address of the network of `address` with `prefix_length`.
IpAddress network_address(const IpAddress& address, std::uint8_t prefix_length) {
  if (address.is_v4()) return boost::asio::ip::network_v4(address.to_v4(), prefix_length).network();
  return boost::asio::ip::network_v6(address.to_v6(), prefix_length).network();
}

// Whether every destination of `route` lies in the network of `address`
// with `prefix_length`.
bool lies_inside(const RouteEntry& route, const IpAddress& address, std::uint8_t prefix_length) {
  if (route.prefix_length < prefix_length || prefix_length > host_prefix(address)) return false;
  return route_contains(prefix_route(network_address(address, prefix_length), prefix_length), route.destination);
}

// Whether the networks take the whole of a family: its /0, or both /1
// halves (a route of the whole family would lose to a default route).
bool whole_family(const std::vector<RouteEntry>& networks, bool v4) {
  const IpAddress zero =
      v4 ? IpAddress(boost::asio::ip::address_v4::any()) : IpAddress(boost::asio::ip::address_v6::any());
  bool low = false;
  bool high = false;
  for (const auto& network : networks) {
    if (network.destination.is_v4() != v4 || network.prefix_length > 1) continue;
    if (network.prefix_length == 0) return true;
    (route_contains(network, zero) ? low : high) = true;
  }
  return low && high;
}

// The widest subnet a LAN plausibly hands out as its own: an IPv4 /16 (a
// whole private block beyond it would be no LAN's subnet but a part of the
// address space taken out of a full tunnel, as a hostile network's DHCP can
// arrange), an IPv6 /48 (a whole site's allocation; on-link prefixes are
// /64 as a rule).
constexpr std::uint8_t kWidestLanSubnetV4 = 16;
constexpr std::uint8_t kWidestLanSubnetV6 = 48;

// Whether the on-link `route` is one of the LAN's own: inside the subnet of
// an address its interface holds (the subnet, the address's host route, the
// subnet's broadcast) no wider than a LAN's, link-local, multicast, or the
// limited broadcast.
bool lan_link(const std::vector<UnicastAddress>& addresses, const RouteEntry& route) {
  static const std::array<std::pair<IpAddress, std::uint8_t>, 5> kLinkScoped = {{
      {boost::asio::ip::make_address("169.254.0.0"), 16},
      {boost::asio::ip::make_address("fe80::"), 10},
      {boost::asio::ip::make_address("224.0.0.0"), 4},
      {boost::asio::ip::make_address("ff00::"), 8},
      {boost::asio::ip::make_address("255.255.255.255"), 32},
  }};
  const auto link_scoped = [&](const auto& network) { return lies_inside(route, network.first, network.second); };
  if (std::any_of(kLinkScoped.begin(), kLinkScoped.end(), link_scoped)) return true;
  return std::any_of(addresses.begin(), addresses.end(), [&](const UnicastAddress& held) {
    const std::uint8_t widest = held.address.is_v4() ? kWidestLanSubnetV4 : kWidestLanSubnetV6;
    return held.luid == route.interface_luid && held.prefix_length >= widest &&
           lies_inside(route, held.address, held.prefix_length);
  });
}

}  // namespace

base::Result<void> set_interface_address_and_mtu(IpHelper& ip, Luid luid, const IpAddress& address,
                                                 std::uint32_t mtu) {
  const std::uint32_t created = ip.create_unicast_address(luid, address, host_prefix(address));
  if (created != win32::kSuccess && created != win32::kObjectAlreadyExists) {
    return base::fail(fmt::format("Failed to set IP interface {}", created));
  }
  auto entry = ip.get_ipv4_interface(luid);
  if (!entry) return base::fail("Failed to get IP Interface", system_error(entry.error()));
  entry->use_automatic_metric = false;
  entry->metric = 0;
  entry->nl_mtu = mtu;
  // Only a negative answer fails; a positive one is a Win32 error the
  // read-back below shows the effect of.
  if (const std::int32_t set = ip.set_ipv4_interface(*entry); set < 0) {
    return base::fail("Failed to set metric and MTU", system_error(static_cast<std::uint32_t>(set)));
  }
  const auto after = ip.get_ipv4_interface(luid);
  if (!after) return base::fail("Failed to get IP Interface", system_error(after.error()));
  if (after->nl_mtu != mtu) MG_WARN("Interface MTU does not match desired {} != {}", after->nl_mtu, mtu);
  return {};
}

base::Result<void> delete_interface_address(IpHelper& ip, Luid luid, const IpAddress& address) {
  const std::uint32_t code = ip.delete_unicast_address(luid, address, host_prefix(address));
  if (code != win32::kSuccess && code != win32::kNotFound) {
    return base::fail(fmt::format("Failed to delete ip row: {}", code));
  }
  return {};
}

base::Result<void> add_onlink_route(IpHelper& ip, Luid luid, const IpNetwork& network) {
  // An on-link route: the unspecified next hop of the same family.
  ForwardRow row = network_row(network);
  row.interface_luid = luid;
  row.metric = kOnlinkRouteMetric;
  const std::uint32_t code = ip.create_forward_entry(row);
  if (code == win32::kSuccess || (code == win32::kObjectAlreadyExists && identical_route_exists(ip, row))) return {};
  return base::fail(fmt::format("Failed to set default route {}", code));
}

base::Result<void> add_reject_route(IpHelper& ip, const IpNetwork& network) {
  const std::uint32_t code = ip.create_forward_entry(reject_row(network));
  if (code == win32::kSuccess || code == win32::kObjectAlreadyExists) return {};
  return base::fail(fmt::format("Failed to add blocking route {}", code));
}

base::Result<void> delete_reject_route(IpHelper& ip, const IpNetwork& network) {
  const std::uint32_t code = ip.delete_forward_entry(reject_row(network));
  if (code == win32::kSuccess || code == win32::kNotFound || code == win32::kFileNotFound) return {};
  return base::fail(fmt::format("Failed to delete blocking route {}", code));
}

base::Result<std::size_t> remove_leftover_routes(IpHelper& ip, const OwnRouteShapes& shapes) {
  const auto removed = ip.remove_own_routes(shapes);
  if (!removed) return std::unexpected(system_error(removed.error()));
  const auto rules = ip.remove_own_rules();
  if (!rules) return std::unexpected(system_error(rules.error()));
  return *removed + *rules;
}

base::Result<void> check_routes_through(IpHelper& ip, Luid luid, const std::vector<IpNetwork>& networks,
                                        const ToleratedRoutes& tolerated) {
  if (networks.empty()) return {};
  const auto table = ip.forward_table();
  if (!table) return base::fail(fmt::format("Error getting table: {}", table.error()));
  for (const auto& network : networks) {
    const ForwardRow wanted = network_row(network);
    // The best route, a refusing one included: the kernel drops what it
    // wins. Among equals, one of another interface, so that a tie is never
    // taken for the tunnel's.
    const auto tunnels = [&](const RouteEntry& route) { return !route.refuses && route.interface_luid == luid; };
    const RouteEntry* best = nullptr;
    for (const auto& route : *table) {
      if (!route_contains(route, wanted.destination)) continue;
      if (best == nullptr || preferred(route, *best) || (!preferred(*best, route) && tunnels(*best) && !tunnels(route))) {
        best = &route;
      }
    }
    if (best != nullptr && tunnels(*best)) continue;
    if (best != nullptr && best->refuses && best->prefix_length >= wanted.prefix_length) {
      return base::fail(fmt::format("Route to {} is refused", network_text(network)));
    }
    // Nothing as specific as the network itself: its own route is gone.
    if (best == nullptr || best->prefix_length < wanted.prefix_length) {
      return base::fail(fmt::format("No route to {} through the adapter", network_text(network)));
    }
    return base::fail(fmt::format("Route to {} leaves by another interface", network_text(network)));
  }
  // Routes of other interfaces the tunnel may leave standing: the peer's
  // and its gateway's hosts, and in a family the tunnel takes whole the
  // LAN's own subnets.
  std::vector<RouteEntry> held;
  held.reserve(networks.size());
  for (const auto& network : networks) {
    const ForwardRow row = network_row(network);
    held.push_back(prefix_route(row.destination, row.prefix_length));
  }
  const bool lan_v4 = tolerated.connected_subnets && (tolerated.all_of_ipv4 || whole_family(held, true));
  const bool lan_v6 = tolerated.connected_subnets && whole_family(held, false);
  std::optional<std::vector<UnicastAddress>> addresses;
  const auto may_stand = [&](const RouteEntry& route) -> base::Result<bool> {
    if (tolerated_host(tolerated, route)) return true;
    if (!(route.destination.is_v4() ? lan_v4 : lan_v6) || !on_link(route)) return false;
    if (!addresses) {
      auto listed = ip.unicast_address_table();
      if (!listed) return base::fail(fmt::format("Error getting addresses: {}", listed.error()));
      addresses = std::move(*listed);
    }
    return lan_link(*addresses, route);
  };
  // The rules may send a network, or part of one, to another table before
  // the main one is looked at, or on from the main one (a `throw`).
  const auto chosen = ip.policy_routes(networks, luid);
  if (!chosen) return base::fail(fmt::format("Error getting policy routes: {}", chosen.error()));
  for (const auto& route : *chosen) {
    if (route.interface_luid == luid) continue;
    const auto left = may_stand(route);
    if (!left) return base::unexpected(left.error());
    if (*left) continue;
    return base::fail(fmt::format("Route to {}/{} of a policy rule leaves by another interface",
                                  route.destination.to_string(), route.prefix_length));
  }
  // Routes inside the networks: whatever they match leaves by their
  // interface, however well the network's own address is routed.
  for (const auto& route : *table) {
    // A refusing route inside drops what it matches: nothing leaves by it.
    if (route.interface_luid == luid || route.refuses) continue;
    const auto holding = std::find_if(held.begin(), held.end(), [&](const RouteEntry& network) {
      return route.prefix_length > network.prefix_length && route_contains(network, route.destination);
    });
    if (holding == held.end() || outranked_by(*table, luid, route)) continue;
    const auto left = may_stand(route);
    if (!left) return base::unexpected(left.error());
    if (*left) continue;
    return base::fail(fmt::format("Route to {}/{} inside {}/{} leaves by another interface",
                                  route.destination.to_string(), route.prefix_length, holding->destination.to_string(),
                                  holding->prefix_length));
  }
  return {};
}

base::Result<Guid> interface_guid(IpHelper& ip, Luid luid) {
  const auto guid = ip.luid_to_guid(luid);
  if (!guid) return base::fail("guid", system_error(guid.error()));
  MG_DEBUG("LUID {}, GUID {}", luid, guid->to_decimal());
  return *guid;
}

base::Result<void> set_interface_dns(IpHelper& ip, Luid luid, const std::vector<IpAddress>& servers,
                                     const std::vector<std::string>& domains) {
  const auto guid = interface_guid(ip, luid);
  if (!guid) return base::unexpected(guid.error());
  return set_interface_dns(ip, *guid, servers, domains);
}

base::Result<void> set_interface_dns(IpHelper& ip, const Guid& guid, const std::vector<IpAddress>& servers,
                                     const std::vector<std::string>& domains) {
  std::vector<std::string> server_texts;
  server_texts.reserve(servers.size());
  for (const auto& server : servers) server_texts.push_back(server.to_string());
  const std::uint32_t code = ip.set_interface_dns(guid, join(server_texts), join(domains));
  if (code != win32::kSuccess) return base::fail("Unable to set interface DNS settings", system_error(code));
  return {};
}

base::Result<MetricTable> ipv4_metrics_by_luid(IpHelper& ip) {
  const auto adapters = ip.adapter_ipv4_metrics();
  if (!adapters) return base::fail(fmt::format("Error getting adapter addresses 0x{:x}", adapters.error()));
  MetricTable table;
  for (const auto& adapter : *adapters) {
    if (adapter.if_type != 0) table[adapter.luid] = adapter.ipv4_metric;
  }
  return table;
}

base::Result<void> log_network_state(IpHelper& ip) {
  const auto profiles = ip.connection_profiles();
  if (!profiles) return base::fail("get connection profiles", system_error(profiles.error()));
  for (const auto& profile : *profiles) {
    MG_DEBUG("profile {}, connectivity: {}", profile.name, connectivity_word(profile.connectivity_level));
  }
  TcpStatistics tcp;
  if (const auto code = ip.tcp_statistics(tcp); code != win32::kSuccess) {
    tcp = {};
    MG_DEBUG("Error tcp stats: {}", code);
  }
  IpStatistics ip_stats;
  if (const auto code = ip.ip_statistics(ip_stats); code != win32::kSuccess) {
    ip_stats = {};
    MG_DEBUG("Error ip stats: {}", code);
  }
  UdpStatistics udp;
  if (const auto code = ip.udp_statistics(udp); code != win32::kSuccess) {
    udp = {};
    MG_DEBUG("Error udp stats: {}", code);
  }
  MG_INFO("ip_stats: reasam fails {}, frag fails {}", ip_stats.reassembly_failures, ip_stats.fragmentation_failures);
  MG_INFO("tcp_stats: {}", base::codec::diagnostic(tcp));
  MG_INFO("udp_stats: {}", base::codec::diagnostic(udp));
  return {};
}

RouteError RouteError::of(std::uint32_t code, std::string what) {
  Kind kind = Kind::Other;
  switch (code) {
    case win32::kFileNotFound:
    case win32::kNotFound: kind = Kind::NotFound; break;
    case win32::kAccessDenied: kind = Kind::PermissionDenied; break;
    case win32::kInvalidParameter: kind = Kind::InvalidInput; break;
    case win32::kObjectAlreadyExists: kind = Kind::AlreadyExists; break;
    default: break;
  }
  return RouteError{code, std::move(what), kind};
}

std::string RouteError::message() const { return fmt::format("{}: {}", code, what); }

ForwardRow forward_row(const RouteEntry& route) {
  ForwardRow row;
  row.interface_index = route.interface_index;
  row.interface_luid = route.interface_luid;
  row.destination = route.destination;
  row.prefix_length = route.prefix_length;
  if (route.gateway) {
    row.next_hop = *route.gateway;
  } else {
    row.next_hop = route.destination.is_v4() ? IpAddress(boost::asio::ip::address_v4())
                                             : IpAddress(boost::asio::ip::address_v6());
  }
  row.metric = route.metric;
  return row;
}

base::Result<std::vector<RouteEntry>, RouteError> RouteHandle::list() const {
  auto table = ip_->forward_table();
  if (!table) return base::unexpected(RouteError::of(table.error(), "Error getting table: {}"));
  return std::move(*table);
}

base::Result<void, RouteError> RouteHandle::add(const RouteEntry& route, std::optional<std::uint32_t> table) const {
  ForwardRow row = forward_row(route);
  row.table = table;
  const std::uint32_t code = ip_->create_forward_entry(row);
  if (code != win32::kSuccess) return base::unexpected(RouteError::of(code, "error creating entry"));
  return {};
}

base::Result<void, RouteError> RouteHandle::remove(const RouteEntry& route, std::optional<std::uint32_t> table) const {
  ForwardRow row = forward_row(route);
  row.table = table;
  const std::uint32_t code = ip_->delete_forward_entry(row);
  if (code != win32::kSuccess) return base::unexpected(RouteError::of(code, "error deleting entry"));
  return {};
}

}  // namespace manager::platform
