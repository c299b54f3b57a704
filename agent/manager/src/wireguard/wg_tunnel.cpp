#include "manager/src/wireguard/wg_tunnel.hpp"

#include <atomic>
#include <vector>

#include "base/async/mpsc.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/routing_policies.hpp"
#include "manager/src/wireguard/route_monitor.hpp"
#include "manager/src/wireguard/tunnel_settings.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::wireguard";
constexpr std::chrono::seconds kTrafficPeriod{1};

using base::log::field;
using ProbeResult = std::optional<ConnProbeError>;

// The pretty multi-line list form: one item a line.
std::string pretty_list(const std::vector<std::string>& items) {
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + item + ",\n";
  return out + "]";
}

std::string pretty_networks(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> texts;
  for (const auto& n : networks) texts.push_back(data_model::network_text(n));
  return pretty_list(texts);
}

IpNetwork host_network(const IpAddress& address) {
  if (address.is_v4()) return boost::asio::ip::network_v4(address.to_v4(), 32);
  return boost::asio::ip::network_v6(address.to_v6(), 128);
}

ConnProbeError os_error(const base::Error& error) { return conn_probe_error::OsError{error.diagnostic()}; }

}  // namespace

std::optional<std::string> public_probe_host(const Uri& uri) {
  std::string_view host = uri.authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

struct WgTunnel::State {
  std::shared_ptr<const RuntimeConfig> runtime_config;
  std::chrono::seconds sync_period{30};
  std::uint64_t index = 0;
  base::async::Executor executor;
  base::async::Clock* clock = nullptr;
  base::async::mpsc::Sender<Wake> wake_tx;
  std::optional<base::async::mpsc::Receiver<Wake>> wake_rx;
  base::async::broadcast::Sender<WgEvent> events;
  std::shared_ptr<TunnelProbes> probes;
  NetworkLabeler label_network;
  std::function<base::Result<void>(WgAdapter&)> log_networks;
  std::optional<RouteMonitor> route_monitor;
  std::atomic<bool> enabled{true};

  base::async::RwLock<Intent> intent{Intent::Disconnected};
  base::async::RwLock<data_model::RoutingPolicyCollection> routing_policies;
  base::async::RwLock<std::optional<Config>> config;
  base::async::RwLock<std::unique_ptr<WgAdapter>> adapter;

  std::vector<base::async::Task<void>> tasks;

  State(base::async::mpsc::Sender<Wake> tx, base::async::broadcast::Sender<WgEvent> ev)
      : wake_tx(std::move(tx)), events(std::move(ev)) {}

  void send(WgEvent event) { (void)events.send(std::move(event)); }
};

WgTunnel::WgTunnel(std::unique_ptr<State> state) : state_(std::move(state)) {}

WgTunnel::~WgTunnel() { stop_tasks(); }

std::uint64_t WgTunnel::index() const { return state_->index; }
std::chrono::seconds WgTunnel::sync_period() const { return state_->sync_period; }

base::async::broadcast::Receiver<WgEvent> WgTunnel::subscribe_events() { return state_->events.subscribe(); }

void WgTunnel::wake_manager() { (void)state_->wake_tx.try_send(Wake{}); }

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
  {
    auto guard = co_await state_->adapter.write();
    (*guard)->remove_adapter();
  }
  MG_TRACE("sending tunnel event uninstalled", field("index", state_->index));
  state_->send(wg_event::TunnelState{AdapterState::Uninstalled});
}

base::async::Awaitable<void> WgTunnel::set_pbrs(data_model::RoutingPolicyCollection policies) {
  {
    auto guard = co_await state_->routing_policies.write();
    if (*guard == policies) co_return;
    MG_INFO("PBRs updated {}", base::codec::diagnostic(policies));
    *guard = std::move(policies);
  }
  MG_DEBUG("policies released");
  co_await ensure_disconnected();
  wake_manager();
}

base::async::Awaitable<data_model::RoutingPolicyCollection> WgTunnel::routing_policies() {
  auto guard = co_await state_->routing_policies.read();
  co_return *guard;
}

base::async::Awaitable<std::optional<data_model::TrafficData>> WgTunnel::adapter_traffic() {
  auto guard = co_await state_->adapter.read();
  const auto counters = (*guard)->adapter_traffic();
  if (!counters) co_return std::nullopt;
  // The adapter answers (sent, received): named, never positional.
  co_return data_model::TrafficData{.tx = counters->first, .rx = counters->second};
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
  auto logged = state_->log_networks ? state_->log_networks(adapter) : platform::log_network_state(adapter.ip());
  if (!logged) MG_WARN("Error logging adapter info {}", logged.error().message());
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

}  // namespace

base::async::Awaitable<base::Result<void, ConnProbeError>> WgTunnel::ensure_connected() {
  using Out = base::Result<void, ConnProbeError>;
  auto& s = *state_;
  const auto& settings = *s.runtime_config;
  MG_TRACE("ensure connected");
  Config config;
  {
    auto guard = co_await s.config.read();
    if (!*guard) co_return Out(base::unexpected(ConnProbeError{conn_probe_error::MissingConf{}}));
    config = **guard;
  }
  bool installed = false;
  {
    auto guard = co_await s.adapter.read();
    installed = (*guard)->installed();
  }
  if (installed) {
    MG_TRACE("We are already connected, performing public probe");
    if (settings.ignore_probes) {
      MG_DEBUG("skipping public probe");
      co_return Out{};
    }
    MG_DEBUG("Performing public probe");
    const auto probed = co_await s.probes->public_probe(config.public_probe, config.id);
    if (probed) co_return Out{};
    MG_WARN("public probe {}", probed.error());
    co_return Out(base::unexpected(ConnProbeError{conn_probe_error::PublicProbe{}}));
  }

  if (settings.mtu) {
    MG_INFO("Using MTU override: {}", *settings.mtu);
    config.mtu = *settings.mtu;
  }
  std::vector<base::async::Task<ProbeResult>> probes;
  {
    auto guard = co_await s.adapter.write();
    auto& adapter = **guard;
    MG_TRACE("Installing peer");
    if (auto up = adapter.install_adapter(config); !up) co_return Out(base::unexpected(os_error(up.error())));
    if (settings.ignore_probes) {
      MG_DEBUG("Skipping private probe");
    } else {
      MG_DEBUG("Installing route to private probe");
      if (auto r = adapter.add_adapter_route(boost::asio::ip::network_v4(config.private_probe, 32)); !r) {
        co_return Out(base::unexpected(os_error(r.error())));
      }
      probes.push_back(base::async::spawn(s.executor, "private probe",
                                          private_probe_task(s.probes, IpAddress(config.private_probe))));
      if (!settings.no_dns) {
        MG_DEBUG("Installing route to DNS server");
        if (!config.name_servers.empty()) {
          const auto server = config.name_servers.front();
          if (auto r = adapter.add_adapter_route(host_network(server)); !r) {
            co_return Out(base::unexpected(os_error(r.error())));
          }
          if (auto host = public_probe_host(config.public_probe)) {
            probes.push_back(base::async::spawn(s.executor, "dns probe", dns_probe_task(s.probes, *host, server)));
          }
        }
      }
    }
  }
  for (auto& task : probes) {
    auto result = co_await task.join();
    // A task that ended without a result does not decide the bring-up.
    if (result && *result) co_return Out(base::unexpected(std::move(**result)));
  }

  MG_DEBUG("Installing default routes");
  if (auto routes = co_await install_allowed_routes(config); !routes) {
    co_return Out(base::unexpected(os_error(routes.error())));
  }
  if (!settings.no_dns) {
    MG_DEBUG("Installing DNS");
    auto guard = co_await s.adapter.write();
    if (auto dns = (*guard)->set_adapter_dns(config); !dns) MG_WARN("Unable to install DNS: {}", dns.error().message());
  }
  if (settings.ignore_probes) {
    MG_DEBUG("Skipping public probe");
  } else if (!co_await s.probes->public_probe(config.public_probe, config.id)) {
    co_return Out(base::unexpected(ConnProbeError{conn_probe_error::PublicProbe{}}));
  }
  MG_INFO("Tunnel is healthy {}", config.iface_ip.to_string(), field("index", s.index));
  if (s.label_network) {
    auto guard = co_await s.adapter.read();
    if (auto labelled = s.label_network(**guard, config); !labelled) {
      MG_WARN("Error handling post_connection {}", labelled.error().diagnostic());
    }
  }
  co_return Out{};
}

base::async::Awaitable<base::Result<void>> WgTunnel::install_allowed_routes(const Config& config) {
  auto& s = *state_;
  const auto& settings = *s.runtime_config;
  if (!settings.allowed_ips_override) {
    std::vector<IpNetwork> allowed;
    {
      auto guard = co_await s.routing_policies.read();
      allowed = routing_policies::compute_allowed_ips(guard->policies, name_server_networks(config));
    }
    MG_DEBUG("Final allowed ips: {}", pretty_networks(allowed));
    auto guard = co_await s.adapter.read();
    for (const auto& network : allowed) {
      if (auto r = (*guard)->add_adapter_route(network); !r) co_return r;
    }
    co_return base::Result<void>{};
  }
  auto guard = co_await s.adapter.read();
  for (const auto& network : override_networks(*settings.allowed_ips_override)) {
    if (auto r = (*guard)->add_adapter_route(network); !r) co_return r;
  }
  if (settings.no_dns) co_return base::Result<void>{};
  std::vector<std::string> servers;
  for (const auto& server : config.name_servers) servers.push_back(server.to_string());
  MG_DEBUG("Installing routes for dns {}", pretty_list(servers));
  for (const auto& network : name_server_networks(config)) {
    if (auto r = (*guard)->add_adapter_route(network); !r) co_return r;
  }
  co_return base::Result<void>{};
}

base::async::Awaitable<void> WgTunnel::report_connect_error(ConnProbeError error) {
  auto& s = *state_;
  MG_DEBUG("Connect error: {}", base::codec::diagnostic(error), field("index", s.index));
  {
    auto guard = co_await s.adapter.write();
    (*guard)->remove_adapter();
  }
  s.send(wg_event::TunnelState{AdapterState::Uninstalled});
  if (std::holds_alternative<conn_probe_error::MissingConf>(error)) {
    s.send(wg_event::ConfigNeeded{});
    co_return;
  }
  if (const auto* os = std::get_if<conn_probe_error::OsError>(&error)) {
    MG_ERROR("Unexpected error installing tunnel: {}", os->value, field("index", s.index));
    auto guard = co_await s.config.read();
    if (*guard) s.send(wg_event::BrokenConfig{.error = error, .config_hash = hash_tunnel_config(**guard)});
    co_return;
  }
  // A probe failed: the adapter is gone, so a probe now tells whether the
  // machine itself is online.
  auto guard = co_await s.config.read();
  if (!*guard) co_return;
  const auto hash = hash_tunnel_config(**guard);
  if (co_await s.probes->public_probe((*guard)->public_probe, std::nullopt)) {
    MG_DEBUG("The system is online but the tunnel does not pass traffic", field("index", s.index));
    s.send(wg_event::BrokenConfig{.error = error, .config_hash = hash});
  } else {
    MG_DEBUG("The system appears to be offline");
    s.send(wg_event::Offline{});
  }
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
  auto connected = co_await ensure_connected();
  if (connected) {
    s.send(wg_event::TunnelState{AdapterState::Installed});
    co_return;
  }
  co_await report_connect_error(std::move(connected.error()));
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
      if (auto data = co_await tunnel->adapter_traffic()) s.send(wg_event::TrafficData{.data = *data, .peer = *peer});
    }
    co_await base::async::sleep(*s.clock, kTrafficPeriod);
  }
}

void WgTunnel::stop_tasks() {
  for (auto& task : state_->tasks) task.abort();
  state_->tasks.clear();
}

std::shared_ptr<WgTunnel> tunnel_new(TunnelParts parts) {
  auto [wake_tx, wake_rx] = base::async::mpsc::channel<Wake>(1);
  auto [events, unused] = base::async::broadcast::channel<WgEvent>(kWgEventCapacity);
  (void)unused;
  auto state = std::make_unique<WgTunnel::State>(std::move(wake_tx), std::move(events));
  state->wake_rx.emplace(std::move(wake_rx));
  state->runtime_config = std::move(parts.config);
  state->sync_period = probe_period(state->runtime_config->probe_timer);
  state->index = parts.index;
  state->executor = parts.executor;
  state->clock = parts.clock;
  state->probes = std::move(parts.probes);
  state->label_network = std::move(parts.label_network);
  state->log_networks = std::move(parts.log_networks);
  {
    auto guard = state->adapter.try_write();
    **guard = std::move(parts.adapter);
  }
  auto tunnel = std::shared_ptr<WgTunnel>(new WgTunnel(std::move(state)));
  auto& s = *tunnel->state_;
  if (parts.open_route_watcher) {
    std::weak_ptr<WgTunnel> weak = tunnel;
    s.route_monitor.emplace(spawn_route_monitor(
        s.executor, *s.clock, std::move(parts.open_route_watcher), s.wake_tx,
        [weak](std::optional<platform::IpAddress> gateway) {
          if (auto t = weak.lock()) (void)t->state_->events.send(wg_event::DefaultGateway{gateway});
        }));
  }
  s.tasks.push_back(base::async::spawn(s.executor, "tunnel traffic", WgTunnel::traffic_run(tunnel)));
  s.tasks.push_back(base::async::spawn(s.executor, "tunnel manager", WgTunnel::manager_run(tunnel)));
  return tunnel;
}

}  // namespace manager::wireguard
