#pragma once
// One tenancy's WireGuard adapter: turns a `Config` into a running adapter
// with its address, MTU, host route to the peer and DNS, and takes it down
// again. The calls block on the driver library and the IP Helper; the
// tunnel keeps the adapter behind its own lock (no lock here).
//
// Every tenancy asks for the same adapter name, and the driver library opens
// any adapter of that name the process made: a tunnel holds the name from
// its bring-up until its adapter is removed (AdapterNameHold), and another
// tunnel's bring-up meanwhile fails without touching that adapter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error/error.hpp"
#include "base/log/reload_handle.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/config.hpp"
#include "manager/src/wireguard/driver.hpp"
#include "manager/src/wireguard/own_table.hpp"

namespace manager::wireguard {

inline constexpr std::string_view kAdapterName = "Marrowgate Secure Connection";
inline constexpr std::string_view kAdapterTunnelType = "Marrowgate";

// The metric of the host route to the peer's endpoint: its own, apart from
// the exemptions' (holds.hpp), so that where both are host routes to the
// endpoint in the agent's table, removing one never takes the other; and
// not 0, which a removal reads as any metric.
inline constexpr std::uint32_t kPeerRouteMetric = platform::kRejectRouteMetric + 2;

// The GUID an adapter created for tenancy `index` asks for: the fixed base
// plus the index (modulo 2^128), least significant byte first in memory.
platform::Guid requested_adapter_guid(std::uint64_t index);

// The driver's logging: on (with prefix) only while the log filter names a
// target at DEBUG or TRACE; its default level does not count.
AdapterLogging driver_logging_mode(const std::optional<base::log::LogReloadHandle>& filter);

// The peer's configuration for `config`: also ::/0 as the networks the peer
// may send from when the interface has an IPv6 address, so IPv6 through the
// tunnel is not dropped by the driver.
InterfaceConfig tunnel_interface_config(const Config& config);

class WgAdapter {
 public:
  WgAdapter(std::shared_ptr<DriverLibrary> driver, std::shared_ptr<platform::IpHelper> ip,
            std::optional<base::log::LogReloadHandle> log_filter, std::uint64_t index);

  // From now on the host route to the peer's endpoint is in the agent's
  // own table behind `rule` (own_table.hpp), which only the driver's
  // marked datagrams reach: another program's traffic to the endpoint goes
  // where the rest of its traffic goes (into the tunnel, or refused while
  // the networks are held). Without it the route is in the main table, for
  // every program. Before the first bring-up.
  void use_own_table(std::shared_ptr<OwnTableRule> rule);

  // Opens (or creates) the adapter, configures it, sets its address and
  // MTU, adds the host route to the endpoint and sets it up. Errors:
  // "Failed to create adapter: another of the agent's tunnels holds ..."
  // (the name is held by another WgAdapter of the library),
  // "Failed to create adapter: <code>" (with ": another program holds the
  // name ..." for a name taken), "Unable to set config on adapter! <driver text>",
  // "Error setting MTU & IP" (cause), "Failed to set adapter up!". A failure
  // of the host route is only a WARN. A failed bring-up keeps the handle
  // held before.
  base::Result<void> install_adapter(const Config& config);
  // Deletes the host route to the peer (once), clears the DNS settings it
  // set (also once the adapter's interface has gone), closes the adapter,
  // which removes one this process created, and lets its name go. Never
  // fails.
  void remove_adapter();

  // Errors: "no adapter", or the IP Helper's.
  base::Result<void> set_adapter_dns(const Config& config);
  // Errors: "No adapter to set route on", or the IP Helper's.
  base::Result<void> add_adapter_route(const IpNetwork& network);
  // (bytes sent to the peer, bytes received from it); none without adapter,
  // peer or a readable configuration.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> adapter_traffic() const;
  // Nothing to report on this platform.
  base::Result<void> log_adapter_info() { return {}; }
  // Whether the adapter installed last still exists, is up and carries
  // `config` (its private key and peer, its address): an adapter whose
  // driver process died, or that lost its configuration or its address,
  // fails. Errors: "no adapter", "adapter is gone", "adapter is down",
  // "Unable to read adapter configuration" (cause), "adapter lost its
  // configuration", "Unable to read adapter addresses" (cause), "adapter
  // lost its address".
  base::Result<void> check_adapter(const Config& config) const;

  bool installed() const { return adapter_.has_value(); }
  std::optional<platform::Luid> luid() const;
  const std::optional<platform::RouteEntry>& peer_route() const { return peer_route_; }
  std::uint64_t index() const { return index_; }
  platform::IpHelper& ip() const { return route_handle_.ip(); }

 private:
  // Adds the host route to the peer through the best default gateway.
  base::Result<void> set_peer_route(const Config& config);
  // The table of the host route to the peer; none: the main one.
  std::optional<std::uint32_t> peer_table() const;

  std::shared_ptr<DriverLibrary> driver_;
  platform::RouteHandle route_handle_;
  std::optional<base::log::LogReloadHandle> log_filter_;
  std::uint64_t index_ = 0;
  // Held from the first bring-up that succeeded until the removal; declared
  // first, so that it outlives the adapter it guards.
  std::optional<AdapterNameHold> name_hold_;
  std::optional<AdapterHandle> adapter_;
  // The installed adapter's LUID, kept: an adapter that vanished reports none.
  platform::Luid luid_ = 0;
  std::optional<platform::RouteEntry> peer_route_;
  std::shared_ptr<OwnTableRule> own_table_;
  std::uint64_t own_table_user_ = 0;
  // The interface whose DNS settings were set, as named when they were.
  std::optional<platform::Guid> dns_guid_;
};

}  // namespace manager::wireguard
