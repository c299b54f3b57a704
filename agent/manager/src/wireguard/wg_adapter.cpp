#include "manager/src/wireguard/wg_adapter.hpp"

#include <algorithm>

#include <boost/asio/ip/network_v6.hpp>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/os_error.hpp"
#include "manager/src/wireguard/default_route.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::wireguard";

// B946A316A7749DCF45B8A0FB8B764ED3, least significant byte first.
constexpr std::array<std::uint8_t, 16> kGuidBase = {0xD3, 0x4E, 0x76, 0x8B, 0xFB, 0xA0, 0xB8, 0x45,
                                                     0xCF, 0x9D, 0x74, 0xA7, 0x16, 0xA3, 0x46, 0xB9};

// The scalar X25519 uses: drivers may keep the key clamped.
WireguardKey clamped(WireguardKey key) {
  key[0] &= 248;
  key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
  return key;
}

}  // namespace

platform::Guid requested_adapter_guid(std::uint64_t index) {
  std::array<std::uint8_t, 16> bytes = kGuidBase;
  unsigned carry = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned add = i < 8 ? static_cast<unsigned>((index >> (8 * i)) & 0xFF) : 0;
    const unsigned sum = bytes[i] + add + carry;
    bytes[i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  return platform::Guid::from_bytes(bytes);
}

AdapterLogging driver_logging_mode(const std::optional<base::log::LogReloadHandle>& filter) {
  if (!filter) return AdapterLogging::Off;
  for (const auto& [target, level] : filter->named_directives()) {
    if (level == base::log::Level::Debug || level == base::log::Level::Trace) return AdapterLogging::OnWithPrefix;
  }
  return AdapterLogging::Off;
}

InterfaceConfig tunnel_interface_config(const Config& config) {
  auto out = adapter_configuration(config);
  if (config.iface_ip.is_v6()) {
    out.peers.front().allowed_ips.push_back(boost::asio::ip::network_v6(boost::asio::ip::address_v6(), 0));
  }
  return out;
}

WgAdapter::WgAdapter(std::shared_ptr<DriverLibrary> driver, std::shared_ptr<platform::IpHelper> ip,
                     std::optional<base::log::LogReloadHandle> log_filter, std::uint64_t index)
    : driver_(std::move(driver)), route_handle_(std::move(ip)), log_filter_(std::move(log_filter)), index_(index) {}

std::optional<platform::Luid> WgAdapter::luid() const {
  if (!adapter_) return std::nullopt;
  return adapter_->luid();
}

base::Result<void> WgAdapter::install_adapter(const Config& config) {
  // The name first: another of the agent's tunnels may hold the adapter,
  // whose configuration this bring-up would replace.
  std::optional<AdapterNameHold> taken;
  if (!name_hold_) {
    taken = AdapterNameHold::take(driver_, kAdapterName);
    if (!taken) {
      return base::fail(
          fmt::format("Failed to create adapter: another of the agent's tunnels holds \"{}\"", kAdapterName));
    }
  }
  MG_DEBUG("Getting adapter...");
  std::optional<AdapterHandle> handle;
  if (auto opened = open_adapter(driver_, kAdapterName)) {
    handle.emplace(std::move(*opened));
  } else {
    MG_DEBUG("adapter didn't exist, creating new {}", opened.error().message());
    auto created = create_adapter(driver_, kAdapterName, kAdapterTunnelType, requested_adapter_guid(index_));
    if (!created) {
      // Only an adapter this agent made is ever opened: one of the name that
      // was not found is another program's, and nothing is sent to it.
      if (created.error().last_error == platform::OsError::kAlreadyExists) {
        return base::fail(fmt::format("Failed to create adapter: {}: another program holds the name \"{}\"",
                                      created.error().last_error, kAdapterName));
      }
      return base::fail(fmt::format("Failed to create adapter: {}", created.error().last_error));
    }
    handle.emplace(std::move(*created));
  }

  // A failure below drops `handle`, which closes it (and removes an adapter
  // created above); the handle held before stays.
  MG_DEBUG("Setting config on adapter...");
  if (auto set = handle->set_configuration(tunnel_interface_config(config)); !set) {
    return base::fail("Unable to set config on adapter! " + set.error().message());
  }
  const auto luid = handle->luid();

  MG_DEBUG("Enabling logging...");
  handle->set_logging(driver_logging_mode(log_filter_));

  MG_DEBUG("Setting adapter ip & mtu ({})...", config.mtu);
  if (auto set = platform::set_interface_address_and_mtu(route_handle_.ip(), luid, config.iface_ip, config.mtu);
      !set) {
    return base::fail("Error setting MTU & IP", set.error());
  }

  MG_DEBUG("Setting p2p route...");
  if (auto route = set_peer_route(config); !route) {
    MG_WARN("Unable to set p2p route - tunnel may not work as expected {}", route.error().message());
  }

  MG_DEBUG("Setting adapter up...");
  if (!handle->set_state(true)) return base::fail("Failed to set adapter up!");

  adapter_ = std::move(handle);
  luid_ = luid;
  if (taken) name_hold_ = std::move(taken);
  return {};
}

void WgAdapter::use_own_table(std::shared_ptr<OwnTableRule> rule) {
  own_table_ = std::move(rule);
  if (own_table_) own_table_user_ = own_table_->new_user();
}

std::optional<std::uint32_t> WgAdapter::peer_table() const {
  if (!own_table_) return std::nullopt;
  return own_table_->table();
}

base::Result<void> WgAdapter::set_peer_route(const Config& config) {
  auto best = best_default_route(route_handle_);
  if (!best) return base::unexpected(std::move(best.error()));
  if (!*best) return base::fail("Unable to determine default route");
  const auto& chosen = **best;
  if (!chosen.gateway || !chosen.interface_index) return base::fail("Default route has no gateway or no ifindex");

  // The rule first: a route in the agent's table is of no use without it.
  if (own_table_ && !own_table_->take(route_handle_.ip(), own_table_user_)) {
    return base::fail("Unable to add the rule for the agent's own traffic");
  }
  platform::RouteEntry route;
  route.destination = config.endpoint.address;
  route.prefix_length = config.endpoint.address.is_v4() ? 32 : 128;
  route.interface_index = chosen.interface_index;
  route.metric = kPeerRouteMetric;
  // One an earlier bring-up left, by whatever gateway; its metric names it
  // apart from an exemption of the same host.
  (void)route_handle_.remove(route, peer_table());
  route.gateway = chosen.gateway;
  if (auto added = route_handle_.add(route, peer_table()); !added) {
    if (own_table_ && !peer_route_) own_table_->let_go(route_handle_.ip(), own_table_user_);
    return base::unexpected(base::Error::from(added.error()));
  }
  peer_route_ = std::move(route);
  return {};
}

void WgAdapter::remove_adapter() {
  if (peer_route_) {
    const auto removed = route_handle_.remove(*peer_route_, peer_table());
    MG_DEBUG("Deleted peer route: {}", base::codec::diagnostic(removed));
    // Once deleted (or already gone) the route is forgotten, so a later
    // tear-down does not delete a route someone else may have added since.
    if (removed || removed.error().kind == platform::RouteError::Kind::NotFound) peer_route_.reset();
  }
  // The rule goes with the last route behind it, the holds' included.
  if (own_table_ && !peer_route_) own_table_->let_go(route_handle_.ip(), own_table_user_);
  if (dns_guid_ || adapter_) {
    // Where name servers are kept apart from the interface, they would
    // outlive it; cleared first, they go with it everywhere. Those set here
    // are cleared by the GUID they were set for: an adapter whose process
    // died has taken its interface along, and its LUID names nothing now.
    auto& ip = route_handle_.ip();
    const auto cleared = dns_guid_ ? platform::set_interface_dns(ip, *dns_guid_, {}, {})
                                   : platform::set_interface_dns(ip, luid_, {}, {});
    if (!cleared) MG_DEBUG("Unable to clear adapter DNS: {}", cleared.error().diagnostic());
    dns_guid_.reset();
  }
  if (adapter_) {
    MG_DEBUG("Setting adapter to down");
    (void)adapter_->set_state(false);
    adapter_.reset();
    luid_ = 0;
  }
  // Closed: another tunnel may make the adapter now.
  name_hold_.reset();
}

base::Result<void> WgAdapter::set_adapter_dns(const Config& config) {
  if (!adapter_) return base::fail("no adapter");
  auto guid = platform::interface_guid(route_handle_.ip(), adapter_->luid());
  if (!guid) return base::unexpected(std::move(guid.error()));
  auto set = platform::set_interface_dns(route_handle_.ip(), *guid, config.name_servers, config.search_domains);
  if (set) dns_guid_ = *guid;
  return set;
}

base::Result<void> WgAdapter::add_adapter_route(const IpNetwork& network) {
  if (!adapter_) return base::fail("No adapter to set route on");
  MG_DEBUG("Adding route to adapter {}", data_model::network_text(network));
  return platform::add_onlink_route(route_handle_.ip(), adapter_->luid(), network);
}

base::Result<void> WgAdapter::check_adapter(const Config& config) const {
  if (!adapter_) return base::fail("no adapter");
  if (adapter_->luid() == 0) return base::fail("adapter is gone");
  const auto up = adapter_->is_up();
  if (!up) return base::fail("adapter is gone");
  if (!*up) return base::fail("adapter is down");
  auto read = adapter_->get_configuration();
  if (!read) return base::fail("Unable to read adapter configuration", std::move(read.error()));
  const bool has_peer = std::any_of(read->peers.begin(), read->peers.end(),
                                    [&](const PeerConfig& peer) { return peer.public_key == config.peer_public_key; });
  const bool same_key = read->private_key && clamped(*read->private_key) == clamped(config.private_key);
  if (!has_peer || !same_key) return base::fail("adapter lost its configuration");
  // Without its address the tunnel sends with the LAN's, which the peer drops.
  const auto addresses = route_handle_.ip().unicast_address_table();
  if (!addresses) {
    const auto code = platform::OsError::of(addresses.error());
    return base::fail("Unable to read adapter addresses", base::Error(code.message()));
  }
  const bool has_address = std::any_of(addresses->begin(), addresses->end(), [&](const platform::UnicastAddress& held) {
    return held.luid == luid_ && held.address == config.iface_ip;
  });
  if (!has_address) return base::fail("adapter lost its address");
  return {};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> WgAdapter::adapter_traffic() const {
  if (!adapter_) return std::nullopt;
  auto config = adapter_->get_configuration();
  if (!config || config->peers.empty()) return std::nullopt;
  return std::pair{config->peers.front().tx_bytes, config->peers.front().rx_bytes};
}

}  // namespace manager::wireguard
