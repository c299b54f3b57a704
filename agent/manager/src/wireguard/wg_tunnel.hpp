#pragma once
// The tunnel of one tenancy: the shared state behind `Tunnel`, its manager
// task (reconciles the adapter with the tenancy's wish on every wake and at
// least every sync period), its traffic task (the peer's counters once a
// second) and the bring-up with its health check.
//
// The adapter and the probes are handed in, so tests run the whole tunnel
// over the in-process driver, IP Helper and probes with a manual clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/component.hpp"
#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/route_watcher.hpp"
#include "manager/src/wireguard/route_monitor.hpp"
#include "manager/src/wireguard/tunnel.hpp"
#include "manager/src/wireguard/tunnel_routes.hpp"
#include "manager/src/wireguard/wg_adapter.hpp"

namespace manager::wireguard {

// The probes a tunnel proves itself with; a failure's message is the probe
// error's diagnostic text (what failed is the tunnel's verdict,
// `ConnProbeError`).
using ProbeAnswer = base::Result<void>;
class TunnelProbes {
 public:
  virtual ~TunnelProbes() = default;
  // ICMP echo of the private probe address through the tunnel.
  virtual base::async::Awaitable<ProbeAnswer> private_probe(IpAddress target) = 0;
  // An A look-up of `host` at `server`, port 53.
  virtual base::async::Awaitable<ProbeAnswer> dns_probe(std::string host, IpAddress server) = 0;
  // The configured public check, with the fall-backs when it fails;
  // `peer_id` none for the check outside the tunnel.
  virtual base::async::Awaitable<ProbeAnswer> public_probe(Uri target, std::optional<std::uint64_t> peer_id) = 0;
};

// Labels the adapter's network after a healthy bring-up; runs with the
// adapter's read lock held.
using NetworkLabeler = std::function<base::Result<void>(WgAdapter& adapter, const Config& config)>;

struct TunnelParts {
  std::shared_ptr<const RuntimeConfig> config = {};
  std::uint64_t index = 0;
  base::async::Executor executor = {};
  // Must outlive the tunnel's tasks.
  base::async::ClockRef clock;
  // The owner of the rule for the agent's own table (own_table.hpp), shared
  // by the agent's tunnels, of which the tunnel takes its configuration's
  // mark and table (none where the mark is 0). Needed only while the
  // tunnel is made.
  OwnTableRules& own_tables;
  std::unique_ptr<WgAdapter> adapter = {};
  std::shared_ptr<TunnelProbes> probes = {};
  // Empty: the network is not labelled.
  NetworkLabeler label_network = {};
  // Writes the adapter's and its networks' facts to the log, under the
  // adapter's read lock. Empty: only the machine's network state is logged.
  std::function<base::Result<void>(WgAdapter& adapter)> log_networks = {};
  // Empty: no route-change monitor (its wake and gateway reports are missing).
  platform::RouteWatcherFactory open_route_watcher = {};
  // Called once with a wake of the manager, which it runs whenever the
  // driver reports that an adapter ended by itself, until the watch it
  // returns is dropped. Empty: such an adapter is found by the traffic
  // task's next read.
  std::function<AdapterEndWatch(std::function<void()>)> watch_adapter_ends = {};
  // How the host exemptions find the agent's own hosts given by name (the
  // service, the telemetry endpoint, the public probe's host): the agent's
  // own look-up, on its own sockets, as every user of those names does (none
  // found: empty); and the system's name servers it asks (blocking, run on
  // the blocking pool). Empty: only hosts given as addresses are exempted.
  std::function<base::async::Awaitable<std::vector<IpAddress>>(std::string host)> resolve_host = {};
  std::function<std::vector<IpAddress>()> name_servers = {};
  // Told when the way the agent's own traffic leaves may have changed
  // (`HoldsParts::path_changed`).
  std::function<void()> path_changed = {};
};

// The host part of the public probe address; none when it has none.
std::optional<std::string> public_probe_host(const Uri& uri);

// The tunnel's handle: every `Tunnel` operation over the shared state. It
// owns no task; its owner, `WgTunnelOwner`, holds the tasks, which hold the
// handle.
class WgTunnel final : public Tunnel {
 public:
  struct State;
  explicit WgTunnel(std::shared_ptr<State> state);
  ~WgTunnel() override;

  std::uint64_t index() const override;
  base::async::broadcast::Receiver<WgEvent> subscribe_events() override;
  base::async::Awaitable<void> set_tunnel_intent(Intent intent) override;
  void wake_manager() override;
  void set_tunnel_enabled(bool enabled) override;
  base::async::Awaitable<void> set_interrupting_config(std::optional<Config> config) override;
  base::async::Awaitable<void> remove_non_interrupting_config() override;
  base::async::Awaitable<std::optional<Config>> current_config() override;
  base::async::Awaitable<void> ensure_disconnected() override;
  // A tunnel that holds its networks takes those of the new policies
  // before it releases those they no longer give.
  base::async::Awaitable<void> set_pbrs(data_model::RoutingPolicyCollection policies) override;
  void expect_routing_policies() override;
  base::async::Awaitable<data_model::RoutingPolicyCollection> routing_policies() override;
  base::async::Awaitable<std::optional<data_model::TrafficData>> adapter_traffic() override;
  std::optional<data_model::TrafficData> traffic_sample() const override;
  base::async::Awaitable<void> shutdown_tunnel() override;
  base::async::Awaitable<void> log_adapter_info() override;

  // One bring-up or health check (what the manager runs on each pass). An
  // installed adapter is checked first (it exists, is up, carries the
  // configuration and its address, and the networks it was given still
  // route through it, with no route of another interface inside them but
  // what must stay on the LAN; routes that are gone are installed again);
  // one that fails is removed (TunnelState(Uninstalled)) and built again in
  // the same pass. A bring-up checks the routes the same way before it
  // reports the tunnel healthy, and fails when they do not pass.
  //
  // From the first healthy bring-up until the tunnel is disconnected (its
  // configuration or policies replaced, or the tunnel stopped), its
  // networks are also held by refusing routes just under its own, put back
  // by every pass: while the adapter's routes are missing (a link flap, a
  // driver process that died, a rebuild, bring-ups that fail while the
  // manager tries again) their traffic is dropped, never sent by the LAN,
  // but for the agent's own hosts (`Holds::take_exemptions`) once a bring-up
  // failed (`holds.hpp`).
  base::async::Awaitable<base::Result<void, ConnProbeError>> ensure_connected();

  std::chrono::seconds sync_period() const;

  // The tasks' bodies: the manager (a pass on every wake and at least every
  // sync period) and the traffic task (the peer's counters once a second;
  // counters that cannot be read from an installed adapter wake the
  // manager, so that an adapter whose process died is rebuilt at once).
  static base::async::Awaitable<void> manager_run(std::shared_ptr<WgTunnel> tunnel);
  static base::async::Awaitable<void> traffic_run(std::shared_ptr<WgTunnel> tunnel);

 private:
  struct Traffic;
  base::async::Awaitable<Traffic> read_traffic();
  // Who takes the adapter away. A teardown is asked for from outside the
  // manager's pass (new routing policies, another configuration, a stop),
  // which a bring-up running meanwhile must not take for a failure of the
  // tunnel.
  enum class Removal : bool { ManagerPass, Teardown };
  base::async::Awaitable<void> remove_adapter(Removal removal = Removal::ManagerPass);
  // Removes the adapter for a rebuild (TunnelState(Uninstalled)): a tunnel
  // that holds its networks keeps them held as the stored configuration
  // and policies now give them, those taken before the others are
  // released; one that holds none, or has no configuration, releases them.
  base::async::Awaitable<void> remove_for_rebuild(Removal removal);
  base::async::Awaitable<base::Result<void>> install_allowed_routes(const Config& config,
                                                                    std::vector<IpNetwork> networks);
  // Whether the networks the adapter was given still route through it
  // (`platform::check_routes_through` with the tunnel's exemptions); when
  // they do not, they are installed again and looked up once more.
  base::async::Awaitable<base::Result<void>> routes_sound();
  // Whether an installed adapter's networks no longer route through it,
  // only looked up.
  base::async::Awaitable<bool> routes_taken();
  // The refusing routes follow the adapter's networks, which then carry
  // them again, so the host exemptions go. `networks`: those to hold in
  // place of the adapter's, with the exemptions kept.
  base::async::Awaitable<void> hold_blocks(std::optional<std::vector<IpNetwork>> networks = std::nullopt);
  base::async::Awaitable<void> manager_pass();
  // Whether the tunnel takes every IPv4 destination (but what its policies
  // send to the LAN), rather than zones.
  base::async::Awaitable<bool> full_tunnel();
  base::async::Awaitable<void> report_connect_error(ConnProbeError error);
  // Failed bring-ups: one that failed as the one before it (with no change
  // through `wake_manager`, nor a route change that may end the refusal,
  // in between) sets a back-off, which `retry_wait`
  // tells what is left of; none once it is over or a change came.
  void note_failure(const ConnProbeError& error);
  std::optional<base::async::Clock::Duration> retry_wait() const;
  // What is left of the wait for routing policies on their way, for a pass
  // that would bring the tunnel up; none once they came or the bound passed.
  base::async::Awaitable<std::optional<base::async::Clock::Duration>> policies_wait();
  // The networks a bring-up of the stored configuration would route with
  // `policies` (`TunnelRoutes::all`); none without a configuration.
  base::async::Awaitable<std::optional<std::vector<IpNetwork>>> networks_to_hold(
      std::vector<data_model::RoutingPolicy> policies);
  // The routes of `config` with `policies` (`tunnel_routes`, on the
  // blocking pool): what a bring-up installs and the holds refuse alike.
  base::async::Awaitable<TunnelRoutes> routes_of(std::vector<data_model::RoutingPolicy> policies, Config config);

  // One attempt of `ensure_connected`, whose phases follow in order. An
  // installed adapter that passes its check is only probed; one that fails
  // it is removed (false).
  base::async::Awaitable<base::Result<void, ConnProbeError>> connect_once(Config config);
  base::async::Awaitable<bool> adapter_sound(Config config);
  base::async::Awaitable<base::Result<void, ConnProbeError>> probe_installed(Config config);
  // Otherwise the tunnel is built: the adapter with the probes' routes,
  // the probes, the networks and DNS, then the public probe; the routes
  // are those of the policies stored when it begins.
  base::async::Awaitable<base::Result<void, ConnProbeError>> bring_up(Config config);
  // The probes it returns are already running.
  base::async::Awaitable<
      base::Result<std::vector<base::async::Task<std::optional<ConnProbeError>>>, ConnProbeError>>
  install_adapter(Config config, std::vector<IpNetwork> probe_routes, bool all_of_ipv4);
  base::async::Awaitable<base::Result<void, ConnProbeError>> install_routes_and_dns(Config config,
                                                                                    std::vector<IpNetwork> networks);
  base::async::Awaitable<base::Result<void, ConnProbeError>> confirm_healthy(Config config);

  std::shared_ptr<State> state_;
};

// The tunnel's owner (component shape): its manager and traffic tasks and
// the route-change monitor.
class WgTunnelOwner final : public TunnelOwner {
 public:
  WgTunnelOwner(std::shared_ptr<WgTunnel> tunnel, base::async::ComponentTasks tasks,
                std::optional<RouteMonitor> route_monitor, AdapterEndWatch end_watch = {});

  const std::shared_ptr<WgTunnel>& tunnel() const { return tunnel_; }

  // Ends the route-change monitor and the adapter-end watch by `deadline`,
  // aborts the manager and traffic tasks at their current wait (a pass half
  // done is not finished: what it installed goes below), then removes the
  // adapter with its host route to the endpoint, its DNS entries and the
  // refusing routes; the adapter's own routes go with it.
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

 private:
  std::shared_ptr<WgTunnel> tunnel_;
  base::async::ComponentTasks tasks_;
  std::optional<RouteMonitor> route_monitor_;
  AdapterEndWatch end_watch_;
  bool stopped_ = false;
};

// A tunnel with its manager and traffic tasks (and the route-change monitor,
// when a watcher factory is given) already running.
std::unique_ptr<WgTunnelOwner> tunnel_new(TunnelParts parts);

}  // namespace manager::wireguard
