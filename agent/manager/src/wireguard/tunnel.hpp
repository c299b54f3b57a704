#pragma once
// A tenancy's tunnel as the tenancy sees it: what it may ask of it and what
// the tunnel reports back.
//
// The tenancy never brings the adapter up or down itself. It writes its wish
// into the tunnel (intent, configuration, routing policies, enabled flag) and
// wakes the tunnel's manager, which reconciles the adapter on its next pass.
// The tunnel answers only through `WgEvent`s on its broadcast of 16, which a
// forwarding task turns into TunnelEvent commands of the tenancy.
//
//   auto owner = factory(TunnelContext{config, telemetry, index, executor});
//   std::shared_ptr<Tunnel> tunnel = (*owner)->handle();
//   auto events = tunnel->subscribe_events();
//   co_await tunnel->set_tunnel_intent(Intent::Connected);
//   ...
//   co_await (*owner)->stop(deadline);
//
// Component shape: `TunnelOwner` is the owner (the tenancy keeps it);
// `Tunnel`, shared, is the handle, which owns no task.
//
// Every operation is safe from any task; the asynchronous ones wait for the
// tunnel's own locks and none reports an error to the tenancy. Lock order
// inside a tunnel: configuration before adapter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/component.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/data_model/traffic_data.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::wireguard {

// What a tenancy wants of its tunnel.
enum class Intent { Connected, Disconnected };
BOOST_DESCRIBE_ENUM(Intent, Connected, Disconnected)

enum class AdapterState { Installed, Uninstalled };
BOOST_DESCRIBE_ENUM(AdapterState, Installed, Uninstalled)

// Why a bring-up failed.
namespace conn_probe_error {
// The tunnel holds no configuration.
struct MissingConf {
  friend bool operator==(const MissingConf&, const MissingConf&) = default;
};
BOOST_DESCRIBE_STRUCT(MissingConf, (), ())
// An adapter operation failed; the adapter error's full diagnostic text.
struct OsError {
  std::string value;
  static constexpr bool kDiagnosticTuple = true;
  friend bool operator==(const OsError&, const OsError&) = default;
};
BOOST_DESCRIBE_STRUCT(OsError, (), (value))
struct PrivateProbe {
  friend bool operator==(const PrivateProbe&, const PrivateProbe&) = default;
};
BOOST_DESCRIBE_STRUCT(PrivateProbe, (), ())
struct PublicProbe {
  friend bool operator==(const PublicProbe&, const PublicProbe&) = default;
};
BOOST_DESCRIBE_STRUCT(PublicProbe, (), ())
struct DnsProbe {
  friend bool operator==(const DnsProbe&, const DnsProbe&) = default;
};
BOOST_DESCRIBE_STRUCT(DnsProbe, (), ())
}  // namespace conn_probe_error
using ConnProbeError = std::variant<conn_probe_error::MissingConf, conn_probe_error::OsError,
                                    conn_probe_error::PrivateProbe, conn_probe_error::PublicProbe,
                                    conn_probe_error::DnsProbe>;

// What a tunnel reports, in this order.
namespace wg_event {
// The installed peer's counters; `peer` is the id of the stored configuration.
struct TrafficData {
  data_model::TrafficData data;
  std::uint64_t peer = 0;
  friend bool operator==(const TrafficData&, const TrafficData&) = default;
};
BOOST_DESCRIBE_STRUCT(TrafficData, (), (data, peer))
struct TunnelState {
  AdapterState value = AdapterState::Uninstalled;
  static constexpr bool kDiagnosticTuple = true;
  friend bool operator==(const TunnelState&, const TunnelState&) = default;
};
BOOST_DESCRIBE_STRUCT(TunnelState, (), (value))
// The machine's default gateway; none when it was removed.
struct DefaultGateway {
  std::optional<data_model::IpAddress> value;
  static constexpr bool kDiagnosticTuple = true;
  friend bool operator==(const DefaultGateway&, const DefaultGateway&) = default;
};
BOOST_DESCRIBE_STRUCT(DefaultGateway, (), (value))
// A connect failed because no configuration is stored.
struct ConfigNeeded {
  friend bool operator==(const ConfigNeeded&, const ConfigNeeded&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigNeeded, (), ())
// A configuration is stored but the tunnel does not work with it.
struct BrokenConfig {
  ConnProbeError error;
  std::uint64_t config_hash = 0;
  friend bool operator==(const BrokenConfig&, const BrokenConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(BrokenConfig, (), (error, config_hash))
// A connect failed and the probe outside the tunnel failed too.
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
BOOST_DESCRIBE_STRUCT(Offline, (), ())
}  // namespace wg_event
using WgEvent = std::variant<wg_event::TrafficData, wg_event::TunnelState, wg_event::DefaultGateway,
                             wg_event::ConfigNeeded, wg_event::BrokenConfig, wg_event::Offline>;

// The tunnel's broadcast keeps this many events for a receiver that lags.
inline constexpr std::size_t kWgEventCapacity = 16;

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // The tenancy's number in the collection (0 for the first); logged as
  // `index` by the tunnel's own lines.
  virtual std::uint64_t index() const = 0;

  // A new receiver that sees the events sent from now on.
  virtual base::async::broadcast::Receiver<WgEvent> subscribe_events() = 0;

  // Stores the intent; wakes the manager only when it changed.
  virtual base::async::Awaitable<void> set_tunnel_intent(Intent intent) = 0;
  // Offers one wake-up without waiting; a full wake queue (capacity 1)
  // already holds one, so the offer is dropped.
  virtual void wake_manager() = 0;
  // Stores the flag and wakes the manager, changed or not.
  virtual void set_tunnel_enabled(bool enabled) = 0;

  // Replaces the configuration and wakes the manager; a configuration that
  // differs from the stored one, or none in place of one, first tears the
  // adapter down and releases its networks. DEBUG
  // "interrupting config set to " / "interrupting config removed".
  virtual base::async::Awaitable<void> set_interrupting_config(std::optional<Config> config) = 0;
  // Forgets the configuration without waking the manager or touching the
  // adapter. DEBUG "non interrupting config removed".
  virtual base::async::Awaitable<void> remove_non_interrupting_config() = 0;
  // A copy of the stored configuration.
  virtual base::async::Awaitable<std::optional<Config>> current_config() = 0;

  // Removes the adapter when there is one and sends TunnelState(Uninstalled),
  // always.
  virtual base::async::Awaitable<void> ensure_disconnected() = 0;

  // A different list is stored (INFO "PBRs updated "), then the adapter is
  // torn down and the manager woken; an equal list changes nothing.
  virtual base::async::Awaitable<void> set_pbrs(data_model::RoutingPolicyCollection policies) = 0;
  // Routing policies are on their way (a fetch started): a bring-up waits
  // for them, within a bound, rather than being built without them and
  // again when they come. The next `set_pbrs` ends the wait.
  virtual void expect_routing_policies() {}
  // A copy of the stored routing policies.
  virtual base::async::Awaitable<data_model::RoutingPolicyCollection> routing_policies() = 0;

  // The installed peer's counters; none without adapter, peer or readable
  // adapter configuration.
  virtual base::async::Awaitable<std::optional<data_model::TrafficData>> adapter_traffic() = 0;
  // The counters as last read (the traffic task reads them every period
  // while the tunnel is wanted); none without a reading. Never waits, so a
  // tray's State never waits on the driver.
  virtual std::optional<data_model::TrafficData> traffic_sample() const = 0;

  // The platform's shutdown hook, under the adapter's write lock.
  virtual base::async::Awaitable<void> shutdown_tunnel() = 0;
  // Writes the adapter's and its network's facts to the log; a failure is
  // logged at WARN "Error logging adapter info " and not returned.
  virtual base::async::Awaitable<void> log_adapter_info() = 0;
};

// The owner of a tunnel: its manager, traffic and route-change tasks.
// Destroying it aborts them and undoes nothing; `stop` it.
class TunnelOwner {
 public:
  explicit TunnelOwner(std::shared_ptr<Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  virtual ~TunnelOwner() = default;
  TunnelOwner(const TunnelOwner&) = delete;
  TunnelOwner& operator=(const TunnelOwner&) = delete;

  const std::shared_ptr<Tunnel>& handle() const { return tunnel_; }

  // Ends the tunnel's tasks (what still runs at `deadline` is aborted) and
  // removes what it put into the system: the adapter, its routes (the host
  // route to the endpoint too) and its DNS entries. A second stop returns
  // at once.
  virtual base::async::Awaitable<void> stop(base::async::Deadline deadline) = 0;

 private:
  std::shared_ptr<Tunnel> tunnel_;
};

// What a new tunnel is built from.
struct TunnelContext {
  std::shared_ptr<const RuntimeConfig> config;
  clients::telemetry::TelemetryHandle telemetry;
  // The number of tenancies the collection held before this one.
  std::uint64_t index = 0;
  base::async::Executor executor;
  // Told whenever the tunnel changed the way the machine's traffic goes
  // (its routes installed or removed, the exemptions of the agent's own
  // hosts withdrawn): a connection made before may be bound to a path that
  // is gone. Called from any thread; must not wait. Empty: nobody is told.
  std::function<void()> path_changed = {};
};

// Builds a tunnel with its tasks already running. A part that cannot be
// built fails the whole tunnel (never a half-built one).
using TunnelFactory = std::function<base::Result<std::unique_ptr<TunnelOwner>>(TunnelContext context)>;

}  // namespace manager::wireguard
