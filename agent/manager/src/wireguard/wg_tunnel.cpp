#include "manager/src/wireguard/wg_tunnel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/async/blocking_for.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/repeats.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/routing_policies/routing_policies.hpp"
#include "manager/src/wireguard/bring_up_waits.hpp"
#include "manager/src/wireguard/holds.hpp"
#include "manager/src/wireguard/traffic_sample.hpp"
#include "manager/src/wireguard/tunnel_routes.hpp"
#include "manager/src/wireguard/tunnel_settings.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::wireguard";

using base::log::field;
using ProbeResult = std::optional<ConnProbeError>;

ConnProbeError os_error(const base::Error& error) { return conn_probe_error::OsError{error.diagnostic()}; }

// Whether `routes` lead through the adapter ("no adapter" when it has no
// interface).
base::Result<void> routes_through(WgAdapter& adapter, const std::vector<IpNetwork>& routes,
                                  const platform::ToleratedRoutes& tolerated) {
  const auto luid = adapter.luid();
  if (!luid) return base::fail("no adapter");
  return platform::check_routes_through(adapter.ip(), *luid, routes, tolerated);
}

// What may stand inside the tunnel's networks by another interface: the
// host route to the endpoint and to the gateway it goes through, and where
// the networks come from the routing policies, the LAN's own on-link
// routes, which the check leaves only in a family the networks take whole.
platform::ToleratedRoutes tolerated_of(const WgAdapter& adapter, const Config& config, bool from_policies) {
  platform::ToleratedRoutes tolerated{.hosts = {config.endpoint.address}, .connected_subnets = from_policies};
  if (const auto& peer_route = adapter.peer_route(); peer_route && peer_route->gateway) {
    tolerated.hosts.push_back(*peer_route->gateway);
  }
  return tolerated;
}

// The hosts the agent's own traffic goes to while the networks are held:
// the peer's endpoint, the service, the telemetry endpoint and, with
// `online_check`, the public probe's host (the check through the tunnel
// must never find it by the LAN).
OwnHosts own_hosts(const RuntimeConfig& settings, const Config& config, bool online_check) {
  OwnHosts own{.endpoint = config.endpoint.address, .hosts = {}};
  for (auto host : {host_of(settings.api), host_of(settings.telemetry_endpoint),
                    online_check ? public_probe_host(config.public_probe) : std::nullopt}) {
    if (host) own.hosts.push_back(std::move(*host));
  }
  return own;
}

bool contains(const std::vector<IpNetwork>& networks, const IpNetwork& network) {
  return std::find(networks.begin(), networks.end(), network) != networks.end();
}

// The same policies, whatever their order: the routes they give do not
// depend on it, so a reordered list must not take the tunnel down.
bool same_policies(const std::vector<data_model::RoutingPolicy>& a, const std::vector<data_model::RoutingPolicy>& b) {
  return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<std::string> public_probe_host(const Uri& uri) { return host_of(uri.authority); }

struct WgTunnel::State {
  std::shared_ptr<const RuntimeConfig> runtime_config;
  std::chrono::seconds sync_period{30};
  std::uint64_t index = 0;
  base::async::Executor executor;
  base::async::ClockRef clock;
  // The routing policies' line, which every sign-in writes.
  base::log::LineRepeats repeats;
  base::async::mpsc::Sender<Wake> wake_tx;
  std::optional<base::async::mpsc::Receiver<Wake>> wake_rx;
  base::async::broadcast::Sender<WgEvent> events;
  std::shared_ptr<TunnelProbes> probes;
  NetworkLabeler label_network;
  std::function<base::Result<void>(WgAdapter&)> log_networks;
  std::atomic<bool> enabled{true};

  base::async::RwLock<Intent> intent{Intent::Disconnected};
  base::async::RwLock<data_model::RoutingPolicyCollection> routing_policies;
  base::async::RwLock<std::optional<Config>> config;
  base::async::RwLock<std::unique_ptr<WgAdapter>> adapter;
  // Kept with `adapter` held (read to keep, write to forget), so a removed
  // adapter's counters are never kept.
  TrafficSample traffic;
  // The on-link routes the installed adapter was given (the probes' host
  // routes, then its networks), which every health check looks up.
  std::mutex routes_mutex;
  std::vector<IpNetwork> routes;
  // The routes of other interfaces that may lie inside those networks,
  // set with them.
  platform::ToleratedRoutes tolerated;
  // Whether the installed adapter finished its bring-up (its networks,
  // their refusing routes, DNS, the route check and the public probe);
  // with `routes`, and of that one adapter: cleared when it is removed or
  // another is installed, and never set by a bring-up whose adapter was
  // torn down meanwhile. One that did not finish holds only the probes'
  // routes, so a look at it would pass without its networks.
  bool bring_up_finished = false;
  // The interfaces of the last adapters installed, the current one last:
  // the route monitor tells the tunnel's own doing by them.
  std::vector<platform::Luid> adapter_luids;
  // How long the last route check took: the route monitor spaces the passes
  // another program's changes of its tables ask for by it.
  std::atomic<base::async::Clock::Duration> check_cost{};
  // The refusing routes and the exemptions; they change with `adapter` held
  // for writing.
  std::optional<Holds> holds;
  // Counts the changes made through `wake_manager` (the user's intent and
  // switch, a configuration, policies, the tenancy's reconnect) and the
  // route changes that may end a refusal: a pass for one of them never
  // waits out a back-off.
  std::atomic<std::uint64_t> changes{0};
  // The back-off of bring-ups that fail the same way, counted against
  // `changes`; the manager task's own.
  RetryBackoff backoff;
  // The teardowns from outside the manager's pass, counted with `adapter`
  // held for writing.
  std::atomic<std::uint64_t> teardowns{0};
  // The wait for the routing policies on their way.
  std::mutex policies_mutex;
  PoliciesDue policies_due;

  State(base::async::Clock& c, base::async::mpsc::Sender<Wake> tx, base::async::broadcast::Sender<WgEvent> ev)
      : clock(c), wake_tx(std::move(tx)), events(std::move(ev)) {}

  void send(WgEvent event) { (void)events.send(std::move(event)); }

  std::vector<IpNetwork> adapter_routes() {
    const std::lock_guard lock(routes_mutex);
    return routes;
  }

  platform::ToleratedRoutes tolerated_routes() {
    const std::lock_guard lock(routes_mutex);
    return tolerated;
  }

  // Whether `networks` lead through the adapter, keeping how long the look
  // took. Blocking.
  base::Result<void> check_routes(WgAdapter& installed, const std::vector<IpNetwork>& networks,
                                  const platform::ToleratedRoutes& standing) {
    const auto start = clock->now();
    auto checked = routes_through(installed, networks, standing);
    check_cost.store(clock->now() - start);
    return checked;
  }

  bool adapter_bring_up_finished() {
    const std::lock_guard lock(routes_mutex);
    return bring_up_finished;
  }

  TunnelView tunnel_view() {
    const std::lock_guard lock(routes_mutex);
    return TunnelView{.adapters = adapter_luids,
                      .networks = routes,
                      .held = bring_up_finished ? std::vector<IpNetwork>{} : holds->held(),
                      .check_cost = check_cost.load()};
  }

  std::vector<platform::Luid> tunnel_luids() {
    const std::lock_guard lock(routes_mutex);
    return adapter_luids;
  }
};

WgTunnel::WgTunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}

WgTunnel::~WgTunnel() = default;

std::uint64_t WgTunnel::index() const { return state_->index; }
std::chrono::seconds WgTunnel::sync_period() const { return state_->sync_period; }

base::async::broadcast::Receiver<WgEvent> WgTunnel::subscribe_events() { return state_->events.subscribe(); }

void WgTunnel::wake_manager() {
  state_->changes.fetch_add(1);
  (void)state_->wake_tx.try_send(Wake{});
}

void WgTunnel::set_tunnel_enabled(bool enabled) {
  state_->enabled.store(enabled);
  wake_manager();
}

base::async::Awaitable<void> WgTunnel::set_tunnel_intent(Intent intent) {
  auto guard = co_await state_->intent.write();
  if (*guard == intent) co_return;
  *guard = intent;
  wake_manager();
}

base::async::Awaitable<void> WgTunnel::set_interrupting_config(std::optional<Config> config) {
  if (config) {
    MG_DEBUG("interrupting config set to {}", fmt_tunnel_config(*config), field("index", state_->index));
  } else {
    MG_DEBUG("interrupting config removed", field("index", state_->index));
  }
  auto guard = co_await state_->config.write();
  auto& stored = *guard;
  if (!stored && !config) co_return;
  if (stored && config && *stored == *config) co_return;
  if (stored && config) {
    MG_DEBUG("Removing old adapter for new config");
    co_await ensure_disconnected();
  } else if (stored) {
    // A bring-up under way must not finish the configuration taken away,
    // and its networks go to the LAN as for a new one.
    MG_DEBUG("Removing old adapter, its config is gone");
    co_await ensure_disconnected();
  }
  stored = std::move(config);
  wake_manager();
}

base::async::Awaitable<void> WgTunnel::remove_non_interrupting_config() {
  MG_DEBUG("non interrupting config removed", field("index", state_->index));
  auto guard = co_await state_->config.write();
  guard->reset();
}

base::async::Awaitable<std::optional<Config>> WgTunnel::current_config() {
  auto guard = co_await state_->config.read();
  co_return *guard;
}

base::async::Awaitable<void> WgTunnel::ensure_disconnected() {
  MG_TRACE("Ensure disconnected", field("index", state_->index));
  co_await remove_adapter(Removal::Teardown);
  MG_TRACE("sending tunnel event uninstalled", field("index", state_->index));
  // The trays hear it before the networks go to the LAN, never after.
  state_->send(wg_event::TunnelState{AdapterState::Uninstalled});
  co_await state_->holds->release();
}

void WgTunnel::expect_routing_policies() {
  auto& s = *state_;
  const std::lock_guard lock(s.policies_mutex);
  s.policies_due.expect(s.clock->now());
}

base::async::Awaitable<std::optional<base::async::Clock::Duration>> WgTunnel::policies_wait() {
  auto& s = *state_;
  {
    const std::lock_guard lock(s.policies_mutex);
    if (s.policies_due.expire(s.clock->now())) {
      MG_DEBUG("The routing policies did not come in time, bringing the tunnel up without them",
               field("index", s.index));
      co_return std::nullopt;
    }
    if (!s.policies_due.left(s.clock->now())) co_return std::nullopt;
  }
  // Only a bring-up waits: a tunnel that is up is checked, and one that is
  // not wanted is taken down, at once; without a configuration the pass
  // asks for one.
  if (!s.enabled.load() || s.adapter_bring_up_finished()) co_return std::nullopt;
  {
    auto guard = co_await s.intent.read();
    if (*guard != Intent::Connected) co_return std::nullopt;
  }
  {
    auto guard = co_await s.config.read();
    if (!*guard) co_return std::nullopt;
  }
  const std::lock_guard lock(s.policies_mutex);
  co_return s.policies_due.left(s.clock->now());
}

base::async::Awaitable<void> WgTunnel::set_pbrs(data_model::RoutingPolicyCollection policies) {
  auto& s = *state_;
  bool awaited = false;
  {
    const std::lock_guard lock(s.policies_mutex);
    awaited = s.policies_due.arrived();
  }
  {
    auto guard = co_await s.routing_policies.write();
    if (same_policies(guard->policies, policies.policies)) {
      // A bring-up that waits for them goes now (nothing changed: not a
      // change, and without a configuration there is nothing to bring up).
      if (awaited && co_await current_config()) (void)s.wake_tx.try_send(Wake{});
      co_return;
    }
    if (const auto turn = s.repeats.take("pbrs_updated", s.clock->now())) {
      MG_INFO("PBRs updated {}{}", base::codec::diagnostic(policies), turn.suffix());
    }
    *guard = std::move(policies);
  }
  MG_DEBUG("policies released");
  co_await remove_for_rebuild(Removal::Teardown);
  wake_manager();
}

base::async::Awaitable<void> WgTunnel::remove_for_rebuild(Removal removal) {
  auto& s = *state_;
  // Only a tunnel the user still wants takes new holds: one that is not
  // wanted had its networks released, or has them at its next pass.
  bool holding = s.enabled.load() && !s.holds->held().empty();
  if (holding) {
    auto guard = co_await s.intent.read();
    holding = *guard == Intent::Connected;
  }
  std::optional<std::vector<IpNetwork>> networks;
  if (holding) {
    auto guard = co_await s.routing_policies.read();
    networks = co_await networks_to_hold(guard->policies);
  }
  co_await remove_adapter(removal);
  MG_TRACE("sending tunnel event uninstalled", field("index", s.index));
  // The trays hear it before any network goes to the LAN, never after.
  s.send(wg_event::TunnelState{AdapterState::Uninstalled});
  if (networks) {
    co_await hold_blocks(std::move(networks));
  } else {
    co_await s.holds->release();
  }
}

base::async::Awaitable<std::optional<std::vector<IpNetwork>>> WgTunnel::networks_to_hold(
    std::vector<data_model::RoutingPolicy> policies) {
  const std::optional<Config> config = co_await current_config();
  if (!config) co_return std::nullopt;
  // As a bring-up routes them.
  co_return (co_await routes_of(std::move(policies), *config)).all();
}

base::async::Awaitable<data_model::RoutingPolicyCollection> WgTunnel::routing_policies() {
  auto guard = co_await state_->routing_policies.read();
  co_return *guard;
}

struct WgTunnel::Traffic {
  bool installed = false;
  std::optional<data_model::TrafficData> data;
};

base::async::Awaitable<WgTunnel::Traffic> WgTunnel::read_traffic() {
  auto guard = co_await state_->adapter.read();
  const WgAdapter& adapter = **guard;
  // A configuration-socket exchange with the driver.
  Traffic traffic = co_await base::async::spawn_blocking([&adapter] {
    Traffic read{.installed = adapter.installed(), .data = std::nullopt};
    const auto counters = adapter.adapter_traffic();
    // The adapter answers (sent, received): named, never positional.
    if (counters) read.data = data_model::TrafficData{.tx = counters->first, .rx = counters->second};
    return read;
  });
  state_->traffic.keep(traffic.data, state_->clock->now());
  co_return traffic;
}

base::async::Awaitable<std::optional<data_model::TrafficData>> WgTunnel::adapter_traffic() {
  // The traffic task reads the counters every period.
  if (auto sample = state_->traffic.fresh(state_->clock->now())) co_return sample;
  auto traffic = co_await read_traffic();
  co_return traffic.data;
}

std::optional<data_model::TrafficData> WgTunnel::traffic_sample() const { return state_->traffic.last(); }

base::async::Awaitable<void> WgTunnel::remove_adapter(Removal removal) {
  auto guard = co_await state_->adapter.write();
  if (removal == Removal::Teardown) ++state_->teardowns;
  WgAdapter& adapter = **guard;
  bool routed = false;
  {
    // Before the adapter goes, so that the route monitor takes the routes
    // going with it for the tunnel's own doing.
    const std::lock_guard lock(state_->routes_mutex);
    routed = !state_->routes.empty();
    state_->routes.clear();
    state_->tolerated = {};
    state_->bring_up_finished = false;
  }
  // Closing the adapter waits for the driver (up to seconds).
  co_await base::async::spawn_blocking([&adapter] { adapter.remove_adapter(); });
  if (routed) state_->holds->path_changed();
  state_->traffic.forget();
}

base::async::Awaitable<base::Result<void>> WgTunnel::routes_sound() {
  auto& s = *state_;
  const std::vector<IpNetwork> routes = s.adapter_routes();
  const platform::ToleratedRoutes tolerated = s.tolerated_routes();
  auto guard = co_await s.adapter.read();
  WgAdapter& adapter = **guard;
  const Holds& holds = *s.holds;
  co_return co_await base::async::spawn_blocking(
      [&s, &adapter, &routes, &tolerated, &holds, index = s.index]() -> base::Result<void> {
        auto checked = s.check_routes(adapter, routes, tolerated);
        if (checked || !adapter.luid()) return checked;
        MG_WARN("Tunnel routes failed their check, installing them again: {}", checked.error().diagnostic(),
                field("index", index));
        for (const auto& network : routes) {
          if (auto added = adapter.add_adapter_route(network); !added) return added;
        }
        holds.path_changed();
        return s.check_routes(adapter, routes, tolerated);
      });
}

base::async::Awaitable<bool> WgTunnel::routes_taken() {
  auto& s = *state_;
  const std::vector<IpNetwork> routes = s.adapter_routes();
  const platform::ToleratedRoutes tolerated = s.tolerated_routes();
  auto guard = co_await s.adapter.read();
  WgAdapter& adapter = **guard;
  co_return co_await base::async::spawn_blocking(
      [&s, &adapter, &routes, &tolerated] { return adapter.luid() && !s.check_routes(adapter, routes, tolerated); });
}

base::async::Awaitable<void> WgTunnel::hold_blocks(std::optional<std::vector<IpNetwork>> networks) {
  auto& s = *state_;
  // Held in place of the adapter's routes, the networks are not carried yet:
  // the agent's own hosts keep their way past the holds.
  const bool carried = !networks;
  std::vector<IpNetwork> wanted = networks ? std::move(*networks) : s.adapter_routes();
  co_await s.holds->hold(std::move(wanted), carried);
}

base::async::Awaitable<void> WgTunnel::shutdown_tunnel() {
  auto guard = co_await state_->adapter.write();
  (void)guard;
}

base::async::Awaitable<void> WgTunnel::log_adapter_info() {
  auto guard = co_await state_->adapter.read();
  WgAdapter& adapter = **guard;
  if (auto logged = adapter.log_adapter_info(); !logged) {
    MG_WARN("Error logging adapter info {}", logged.error().message());
  }
  const auto& log_networks = state_->log_networks;
  auto logged = co_await base::async::spawn_blocking([&adapter, &log_networks] {
    return log_networks ? log_networks(adapter) : platform::log_network_state(adapter.ip());
  });
  if (!logged) MG_WARN("Error logging adapter info {}", logged.error().diagnostic());
}

namespace {

base::async::Awaitable<ProbeResult> private_probe_task(std::shared_ptr<TunnelProbes> probes, IpAddress target) {
  if (co_await probes->private_probe(target)) co_return std::nullopt;
  co_return conn_probe_error::PrivateProbe{};
}

base::async::Awaitable<ProbeResult> dns_probe_task(std::shared_ptr<TunnelProbes> probes, std::string host,
                                                   IpAddress server) {
  if (co_await probes->dns_probe(std::move(host), server)) co_return std::nullopt;
  co_return conn_probe_error::DnsProbe{};
}

using Connected = base::Result<void, ConnProbeError>;

bool probe_failure(const ConnProbeError& error) {
  return std::holds_alternative<conn_probe_error::PrivateProbe>(error) ||
         std::holds_alternative<conn_probe_error::PublicProbe>(error) ||
         std::holds_alternative<conn_probe_error::DnsProbe>(error);
}

Connected failed(ConnProbeError error) { return Connected(base::unexpected(std::move(error))); }

// Waits for the probes in the order they were started; the first that
// failed decides.
base::async::Awaitable<Connected> join_probes(std::vector<base::async::Task<ProbeResult>> probes) {
  for (auto& task : probes) {
    auto result = co_await task.join();
    // A task that ended without a result does not decide the bring-up.
    if (result && *result) co_return failed(std::move(**result));
  }
  co_return Connected{};
}

}  // namespace

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::ensure_connected() {
  MG_TRACE("ensure connected");
  std::optional<Config> config = co_await current_config();
  if (!config) co_return failed(conn_probe_error::MissingConf{});
  auto connected = co_await connect_once(*config);
  if (connected || !probe_failure(connected.error()) || !co_await routes_taken()) co_return connected;
  // The probe was lost with the routes (a link flap or a deleted route
  // under it), which says nothing of the tunnel: giving its networks to the
  // LAN for that would send the zones' traffic there. The routes are put
  // back and the tunnel asked once more.
  MG_DEBUG("The tunnel's routes went during its probe, checking again", field("index", state_->index));
  co_return co_await connect_once(std::move(*config));
}

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::connect_once(Config config) {
  if (co_await adapter_sound(config)) co_return co_await probe_installed(std::move(config));
  co_return co_await bring_up(std::move(config));
}

base::async::Awaitable<bool> WgTunnel::adapter_sound(Config config) {
  auto& s = *state_;
  // Before anything else: an adapter whose driver process died (its routes
  // and interface gone with it) or that lost its configuration must not
  // pass for a healthy tunnel on a public probe that now goes around it.
  bool installed = false;
  base::Result<void> checked;
  {
    auto guard = co_await s.adapter.read();
    const WgAdapter& adapter = **guard;
    installed = adapter.installed();
    if (installed && !s.adapter_bring_up_finished()) {
      // A bring-up cut short (its probe lost with the routes): only a
      // whole one gives the adapter its networks.
      checked = base::fail("its bring-up did not finish");
    } else if (installed) {
      checked = co_await base::async::spawn_blocking([&] { return adapter.check_adapter(config); });
    }
  }
  // Its routes too: a link flap or a deleted route leaves the adapter up
  // with its keys while the traffic goes elsewhere. The refusing routes
  // first, so that they stand for the next flap even when another program
  // deleted one.
  if (installed && checked) {
    co_await hold_blocks();
    checked = co_await routes_sound();
  }
  if (installed && !checked) {
    MG_WARN("Tunnel adapter failed its check, rebuilding: {}", checked.error().diagnostic(), field("index", s.index));
    co_await remove_adapter();
    s.send(wg_event::TunnelState{AdapterState::Uninstalled});
    installed = false;
  }
  co_return installed;
}

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::probe_installed(Config config) {
  auto& s = *state_;
  MG_TRACE("We are already connected, performing public probe");
  if (s.runtime_config->ignore_probes) {
    MG_DEBUG("skipping public probe");
    co_return Connected{};
  }
  MG_DEBUG("Performing public probe");
  const auto probed = co_await s.probes->public_probe(config.public_probe, config.id);
  if (probed) co_return Connected{};
  MG_WARN("public probe {}", probed.error().message());
  co_return failed(conn_probe_error::PublicProbe{});
}

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::bring_up(Config config) {
  const auto& settings = *state_->runtime_config;
  if (settings.mtu) {
    MG_INFO("Using MTU override: {}", *settings.mtu);
    config.mtu = *settings.mtu;
  }
  // A teardown from outside removes the adapter this bring-up makes: what
  // is finished after it is not that adapter's.
  const std::uint64_t teardowns = state_->teardowns.load();
  TunnelRoutes routes;
  {
    auto guard = co_await state_->routing_policies.read();
    routes = co_await routes_of(guard->policies, config);
  }
  auto probes = co_await install_adapter(config, std::move(routes.probes), routes.all_of_ipv4);
  if (!probes) co_return failed(std::move(probes.error()));
  if (auto probed = co_await join_probes(std::move(*probes)); !probed) co_return probed;
  if (auto routed = co_await install_routes_and_dns(config, std::move(routes.networks)); !routed) co_return routed;
  // As a health pass would find them: a route of another interface that
  // captures a network the tunnel was just given does not go away by
  // building it again.
  if (auto sound = co_await routes_sound(); !sound) co_return failed(os_error(sound.error()));
  auto healthy = co_await confirm_healthy(std::move(config));
  if (healthy) {
    // Compared under the lock a teardown clears the mark with, after it has
    // counted itself: the mark is never left on a removed adapter.
    const std::lock_guard lock(state_->routes_mutex);
    if (state_->teardowns.load() == teardowns) state_->bring_up_finished = true;
  }
  co_return healthy;
}

base::async::Awaitable<base::Result<std::vector<base::async::Task<std::optional<ConnProbeError>>>, ConnProbeError>>
WgTunnel::install_adapter(Config config, std::vector<IpNetwork> probe_routes, bool all_of_ipv4) {
  auto& s = *state_;
  const auto& settings = *s.runtime_config;
  std::vector<base::async::Task<ProbeResult>> probes;
  auto guard = co_await s.adapter.write();
  auto& adapter = **guard;
  MG_TRACE("Installing peer");
  // Creating the adapter waits for the driver (up to seconds): the
  // blocking pool's work, with the routes the probes need (the private
  // probe's, then the name server's).
  std::vector<IpNetwork> added;
  auto up = co_await base::async::spawn_blocking([&]() -> base::Result<void> {
    if (auto installed_now = adapter.install_adapter(config); !installed_now) return installed_now;
    if (probe_routes.empty()) MG_DEBUG("Skipping private probe");
    for (const auto& route : probe_routes) {
      if (added.empty()) {
        MG_DEBUG("Installing route to private probe");
      } else {
        MG_DEBUG("Installing route to DNS server");
      }
      if (auto r = adapter.add_adapter_route(route); !r) return r;
      added.push_back(route);
    }
    return {};
  });
  if (!added.empty()) s.holds->path_changed();
  {
    const std::lock_guard lock(s.routes_mutex);
    s.routes = std::move(added);
    s.bring_up_finished = false;
    s.tolerated = tolerated_of(adapter, config, !settings.allowed_ips_override);
    s.tolerated.all_of_ipv4 = all_of_ipv4;
    if (const auto luid = adapter.luid();
        luid && std::find(s.adapter_luids.begin(), s.adapter_luids.end(), *luid) == s.adapter_luids.end()) {
      constexpr std::size_t kAdaptersKept = 8;
      if (s.adapter_luids.size() == kAdaptersKept) s.adapter_luids.erase(s.adapter_luids.begin());
      s.adapter_luids.push_back(*luid);
    }
  }
  if (!up) co_return base::unexpected(os_error(up.error()));
  if (!settings.ignore_probes) {
    probes.push_back(
        base::async::spawn(s.executor, "private probe", private_probe_task(s.probes, IpAddress(config.private_probe))));
    if (!settings.no_dns && !config.name_servers.empty()) {
      if (auto host = public_probe_host(config.public_probe)) {
        probes.push_back(base::async::spawn(s.executor, "dns probe",
                                            dns_probe_task(s.probes, *host, config.name_servers.front())));
      }
    }
  }
  co_return std::move(probes);
}

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::install_routes_and_dns(
    Config config, std::vector<IpNetwork> networks) {
  auto& s = *state_;
  MG_DEBUG("Installing default routes");
  if (auto routes = co_await install_allowed_routes(config, std::move(networks)); !routes) {
    co_return failed(os_error(routes.error()));
  }
  co_await hold_blocks();
  if (!s.runtime_config->no_dns) {
    MG_DEBUG("Installing DNS");
    auto guard = co_await s.adapter.write();
    WgAdapter& adapter = **guard;
    auto dns = co_await base::async::spawn_blocking([&adapter, &config] { return adapter.set_adapter_dns(config); });
    if (!dns) MG_WARN("Unable to install DNS: {}", dns.error().message());
  }
  co_return Connected{};
}

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::confirm_healthy(Config config) {
  auto& s = *state_;
  if (s.runtime_config->ignore_probes) {
    MG_DEBUG("Skipping public probe");
  } else if (!co_await s.probes->public_probe(config.public_probe, config.id)) {
    co_return failed(conn_probe_error::PublicProbe{});
  }
  MG_INFO("Tunnel is healthy {}", config.iface_ip.to_string(), field("index", s.index));
  if (s.label_network) {
    auto guard = co_await s.adapter.read();
    WgAdapter& adapter = **guard;
    const NetworkLabeler& label = s.label_network;
    auto labelled = co_await base::async::spawn_blocking([&] { return label(adapter, config); });
    if (!labelled) {
      MG_WARN("Error handling post_connection {}", labelled.error().diagnostic());
    }
  }
  co_return Connected{};
}

namespace {

// Adds `routes` to the adapter in order, on the blocking pool; the first
// failure ends it.
base::async::Awaitable<base::Result<void>> add_routes(WgTunnel::State& s, std::vector<IpNetwork> routes);

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the connect that owns the configuration
base::async::Awaitable<base::Result<void>> WgTunnel::install_allowed_routes(const Config& config,
                                                                            std::vector<IpNetwork> networks) {
  auto& s = *state_;
  const auto& settings = *s.runtime_config;
  if (!settings.allowed_ips_override) {
    MG_DEBUG("Final allowed ips: {}", pretty_networks(networks));
  } else if (!settings.no_dns) {
    std::vector<std::string> servers;
    for (const auto& server : config.name_servers) servers.push_back(server.to_string());
    MG_DEBUG("Installing routes for dns {}", pretty_list(servers));
  }
  co_return co_await add_routes(s, std::move(networks));
}

base::async::Awaitable<TunnelRoutes> WgTunnel::routes_of(std::vector<data_model::RoutingPolicy> policies,
                                                         Config config) {
  const auto& settings = *state_->runtime_config;
  // Milliseconds for a thousand exclusions with IPv6 routed: too long for
  // the runtime's thread.
  co_return co_await base::async::spawn_blocking(
      [&settings, &policies, &config] { return tunnel_routes(settings, config, policies); });
}

base::async::Awaitable<void> WgTunnel::report_connect_error(ConnProbeError error) {
  auto& s = *state_;
  MG_DEBUG("Connect error: {}", base::codec::diagnostic(error), field("index", s.index));
  co_await remove_adapter();
  s.send(wg_event::TunnelState{AdapterState::Uninstalled});
  if (std::holds_alternative<conn_probe_error::MissingConf>(error)) {
    // No configuration, so no networks of its own to hold: they go to the
    // LAN until one comes.
    co_await s.holds->release();
    s.send(wg_event::ConfigNeeded{});
    co_return;
  }
  // Otherwise the networks stay held while the manager tries again (the
  // user still wants the tunnel): they go to the LAN only with a
  // disconnect, a new configuration or policies, or the stop. The agent's
  // own hosts leave by the LAN meanwhile, so that its service can still
  // send what mends the tunnel, and the online check below finds the
  // machine as it is.
  bool held = false;
  {
    auto guard = co_await s.adapter.read();
    held = s.holds->holding();
  }
  const bool split = held && !co_await full_tunnel();
  const bool probe_failed = !std::holds_alternative<conn_probe_error::OsError>(error);
  std::optional<Config> config = co_await current_config();
  if (config && held) co_await s.holds->take_exemptions(own_hosts(*s.runtime_config, *config, probe_failed), s.tunnel_luids(),
                                                        split);
  if (const auto* os = std::get_if<conn_probe_error::OsError>(&error)) {
    MG_ERROR("Unexpected error installing tunnel: {}", os->value, field("index", s.index));
    auto guard = co_await s.config.read();
    if (*guard) s.send(wg_event::BrokenConfig{.error = error, .config_hash = hash_tunnel_config(**guard)});
    co_return;
  }
  // A probe failed: the adapter is gone, so a probe now tells whether the
  // machine itself is online, past the holds by its exemption (what else
  // the tunnel's networks take stays held).
  auto guard = co_await s.config.read();
  if (!*guard) co_return;
  const auto hash = hash_tunnel_config(**guard);
  const bool online = static_cast<bool>(co_await s.probes->public_probe((*guard)->public_probe, std::nullopt));
  // Checked, the public probe's host goes back under the hold.
  if (config && held) co_await s.holds->take_exemptions(own_hosts(*s.runtime_config, *config, false), s.tunnel_luids(), split);
  if (online) {
    MG_DEBUG("The system is online but the tunnel does not pass traffic", field("index", s.index));
    s.send(wg_event::BrokenConfig{.error = error, .config_hash = hash});
  } else {
    MG_DEBUG("The system appears to be offline");
    s.send(wg_event::Offline{});
  }
}

base::async::Awaitable<bool> WgTunnel::full_tunnel() {
  const auto& settings = *state_->runtime_config;
  if (settings.allowed_ips_override) {
    const auto all = routing_policies::aggregate_networks(override_networks(*settings.allowed_ips_override));
    co_return contains(all, IpNetwork(boost::asio::ip::network_v4(boost::asio::ip::address_v4::any(), 0)));
  }
  auto guard = co_await state_->routing_policies.read();
  co_return routing_policies::start_from_everything(guard->policies);
}

base::async::Awaitable<void> WgTunnel::manager_pass() {
  auto& s = *state_;
  const bool enabled = s.enabled.load();
  Intent intent = Intent::Disconnected;
  {
    auto guard = co_await s.intent.read();
    intent = *guard;
  }
  MG_DEBUG("Intent: {}, enabled: {}", base::codec::diagnostic(intent), enabled, field("index", s.index));
  if (!enabled || intent != Intent::Connected) {
    co_await ensure_disconnected();
    co_return;
  }
  const std::uint64_t teardowns = s.teardowns.load();
  auto connected = co_await ensure_connected();
  if (s.teardowns.load() != teardowns) {
    // Routing policies or a configuration that came meanwhile took the
    // adapter away under the bring-up: whatever it ended in, that adapter
    // is gone (never reported installed), and its failure says nothing of
    // the tunnel and must not feed the back-off. Their wake brings it up
    // again at once.
    MG_DEBUG("The adapter was taken down during the bring-up ({}), bringing it up again",
             connected ? std::string("it passed") : base::codec::diagnostic(connected.error()),
             field("index", s.index));
    // What it made after the teardown goes; the networks stay held as the
    // change that took it down left them.
    co_await remove_for_rebuild(Removal::ManagerPass);
    co_return;
  }
  if (connected) {
    s.backoff = {};
    s.send(wg_event::TunnelState{AdapterState::Installed});
    co_return;
  }
  note_failure(connected.error());
  co_await report_connect_error(std::move(connected.error()));
}

void WgTunnel::note_failure(const ConnProbeError& error) {
  auto& s = *state_;
  const auto wait =
      s.backoff.note_failure(base::codec::diagnostic(error), s.changes.load(), s.clock->now(), s.sync_period);
  if (!wait) return;
  MG_DEBUG("The tunnel failed the same way {} times in a row, trying again in {} s", s.backoff.count(),
           std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), field("index", s.index));
}

std::optional<base::async::Clock::Duration> WgTunnel::retry_wait() const {
  const auto& s = *state_;
  return s.backoff.left(s.changes.load(), s.clock->now());
}

base::async::Awaitable<void> WgTunnel::manager_run(std::shared_ptr<WgTunnel> tunnel) {
  auto& s = *tunnel->state_;
  auto& wake = *s.wake_rx;
  for (;;) {
    // A wake already pending is taken before the time limit is looked at.
    bool woken = wake.try_recv().has_value();
    if (!woken) woken = (co_await base::async::timeout(*s.clock, s.sync_period, wake.recv())).has_value();
    if (woken) {
      MG_TRACE("Syncing tunnel state by request");
    } else {
      MG_TRACE("Syncing tunnel state by timeout");
    }
    // A refusal that stands (a route of the LAN inside the networks) must
    // not build and remove a tunnel at every route change; what the user or
    // the tenancy changed, a disconnect among them, goes at once.
    while (const auto left = tunnel->retry_wait()) {
      (void)co_await base::async::timeout(*s.clock, *left, wake.recv());
    }
    // A first bring-up waits for the routing policies on their way (their
    // coming wakes it), so that it is not built without them and again
    // when they come.
    while (const auto left = co_await tunnel->policies_wait()) {
      (void)co_await base::async::timeout(*s.clock, *left, wake.recv());
    }
    co_await tunnel->manager_pass();
  }
}

base::async::Awaitable<void> WgTunnel::traffic_run(std::shared_ptr<WgTunnel> tunnel) {
  auto& s = *tunnel->state_;
  for (;;) {
    Intent intent = Intent::Disconnected;
    {
      auto guard = co_await s.intent.read();
      intent = *guard;
    }
    std::optional<std::uint64_t> peer;
    {
      auto guard = co_await s.config.read();
      if (*guard) peer = (*guard)->id;
    }
    if (intent == Intent::Connected && peer) {
      const Traffic traffic = co_await tunnel->read_traffic();
      if (traffic.data) {
        s.send(wg_event::TrafficData{.data = *traffic.data, .peer = *peer});
      } else if (traffic.installed) {
        // The driver no longer answers for the adapter (its process died, or
        // it lost its peer): the manager's check decides at once, not at the
        // next sync period.
        MG_DEBUG("Adapter counters unreadable, waking the manager", field("index", s.index));
        tunnel->wake_manager();
      }
    }
    co_await base::async::sleep(*s.clock, kTrafficPeriod);
  }
}

WgTunnelOwner::WgTunnelOwner(std::shared_ptr<WgTunnel> tunnel, base::async::ComponentTasks tasks,
                             std::optional<RouteMonitor> route_monitor, AdapterEndWatch end_watch)
    : TunnelOwner(tunnel),
      tunnel_(std::move(tunnel)),
      tasks_(std::move(tasks)),
      route_monitor_(std::move(route_monitor)),
      end_watch_(std::move(end_watch)) {}

base::async::Awaitable<void> WgTunnelOwner::stop(base::async::Deadline deadline) {
  if (stopped_) co_return;
  stopped_ = true;
  end_watch_.reset();
  if (route_monitor_) co_await route_monitor_->stop(deadline);
  // The tasks take no command: a pass could take as long as its probes.
  co_await tasks_.abort();
  co_await tunnel_->ensure_disconnected();
}

namespace {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the tunnel's methods, which keep the state
base::async::Awaitable<base::Result<void>> add_routes(WgTunnel::State& s, std::vector<IpNetwork> routes) {
  auto guard = co_await s.adapter.read();
  WgAdapter& adapter = **guard;
  std::vector<IpNetwork> added;
  auto result = co_await base::async::spawn_blocking([&adapter, &routes, &added]() -> base::Result<void> {
    for (const auto& network : routes) {
      if (auto r = adapter.add_adapter_route(network); !r) return r;
      added.push_back(network);
    }
    return {};
  });
  if (!added.empty()) s.holds->path_changed();
  const std::lock_guard lock(s.routes_mutex);
  for (auto& network : added) {
    if (!contains(s.routes, network)) s.routes.push_back(std::move(network));
  }
  co_return result;
}

// Runs `job` on the adapter's IP Helper under the adapter's lock held for
// writing: the holds change with the adapter, never beside a change of it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the state owns the holds that await it
base::async::Awaitable<void> with_adapter_ip(WgTunnel::State& s, IpJob job) {
  auto guard = co_await s.adapter.write();
  WgAdapter& adapter = **guard;
  co_await base::async::spawn_blocking([&adapter, &job] { job(adapter.ip()); });
}

}  // namespace

std::unique_ptr<WgTunnelOwner> tunnel_new(TunnelParts parts) {
  auto [wake_tx, wake_rx] = base::async::mpsc::channel<Wake>(1);
  auto [events, unused] = base::async::broadcast::channel<WgEvent>(kWgEventCapacity);
  (void)unused;
  auto state = std::make_shared<WgTunnel::State>(parts.clock, std::move(wake_tx), std::move(events));
  state->wake_rx.emplace(std::move(wake_rx));
  state->runtime_config = std::move(parts.config);
  state->sync_period = probe_period(state->runtime_config->probe_timer);
  state->index = parts.index;
  state->executor = parts.executor;
  state->probes = std::move(parts.probes);
  state->label_network = std::move(parts.label_network);
  state->log_networks = std::move(parts.log_networks);
  // Both the holds' exemptions and the adapter's host route to the endpoint
  // stand in the agent's own table, behind the one rule, which both take
  // from its owner.
  const auto& settings = *state->runtime_config;
  if (parts.adapter && settings.socket_mark != 0) {
    parts.adapter->use_own_table(parts.own_tables.of(settings.socket_mark, settings.exemption_table));
  }
  state->holds.emplace(HoldsParts{.index = parts.index,
                                  .clock = parts.clock,
                                  .own_tables = parts.own_tables,
                                  .run_ip_job = [&s = *state](IpJob job) { return with_adapter_ip(s, std::move(job)); },
                                  .resolve_host = std::move(parts.resolve_host),
                                  .name_servers = std::move(parts.name_servers),
                                  .socket_mark = settings.socket_mark,
                                  .exemption_table = settings.exemption_table,
                                  .path_changed = std::move(parts.path_changed)});
  {
    auto guard = state->adapter.try_write();
    **guard = std::move(parts.adapter);
  }
  auto& s = *state;
  auto tunnel = std::make_shared<WgTunnel>(state);
  AdapterEndWatch end_watch;
  if (parts.watch_adapter_ends) {
    // The driver's notice comes on its own thread, the moment its process
    // died: the manager's check then removes the adapter at once, so that
    // the tunnel is not shown up a moment longer than it is.
    end_watch = parts.watch_adapter_ends([wake = s.wake_tx, index = s.index]() mutable {
      MG_DEBUG("The driver reports an adapter ended, waking the manager", field("index", index));
      (void)wake.try_send(Wake{});
    });
  }
  std::optional<RouteMonitor> route_monitor;
  if (parts.open_route_watcher) {
    route_monitor.emplace(spawn_route_monitor(
        s.executor, *s.clock, std::move(parts.open_route_watcher), s.wake_tx,
        [gateway_events = s.events](std::optional<platform::IpAddress> gateway) mutable {
          (void)gateway_events.send(wg_event::DefaultGateway{gateway});
        },
        [weak = std::weak_ptr<WgTunnel::State>(state)] {
          const auto alive = weak.lock();
          return alive ? alive->tunnel_view() : TunnelView{};
        },
        // A change that may have ended what keeps the bring-ups failing
        // counts as a change: the back-off does not outlast the fault.
        [weak = std::weak_ptr<WgTunnel::State>(state)] {
          if (const auto alive = weak.lock()) alive->changes.fetch_add(1);
        }));
  }
  base::async::ComponentTasks tasks(s.executor, *s.clock, "tunnel");
  tasks.spawn("tunnel traffic", WgTunnel::traffic_run(tunnel));
  tasks.spawn("tunnel manager", WgTunnel::manager_run(tunnel));
  return std::make_unique<WgTunnelOwner>(std::move(tunnel), std::move(tasks), std::move(route_monitor),
                                         std::move(end_watch));
}

}  // namespace manager::wireguard
