// The tunnel over the in-process driver, IP Helper and probes with a manual
// clock: what the tenancy's requests change and wake, the manager's events
// for each outcome of a pass, the bring-up's options, and the traffic task.
#include "manager/src/wireguard/wg_tunnel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/test_support.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"
#include "manager/src/platform/fake/fake_route_watcher.hpp"
#include "manager/src/wireguard/holds.hpp"
#include "manager/src/wireguard/own_routes.hpp"
#include "manager/src/wireguard/fake_driver.hpp"
#include "manager/src/wireguard/test_policies.hpp"

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeIpHelper;
using testing::FakeDriver;
using testing::zone_only_policies;

constexpr platform::Luid kCreatedLuid = 0x35000001000000;
const std::string kName(kAdapterName);

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// A look-up that answers at once.
base::async::Awaitable<std::vector<IpAddress>> answered(std::vector<IpAddress> addresses) { co_return addresses; }

Config sample_config(std::uint64_t id = 7) {
  Config config;
  config.id = id;
  config.private_key.fill(0x11);
  config.peer_public_key.fill(0x22);
  config.endpoint = *parse_socket_address("203.0.113.7:51820");
  config.iface_ip = ip("192.0.2.5");
  config.private_probe = ip("192.0.2.1").to_v4();
  config.public_probe = *parse_uri("http://check.example:8080/ping");
  config.name_servers = {ip("198.51.100.53")};
  config.search_domains = {"corp.example"};
  return config;
}

using base::async::testing::eventually;

const WgEvent kUninstalled = wg_event::TunnelState{AdapterState::Uninstalled};
const WgEvent kInstalled = wg_event::TunnelState{AdapterState::Installed};

class FakeProbes final : public TunnelProbes {
 public:
  std::mutex mutex;
  bool private_ok = true, dns_ok = true, public_ok = true, outside_ok = true;
  std::vector<std::string> calls;
  // Sees each call as it is made.
  std::function<void(const std::string&)> observe;
  // Runs inside the next private probe, whose answer it gives.
  std::function<base::async::Awaitable<bool>()> inside_private;
  // Runs inside the next public probe through the tunnel, whose answer it
  // gives.
  std::function<base::async::Awaitable<bool>()> inside_public;

  base::async::Awaitable<ProbeAnswer> private_probe(IpAddress target) override {
    std::function<base::async::Awaitable<bool>()> inside;
    {
      std::lock_guard lock(mutex);
      inside = std::exchange(inside_private, nullptr);
    }
    const bool ok = inside ? co_await inside() : private_ok;
    co_return answer("icmp " + target.to_string(), ok);
  }
  base::async::Awaitable<ProbeAnswer> dns_probe(std::string host, IpAddress server) override {
    co_return answer("dns " + host + " " + server.to_string(), dns_ok);
  }
  base::async::Awaitable<ProbeAnswer> public_probe(Uri target, std::optional<std::uint64_t> peer) override {
    std::function<base::async::Awaitable<bool>()> inside;
    if (peer) {
      std::lock_guard lock(mutex);
      inside = std::exchange(inside_public, nullptr);
    }
    const bool ok = inside ? co_await inside() : peer ? public_ok : outside_ok;
    co_return answer(peer ? "public " + target.to_string() : "outside " + target.to_string(), ok);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  ProbeAnswer answer(std::string call, bool ok) {
    std::lock_guard lock(mutex);
    if (observe) observe(call);
    calls.push_back(std::move(call));
    if (ok) return {};
    return base::fail("MultiProbe");
  }
};

class TunnelTest : public ::testing::Test {
 public:
  base::log::LogCapture log_;
  base::async::ManualClock clock_;
  FakeDriver driver_;
  std::shared_ptr<FakeIpHelper> ip_ = std::make_shared<FakeIpHelper>();
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  RuntimeConfig settings_;
  // The rules' owner, as the tunnel factory is the agent's.
  OwnTableRules own_tables_;
  base::async::Runtime runtime_{base::async::RuntimeOptions{.worker_threads = 1}};
  std::unique_ptr<WgTunnelOwner> owner_;
  std::shared_ptr<WgTunnel> tunnel_;
  std::mutex events_mutex_;
  std::vector<WgEvent> events_;
  std::optional<base::async::Task<void>> collector_;
  // What the tunnel is given to log the adapter's networks.
  std::function<base::Result<void>(WgAdapter&)> log_networks_;
  // Wakes the manager as the driver's notice of an ended adapter does (not
  // a change of the user's).
  std::function<void()> driver_notice_;
  // What the system's resolver answers for the agent's hosts by name, and
  // its name servers.
  std::mutex resolver_mutex_;
  std::map<std::string, std::vector<IpAddress>> resolver_;
  std::vector<IpAddress> name_servers_;
  // How often the tunnel told that the agent's way out may have changed.
  std::atomic<int> path_notices_{0};
  // Runs at each of those notices.
  std::mutex paths_mutex_;
  std::function<void()> on_path_changed_;
  // The routing table's changes the tunnel's route monitor sees, when set
  // before the start (none: no monitor).
  std::optional<platform::testing::FakeRouteSource> route_changes_;

  TunnelTest() {
    seed_ip_helper();
    // The sample key is not clamped: the adapter's check must still know it.
    driver_.clamp_private_keys();
    driver_.on_adapter_gone([this](std::uint64_t luid) { ip_->remove_interface(luid); });
  }
  // Interfaces for the adapters the fake driver creates one after another.
  void seed_ip_helper() {
    ip_ = std::make_shared<FakeIpHelper>();
    for (std::uint32_t i = 0; i < 16; ++i) {
      ip_->add_interface(kCreatedLuid + (platform::Luid{i} << 24), platform::Guid{.data1 = i + 1});
    }
    ip_->set_metrics({{4, 6, 10}});
    platform::RouteEntry gateway{ip("0.0.0.0"), 0, ip("198.51.100.1"), 4u, 4u, 0u};
    ip_->set_routes({gateway});
  }
  ~TunnelTest() override { end_collector(); }
  // Aborts the event collector and waits until it has ended: it writes into
  // this fixture.
  void end_collector() {
    if (!collector_) return;
    collector_->abort();
    (void)runtime_.block_on(collector_->join());
    collector_.reset();
  }

  void start() {
    TunnelParts parts{.clock = clock_, .own_tables = own_tables_};
    parts.config = std::make_shared<RuntimeConfig>(settings_);
    parts.index = 0;
    parts.executor = runtime_.executor();
    parts.adapter = std::make_unique<WgAdapter>(driver_.library(), ip_, std::nullopt, 0);
    parts.probes = probes_;
    parts.watch_adapter_ends = [this](std::function<void()> on_end) {
      driver_notice_ = on_end;
      return watch_adapter_ends(std::move(on_end));
    };
    parts.log_networks = log_networks_;
    if (route_changes_) parts.open_route_watcher = route_changes_->factory();
    parts.resolve_host = [this](const std::string& host) {
      std::lock_guard lock(resolver_mutex_);
      const auto found = resolver_.find(host);
      return answered(found == resolver_.end() ? std::vector<IpAddress>{} : found->second);
    };
    parts.name_servers = [this] {
      std::lock_guard lock(resolver_mutex_);
      return name_servers_;
    };
    parts.path_changed = [this] {
      ++path_notices_;
      std::lock_guard lock(paths_mutex_);
      if (on_path_changed_) on_path_changed_();
    };
    owner_ = tunnel_new(std::move(parts));
    tunnel_ = owner_->tunnel();
    collector_.emplace(base::async::spawn(runtime_.executor(), "collector", collect(tunnel_->subscribe_events())));
  }
  base::async::Awaitable<void> collect(base::async::broadcast::Receiver<WgEvent> rx) {
    for (;;) {
      auto event = co_await rx.recv();
      // Closed once the tunnel is gone: a closed channel answers at once.
      if (!event && event.error().kind == base::async::broadcast::RecvError::Kind::Closed) co_return;
      if (!event) continue;
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::move(*event));
    }
  }
  std::vector<WgEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Events other than the traffic task's.
  std::vector<WgEvent> manager_events() {
    std::vector<WgEvent> out;
    for (auto& e : events()) {
      if (!std::holds_alternative<wg_event::TrafficData>(e)) out.push_back(e);
    }
    return out;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log_.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void run(base::async::Awaitable<void> work) { runtime_.block_on(std::move(work)); }
  template <class T>
  T run_value(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  // Wakes the manager and waits until its pass has sent `events` more.
  bool pass_with_events(std::size_t more) {
    const auto before = manager_events().size();
    tunnel_->wake_manager();
    return eventually([&] { return manager_events().size() >= before + more; });
  }
  // Stores a configuration and lets the pass it wakes (intent still
  // Disconnected) end, then forgets that pass's event.
  void configure(const Config& config) {
    const auto before = count("Syncing tunnel state by request");
    run(tunnel_->set_interrupting_config(config));
    ASSERT_TRUE(eventually([&] { return count("sending tunnel event uninstalled") > 0 &&
                                        count("Syncing tunnel state by request") > before &&
                                        !manager_events().empty(); }));
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  // Gives the tunnel routing policies and lets the pass their change wakes
  // (the intent still Disconnected) end.
  void set_policies(std::vector<data_model::RoutingPolicy> policies) {
    const auto teardowns = count("sending tunnel event uninstalled");
    run(tunnel_->set_pbrs(data_model::RoutingPolicyCollection{std::move(policies)}));
    ASSERT_TRUE(eventually([&] { return count("sending tunnel event uninstalled") == teardowns + 2; }));
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  // Ends one case of a table: the tunnel stopped (its adapter removed) and a
  // fresh record, probes and IP Helper for the next.
  void end_case() {
    run(owner_->stop(clock_.now()));
    owner_.reset();
    end_collector();
    tunnel_.reset();
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    log_.clear();
    probes_ = std::make_shared<FakeProbes>();
    seed_ip_helper();
  }
  // Brings the tunnel up with the sample configuration and forgets the
  // bring-up's events.
  void connect() {
    configure(sample_config());
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    ASSERT_TRUE(eventually([&] { return manager_events() == std::vector<WgEvent>{kInstalled}; }));
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  // The networks refusing routes hold, as "address/prefix metric".
  std::vector<std::string> refused() const {
    std::vector<std::string> out;
    for (const auto& r : ip_->reject_routes()) {
      out.push_back(fmt::format("{}/{} {}", r.destination.to_string(), r.prefix_length, r.metric.value_or(0)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The host exemptions standing, as "address/prefix via gateway", with
  // " (own)" for one in the table only the agent's own sockets reach (with
  // the rule that leads there).
  std::vector<std::string> exempted() const {
    std::vector<std::string> out;
    const auto add = [&](const platform::RouteEntry& r, std::string_view suffix) {
      if (r.metric != kExemptionRouteMetric) return;
      out.push_back(fmt::format("{}/{} via {}{}", r.destination.to_string(), r.prefix_length,
                                r.gateway ? r.gateway->to_string() : "-", suffix));
    };
    for (const auto& r : ip_->routes()) add(r, "");
    const auto own = ip_->table_routes(settings_.exemption_table);
    const bool ruled = ip_->mark_rules() == std::vector{std::pair{settings_.socket_mark, settings_.exemption_table}};
    for (const auto& r : own) add(r, ruled ? " (own)" : " (own, no rule)");
    std::sort(out.begin(), out.end());
    return out;
  }
  // The adapter's host route to the peer's endpoint, in the agent's table.
  bool has_peer_route() const {
    const auto own = ip_->table_routes(settings_.exemption_table);
    return std::any_of(own.begin(), own.end(), [](const platform::RouteEntry& r) {
      return r.destination == ip("203.0.113.7") && r.prefix_length == 32 && r.metric == kPeerRouteMetric;
    });
  }
  bool has_route(const char* destination, std::uint8_t prefix) const {
    for (const auto& r : ip_->routes()) {
      if (r.destination == ip(destination) && r.prefix_length == prefix) return true;
    }
    return false;
  }
};

TEST_F(TunnelTest, NothingHappensBeforeTheFirstPassWhichComesAfterTheSyncPeriod) {
  settings_.probe_timer = 5;
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // manager and traffic task
  run(base::async::testing::settle());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(driver_.calls().empty());
  clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return manager_events().size() == 1; }));
  EXPECT_EQ(manager_events()[0], kUninstalled);
  EXPECT_EQ(count("Syncing tunnel state by timeout"), 1u);
  EXPECT_EQ(count("Intent: Disconnected, enabled: true"), 1u);
}

TEST_F(TunnelTest, IntentWakesOnlyOnAChange) {
  start();
  run(tunnel_->set_tunnel_intent(Intent::Disconnected));
  run(base::async::testing::settle());
  EXPECT_EQ(count("Syncing tunnel state by request"), 0u);
  tunnel_->set_tunnel_enabled(false);  // wakes even though nothing changes for the adapter
  ASSERT_TRUE(eventually([&] { return count("Intent: Disconnected, enabled: false") == 1; }));
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  ASSERT_TRUE(eventually([&] { return count("Intent: Connected, enabled: false") == 1; }));
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  run(base::async::testing::settle());
  EXPECT_EQ(count("Syncing tunnel state by request"), 2u);
}

TEST_F(TunnelTest, ConfigurationReplaceTable) {
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  struct Step {
    std::string_view name;
    std::optional<Config> config;
    bool interrupting;
    bool teardown;
    bool wakes;
    std::optional<std::uint64_t> stored_id;
  };
  const std::vector<Step> steps = {
      {"absent -> absent", std::nullopt, true, false, false, std::nullopt},
      {"absent -> present", sample_config(1), true, false, true, 1},
      {"equal", sample_config(1), true, false, false, 1},
      {"different id", sample_config(2), true, true, true, 2},
      {"non-interrupting removal", std::nullopt, false, false, false, std::nullopt},
      {"present again", sample_config(3), true, false, true, 3},
      {"interrupting removal", std::nullopt, true, false, true, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto passes = count("Syncing tunnel state by request");
    const auto teardowns = count("Removing old adapter for new config");
    if (step.interrupting) {
      run(tunnel_->set_interrupting_config(step.config));
    } else {
      run(tunnel_->remove_non_interrupting_config());
    }
    if (step.wakes) {
      ASSERT_TRUE(eventually([&] { return count("Syncing tunnel state by request") == passes + 1; }));
    }
    run(base::async::testing::settle());
    EXPECT_EQ(count("Syncing tunnel state by request"), passes + (step.wakes ? 1 : 0));
    EXPECT_EQ(count("Removing old adapter for new config"), teardowns + (step.teardown ? 1 : 0));
    const auto stored = runtime_.block_on(tunnel_->current_config());
    EXPECT_EQ(stored ? std::optional(stored->id) : std::nullopt, step.stored_id);
  }
}

TEST_F(TunnelTest, WakesSentWhileBusyCollapseIntoOne) {
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  // Sent from the runtime's one thread without a wait between them, so the
  // manager cannot take one before the others are offered.
  run([](std::shared_ptr<WgTunnel> t) -> base::async::Awaitable<void> {
    t->wake_manager();
    t->wake_manager();
    t->wake_manager();
    co_return;
  }(tunnel_));
  // The first wake is taken at once; of the two offered before the manager
  // could run again, the slot keeps one: one further pass, not two.
  ASSERT_TRUE(eventually([&] { return manager_events().size() == 2; }));
  run(base::async::testing::settle(100));
  EXPECT_EQ(count("Syncing tunnel state by request"), 2u);
}

TEST_F(TunnelTest, ASubscriberThatFallsBehindBySeventeenIsToldItMissedOne) {
  start();
  auto rx = tunnel_->subscribe_events();
  for (int i = 0; i < 17; ++i) run(tunnel_->ensure_disconnected());
  const auto first = runtime_.block_on(rx.recv());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (base::async::broadcast::RecvError{base::async::broadcast::RecvError::Kind::Lagged, 1}));
  EXPECT_EQ(count("sending tunnel event uninstalled"), 17u);
}

TEST_F(TunnelTest, HealthyBringUpInstallsRoutesDnsAndProbesThenChecksOnlyThePublicProbe) {
  start();
  configure(sample_config());
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  ASSERT_TRUE(eventually([&] { return manager_events() == std::vector<WgEvent>{kInstalled}; })) << [&] { std::string s; for (auto& l : log_.without_time()) s += l; return s; }();
  EXPECT_EQ(count("Tunnel is healthy 192.0.2.5"), 1u);
  EXPECT_TRUE(has_route("192.0.2.1", 32));      // private probe
  EXPECT_TRUE(has_route("198.51.100.53", 32));  // first name server
  EXPECT_TRUE(has_route("0.0.0.0", 1));
  EXPECT_TRUE(has_route("128.0.0.0", 1));
  // The endpoint via the gateway only for the driver's marked datagrams.
  EXPECT_FALSE(has_route("203.0.113.7", 32));
  const auto own = ip_->table_routes(settings_.exemption_table);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].destination, ip("203.0.113.7"));
  EXPECT_EQ(own[0].gateway, ip("198.51.100.1"));
  EXPECT_EQ(ip_->mark_rules(), (std::vector{std::pair{settings_.socket_mark, settings_.exemption_table}}));
  for (const auto& r : ip_->routes()) {
    if (r.interface_luid == kCreatedLuid) EXPECT_EQ(r.metric, 5u);
  }
  EXPECT_EQ(ip_->dns().at(platform::Guid{.data1 = 1}).name_servers, "198.51.100.53");
  EXPECT_EQ(probes_->taken(), (std::vector<std::string>{"icmp 192.0.2.1", "dns check.example 198.51.100.53",
                                                         "public http://check.example:8080/ping"}));

  ASSERT_TRUE(pass_with_events(1));
  EXPECT_EQ(manager_events().back(), kInstalled);
  EXPECT_EQ(count("We are already connected, performing public probe"), 1u);
  EXPECT_EQ(probes_->taken().size(), 4u);

  // A failed check is logged with the probe's own text.
  probes_->public_ok = false;
  tunnel_->wake_manager();
  EXPECT_TRUE(eventually([&] { return count(" WARN manager::wireguard: public probe MultiProbe") > 0; }));
}

TEST_F(TunnelTest, FailedPassesSendUninstalledThenTheirVerdict) {
  struct Case {
    std::string_view name;
    std::function<void(TunnelTest&)> arrange;
    bool store_config;
    std::function<bool(const WgEvent&, std::uint64_t)> verdict;
  };
  const auto broken = [](ConnProbeError expected) {
    return [expected](const WgEvent& e, std::uint64_t hash) {
      return e == WgEvent{wg_event::BrokenConfig{.error = expected, .config_hash = hash}};
    };
  };
  const std::vector<Case> cases = {
      {"no configuration", [](TunnelTest&) {}, false,
       [](const WgEvent& e, std::uint64_t) { return e == WgEvent{wg_event::ConfigNeeded{}}; }},
      {"private probe, online", [](TunnelTest& t) { t.probes_->private_ok = false; }, true,
       broken(conn_probe_error::PrivateProbe{})},
      {"dns probe, online", [](TunnelTest& t) { t.probes_->dns_ok = false; }, true,
       broken(conn_probe_error::DnsProbe{})},
      {"public probe, online", [](TunnelTest& t) { t.probes_->public_ok = false; }, true,
       broken(conn_probe_error::PublicProbe{})},
      {"private probe, offline",
       [](TunnelTest& t) {
         t.probes_->private_ok = false;
         t.probes_->outside_ok = false;
       },
       true, [](const WgEvent& e, std::uint64_t) { return e == WgEvent{wg_event::Offline{}}; }},
      {"adapter creation", [](TunnelTest& t) { t.driver_.fail_create(5); }, true,
       broken(conn_probe_error::OsError{"Failed to create adapter: 5"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelTest* self = this;
    c.arrange(*self);
    if (!tunnel_) start();
    if (c.store_config) configure(sample_config());
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    ASSERT_TRUE(eventually([&] { return manager_events().size() >= 2; }));
    const auto got = manager_events();
    EXPECT_EQ(got[0], kUninstalled);
    EXPECT_TRUE(c.verdict(got[1], hash_tunnel_config(sample_config()))) << base::codec::diagnostic(got[1]) << " " << hash_tunnel_config(sample_config());
    EXPECT_FALSE(driver_.adapter(kName));  // removed after the failure
    end_case();
  }
}

// Routing policies that come while the tunnel is brought up take its
// adapter away under it: the bring-up ends without a verdict, and the pass
// their change wakes brings the tunnel up. Whether the private probe then
// passes or fails, nothing is taken for a broken configuration.
TEST_F(TunnelTest, PoliciesThatComeDuringABringUpEndItQuietlyAndItIsMadeAgain) {
  const data_model::RoutingPolicy policy{.id = "p1",
                                         .next_hop_mode = data_model::NextHopMode::MarrowgateDefault,
                                         .traffic_selection_mode = data_model::TrafficSelectionMode::All,
                                         .selected_destination_networks = {},
                                         .custom_next_hop_ip = std::nullopt};
  for (const bool probe_passes : {true, false}) {
    SCOPED_TRACE(probe_passes ? "the private probe passes" : "the private probe fails");
    start();
    configure(sample_config());
    {
      std::lock_guard lock(probes_->mutex);
      probes_->inside_private = [this, policy, probe_passes]() -> base::async::Awaitable<bool> {
        co_await tunnel_->set_pbrs(data_model::RoutingPolicyCollection{{policy}});
        co_return probe_passes;
      };
    }
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    ASSERT_TRUE(eventually([&] { return count("Tunnel is healthy") == 1 && !manager_events().empty() &&
                                        manager_events().back() == kInstalled; }));
    for (const auto& event : manager_events()) {
      EXPECT_FALSE(std::holds_alternative<wg_event::BrokenConfig>(event)) << base::codec::diagnostic(event);
      EXPECT_FALSE(std::holds_alternative<wg_event::Offline>(event));
    }
    EXPECT_EQ(count("Unexpected error installing tunnel"), 0u);
    EXPECT_EQ(count("The adapter was taken down during the bring-up"), 1u);
    EXPECT_TRUE(driver_.adapter(kName));
    end_case();
  }
}

// Routing policies on their way (a sign-in's fetch): the first bring-up
// waits for them, so that the tunnel is built once, with them; policies
// equal to those stored end the wait as well. When they do not come, it
// goes after the bound without them. A pass that takes the tunnel down does
// not wait (the configuration is stored with the intent Disconnected).
TEST_F(TunnelTest, AFirstBringUpWaitsForThePoliciesOnTheirWayWithinABound) {
  struct Case {
    std::string_view name;
    std::optional<std::vector<data_model::RoutingPolicy>> policies;
    bool full_tunnel;
  };
  const std::vector<Case> cases = {
      {"policies come", zone_only_policies(), false},
      {"the same as stored come", std::vector<data_model::RoutingPolicy>{}, true},
      {"none come", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    tunnel_->expect_routing_policies();
    configure(sample_config());
    const auto syncs = count("Syncing tunnel state by request");
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    // The manager took the wake, so the pass that took the tunnel down has
    // ended (its release may outlast its event): policies that come now find
    // it waiting, not under way, where they would end a bring-up begun.
    ASSERT_TRUE(eventually([&] { return count("Syncing tunnel state by request") > syncs; }));
    run(base::async::testing::settle());
    clock_.advance(4s);
    run(base::async::testing::settle());
    EXPECT_FALSE(driver_.adapter(kName)) << "brought up before the policies came";
    EXPECT_EQ(count("Tunnel is healthy"), 0u);
    if (c.policies) {
      run(tunnel_->set_pbrs(data_model::RoutingPolicyCollection{*c.policies}));
    } else {
      clock_.advance(1s);
    }
    ASSERT_TRUE(eventually([&] { return count("Tunnel is healthy") == 1 && !manager_events().empty() &&
                                        manager_events().back() == kInstalled; }));
    run(base::async::testing::settle());
    EXPECT_EQ(count("Tunnel is healthy"), 1u);
    EXPECT_EQ(has_route("0.0.0.0", 1), c.full_tunnel);
    EXPECT_EQ(has_route("203.0.113.0", 24), !c.full_tunnel);
    EXPECT_EQ(count("The routing policies did not come in time"), c.policies ? 0u : 1u);
    end_case();
  }
}

// New policies on a tunnel that is up: the networks they give are held
// before those they no longer give are released, so that nothing of either
// leaves by the LAN while the tunnel is built again with them.
TEST_F(TunnelTest, NewPoliciesOnAnUpTunnelHoldTheirNetworksBeforeTheOldAreReleased) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::vector<std::string> full = {"0.0.0.0/1 6", "128.0.0.0/1 6", "192.0.2.1/32 6", "198.51.100.53/32 6"};
  ASSERT_EQ(refused(), full);
  std::vector<std::vector<std::string>> while_probing;
  probes_->observe = [&](const std::string& call) {
    if (call.starts_with("icmp")) while_probing.push_back(refused());
  };
  run(tunnel_->set_pbrs(data_model::RoutingPolicyCollection{zone_only_policies()}));
  ASSERT_TRUE(eventually([&] { return !manager_events().empty() && manager_events().back() == kInstalled; }));
  run(base::async::testing::settle());
  const std::vector<std::string> zoned = {"192.0.2.1/32 6", "198.51.100.53/32 6", "203.0.113.0/24 6"};
  EXPECT_EQ(refused(), zoned);
  ASSERT_EQ(while_probing.size(), 1u);
  EXPECT_EQ(while_probing[0], zoned) << "the new networks were not held during the rebuild";
  probes_->observe = nullptr;
}

// A tunnel the user no longer wants released its networks: new policies
// that come while its configuration stays (a disconnect, a tunnel switched
// off) rebuild nothing and hold nothing, not even until the next pass.
TEST_F(TunnelTest, NewPoliciesForATunnelThatIsNotWantedHoldNothing) {
  struct Case {
    std::string_view name;
    std::function<void(TunnelTest&)> unwant;
  };
  const std::vector<Case> cases = {
      {"disconnected", [](TunnelTest& t) { t.run(t.tunnel_->set_tunnel_intent(Intent::Disconnected)); }},
      {"switched off", [](TunnelTest& t) { t.tunnel_->set_tunnel_enabled(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_FALSE(refused().empty());
    c.unwant(*this);
    ASSERT_TRUE(eventually([&] { return manager_events() == std::vector<WgEvent>{kUninstalled} && refused().empty(); }));
    const auto calls = ip_->calls();
    ASSERT_NO_FATAL_FAILURE(set_policies(zone_only_policies()));
    const auto after = ip_->calls();
    EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(calls.size()), after.end(), "create_forward_entry"), 0)
        << "a route was made for a tunnel that is not wanted";
    EXPECT_TRUE(refused().empty());
    end_case();
  }
}

// Connections made before the adapter's routes came or went would keep a
// way that no longer carries them: each such change is told.
TEST_F(TunnelTest, TheAdaptersRoutesComingAndGoingAreToldAsAChangeOfTheWayOut) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::vector<std::pair<std::string_view, std::function<void()>>> steps = {
      {"rebuilt", [&] {
         driver_.lose_adapter(kName);
         ASSERT_TRUE(pass_with_events(2));
       }},
      {"a route put back", [&] {
         auto routes = ip_->routes();
         std::erase_if(routes, [](const platform::RouteEntry& r) {
           return !r.refuses && r.destination == ip("0.0.0.0") && r.prefix_length == 1;
         });
         ip_->set_routes(std::move(routes));
         ASSERT_TRUE(pass_with_events(1));
       }},
      {"disconnected", [&] { run(tunnel_->set_tunnel_intent(Intent::Disconnected)); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const int before = path_notices_;
    step();
    EXPECT_TRUE(eventually([&] { return path_notices_ > before; }));
  }
}

TEST_F(TunnelTest, BringUpOptions) {
  struct Case {
    std::string_view name;
    std::function<void(RuntimeConfig&, Config&)> arrange;
    std::vector<std::string> probes;
    std::vector<std::pair<const char*, std::uint8_t>> routes;
    std::vector<std::pair<const char*, std::uint8_t>> no_routes;
    bool dns_set;
    std::uint32_t mtu;
  };
  const std::vector<Case> cases = {
      {"ignore probes", [](RuntimeConfig& s, Config&) { s.ignore_probes = true; }, {},
       {{"0.0.0.0", 1}}, {{"192.0.2.1", 32}, {"198.51.100.53", 32}}, true, 1420},
      {"no dns", [](RuntimeConfig& s, Config&) { s.no_dns = true; },
       {"icmp 192.0.2.1", "public http://check.example:8080/ping"},
       {{"0.0.0.0", 1}, {"192.0.2.1", 32}}, {{"198.51.100.53", 32}}, false, 1420},
      {"no dns with override",
       [](RuntimeConfig& s, Config&) {
         s.no_dns = true;
         s.allowed_ips_override = std::vector<IpNetwork>{*data_model::parse_ip_network("203.0.113.0/24")};
       },
       {"icmp 192.0.2.1", "public http://check.example:8080/ping"}, {{"203.0.113.0", 24}},
       {{"198.51.100.53", 32}, {"0.0.0.0", 1}}, false, 1420},
      {"mtu override", [](RuntimeConfig& s, Config&) { s.mtu = 1280; },
       {"icmp 192.0.2.1", "dns check.example 198.51.100.53", "public http://check.example:8080/ping"}, {}, {},
       true, 1280},
      {"no name servers", [](RuntimeConfig&, Config& c) { c.name_servers.clear(); },
       {"icmp 192.0.2.1", "public http://check.example:8080/ping"}, {{"0.0.0.0", 1}}, {}, true, 1420},
      {"IPv6 name server", [](RuntimeConfig&, Config& c) { c.name_servers = {ip("2001:db8::53")}; },
       {"icmp 192.0.2.1", "dns check.example 2001:db8::53", "public http://check.example:8080/ping"},
       {{"2001:db8::53", 128}}, {}, true, 1420},
      {"public probe without host", [](RuntimeConfig&, Config& c) { c.public_probe = *parse_uri("/ping"); },
       {"icmp 192.0.2.1", "public /ping"}, {}, {}, true, 1420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = RuntimeConfig{};
    auto config = sample_config();
    c.arrange(settings_, config);
    start();
    configure(config);
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    ASSERT_TRUE(eventually([&] { return !manager_events().empty(); }));
    EXPECT_EQ(manager_events()[0], kInstalled);
    EXPECT_EQ(probes_->taken(), c.probes);
    for (const auto& [dest, prefix] : c.routes) EXPECT_TRUE(has_route(dest, prefix)) << dest;
    for (const auto& [dest, prefix] : c.no_routes) EXPECT_FALSE(has_route(dest, prefix)) << dest;
    EXPECT_EQ(!ip_->dns().empty(), c.dns_set);
    ASSERT_TRUE(driver_.adapter(kName));
    EXPECT_EQ(ip_->interface_entry(driver_.adapter(kName)->luid).nl_mtu, c.mtu);

    end_case();
  }
}

// With an override the name servers are still routed; the log names the
// servers themselves.
TEST_F(TunnelTest, AnOverrideStillRoutesTheNameServersAndLogsTheirAddresses) {
  settings_.allowed_ips_override = std::vector<IpNetwork>{*data_model::parse_ip_network("203.0.113.0/24")};
  start();
  auto config = sample_config();
  config.name_servers = {ip("198.51.100.53"), ip("2001:db8::53")};
  configure(config);
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  ASSERT_TRUE(eventually([&] { return !manager_events().empty(); }));
  EXPECT_TRUE(has_route("198.51.100.53", 32));
  EXPECT_TRUE(has_route("2001:db8::53", 128));
  EXPECT_EQ(count("Installing routes for dns [\n    198.51.100.53,\n    2001:db8::53,\n]"), 1u);
}

TEST_F(TunnelTest, TrafficTaskPublishesTheCountersByNameAndKeepsTheLastForTheState) {
  settings_.ignore_probes = true;
  start();
  configure(sample_config(42));
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  ASSERT_TRUE(eventually([&] { return !manager_events().empty(); }));
  driver_.set_counters(kName, 100, 250);  // sent, received
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events()) {
      if (std::holds_alternative<wg_event::TrafficData>(e)) return true;
    }
    return false;
  }));
  for (const auto& e : events()) {
    if (const auto* t = std::get_if<wg_event::TrafficData>(&e)) {
      EXPECT_EQ(*t, (wg_event::TrafficData{.data = {.tx = 100, .rx = 250}, .peer = 42}));
    }
  }

  // A tray's State reads the counters the task took last, never those of an
  // adapter that has gone.
  driver_.set_counters(kName, 300, 400);
  EXPECT_EQ(run_value(tunnel_->adapter_traffic()), (data_model::TrafficData{.tx = 100, .rx = 250}));
  run(tunnel_->ensure_disconnected());
  EXPECT_FALSE(driver_.adapter(kName));
  EXPECT_EQ(run_value(tunnel_->adapter_traffic()), std::nullopt);
}

TEST_F(TunnelTest, AnAdapterThatVanishedOrLostItsConfigurationFailsThePassAndIsRebuiltAtOnce) {
  enum class Noticed { ByTrafficTask, ByPass };
  struct Case {
    std::string_view name;
    std::function<void(TunnelTest&)> fault;
    Noticed noticed;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"adapter gone, counters unreadable", [](TunnelTest& t) { t.driver_.lose_adapter(kName); },
       Noticed::ByTrafficTask, "adapter is gone"},
      {"configuration gone, counters unreadable", [](TunnelTest& t) { t.driver_.clear_configuration(kName); },
       Noticed::ByTrafficTask, "adapter lost its configuration"},
      {"adapter gone, next pass", [](TunnelTest& t) { t.driver_.lose_adapter(kName); }, Noticed::ByPass,
       "adapter is gone"},
      // Keys and peer still there, but every packet would leave with the
      // LAN's address.
      {"address gone, next pass",
       [](TunnelTest& t) { (void)t.ip_->delete_unicast_address(t.driver_.adapter(kName)->luid, ip("192.0.2.5"), 32); },
       Noticed::ByPass, "adapter lost its address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    const auto healthy = count("Tunnel is healthy");
    const auto public_probes = probes_->taken().size();
    c.fault(*this);
    if (c.noticed == Noticed::ByTrafficTask) {
      // Well before the sync period: the traffic task's next read.
      clock_.advance(1s);
    } else {
      tunnel_->wake_manager();
    }
    ASSERT_TRUE(eventually([&] { return manager_events().size() >= 2; }));
    // Never Installed for the adapter that is gone: down first, then the new one.
    EXPECT_EQ(manager_events(), (std::vector<WgEvent>{kUninstalled, kInstalled}));
    EXPECT_EQ(count("Tunnel adapter failed its check, rebuilding: " + std::string(c.reason)), 1u);
    EXPECT_EQ(count("Syncing tunnel state by timeout"), 0u);
    EXPECT_EQ(count("Tunnel is healthy"), healthy + 1);
    // The check came before any probe; the bring-up probed afresh.
    const auto taken = probes_->taken();
    ASSERT_EQ(taken.size(), public_probes + 3);
    EXPECT_EQ(taken[public_probes], "icmp 192.0.2.1");
    const auto adapter = driver_.adapter(kName);
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->config);
    EXPECT_EQ(adapter->config->peers.size(), 1u);
    EXPECT_TRUE(has_peer_route());
    const auto addresses = ip_->addresses();
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
                            [](const auto& held) { return std::get<1>(held) == ip("192.0.2.5"); }));

    end_case();
  }
}

// The driver's notice of an adapter that ended wakes the manager at once:
// neither the traffic task's next read nor the sync period is waited for.
TEST_F(TunnelTest, TheDriversNoticeOfAnEndedAdapterTakesTheTunnelDownAtOnce) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  driver_.lose_adapter(kName);
  driver_.emit(abi::kLogError, u"Adapter ended unexpectedly: mg0 (wireguard-go killed by signal 9)");
  ASSERT_TRUE(eventually([&] { return manager_events().size() >= 2; }));
  EXPECT_EQ(manager_events(), (std::vector<WgEvent>{kUninstalled, kInstalled}));
  EXPECT_EQ(count("Tunnel adapter failed its check, rebuilding: adapter is gone"), 1u);
  EXPECT_EQ(count("Adapter counters unreadable"), 0u);
  EXPECT_EQ(count("Syncing tunnel state by timeout"), 0u);
}

// Another program that keeps changing a big table the rules lead to: each
// change asks for a route check, and the monitor spaces them by what the
// last one took (40 times as long), so that they cannot take the machine.
TEST_F(TunnelTest, ACostlyRouteCheckSpacesThePassesAnotherTablesChangesAskFor) {
  route_changes_.emplace();
  start();
  connect();
  // The monitor's first second, whenever it started to wait.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(100ms);
    return count("Listening for routing changes") == 1;
  }));
  // Each look-up of the routes takes 500 ms: the next pass in 20 s.
  ip_->on_policy_routes([this] { clock_.advance(500ms); });
  const auto checks = [&] {
    const auto calls = ip_->calls();
    return std::count(calls.begin(), calls.end(), "policy_routes");
  };
  const auto before = checks();
  const auto another_table = [&] {
    const auto seen = count("Detected route change");
    platform::Route route;
    route.destination = ip("203.0.113.0");
    route.prefix = 25;
    route.gateway = ip("198.51.100.1");
    route_changes_->push(platform::route_change::Rules{.route = route, .origin = platform::route_change::Origin::Other});
    return eventually([&] { return count("Detected route change") == seen + 1; });
  };
  const auto first = clock_.now();
  ASSERT_TRUE(another_table());
  ASSERT_TRUE(eventually([&] { return checks() == before + 1; })) << "the first change's pass at once";
  // One change a second until just before the next pass is due.
  while (clock_.now() + 1s < first + 20s) {
    clock_.advance(1s);
    ASSERT_TRUE(another_table());
  }
  runtime_.block_on(base::async::testing::settle(50));
  EXPECT_EQ(checks(), before + 1) << "a pass before 40 times the check's time";
  clock_.advance(1s);
  EXPECT_TRUE(eventually([&] { return checks() == before + 2; })) << "the changes' pass";
}

// Each health check looks the adapter's networks up: one whose route is
// gone gets it back without taking the tunnel down.
TEST_F(TunnelTest, ARouteGoneFromTheAdapterIsPutBack) {
  struct Case {
    std::string_view name;
    std::function<void(FakeIpHelper&)> fault;
    std::vector<WgEvent> events;
    std::string_view log;
  };
  const auto without = [](const char* destination, std::uint8_t prefix) {
    return [destination, prefix](FakeIpHelper& helper) {
      auto routes = helper.routes();
      std::erase_if(routes, [&](const platform::RouteEntry& r) {
        return r.destination == ip(destination) && r.prefix_length == prefix;
      });
      helper.set_routes(std::move(routes));
    };
  };
  const std::vector<Case> cases = {
      {"half of the address space gone", without("128.0.0.0", 1), {kInstalled},
       "Tunnel routes failed their check, installing them again: Route to 128.0.0.0/1 is refused"},
      {"the other half gone", without("0.0.0.0", 1), {kInstalled},
       "Tunnel routes failed their check, installing them again: Route to 0.0.0.0/1 is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NO_FATAL_FAILURE(connect());
    c.fault(*ip_);
    ASSERT_TRUE(pass_with_events(c.events.size()));
    EXPECT_EQ(manager_events(), c.events);
    EXPECT_EQ(count(c.log), 1u);
    EXPECT_TRUE(has_route("128.0.0.0", 1));
    EXPECT_TRUE(has_route("0.0.0.0", 1));
    end_case();
  }
}

// A link flap under a first bring-up's private probe takes the probes'
// routes with it; the probe asked again must not make a tunnel of the half
// built adapter: it is reported installed only with its networks, their
// refusing routes and its DNS in place.
TEST_F(TunnelTest, AProbeLostWithTheRoutesOfAFirstBringUpEndsInTheWholeTunnel) {
  start();
  configure(sample_config());
  probes_->private_ok = false;
  bool flapped = false;
  probes_->observe = [&](const std::string& call) {
    if (flapped || !call.starts_with("icmp")) return;
    flapped = true;
    probes_->private_ok = true;
    auto routes = ip_->routes();
    std::erase_if(routes, [](const platform::RouteEntry& r) { return r.interface_luid != 4u; });
    ip_->set_routes(std::move(routes));
  };
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  ASSERT_TRUE(eventually([&] {
    const auto events = manager_events();
    return std::find(events.begin(), events.end(), kInstalled) != events.end();
  }));
  EXPECT_TRUE(flapped);
  EXPECT_TRUE(has_route("0.0.0.0", 1));
  EXPECT_TRUE(has_route("128.0.0.0", 1));
  EXPECT_TRUE(has_route("192.0.2.1", 32));
  EXPECT_EQ(refused(), (std::vector<std::string>{"0.0.0.0/1 6", "128.0.0.0/1 6", "192.0.2.1/32 6", "198.51.100.53/32 6"}));
  EXPECT_FALSE(ip_->dns().empty());
  EXPECT_EQ(count("Tunnel is healthy"), 1u);
  probes_->observe = nullptr;
}

// A teardown from outside (new routing policies, another configuration)
// during a bring-up's public probe removes the adapter that bring-up made:
// the probe that then passes does not report it installed, and leaves no
// mark of a finished bring-up for the next adapter. That one's probe is
// lost with its routes in a link flap, and it is reported installed only
// whole, with its networks.
TEST_F(TunnelTest, ATeardownUnderABringUpsPublicProbeLeavesNeitherAnInstalledReportNorItsMarkBehind) {
  const data_model::RoutingPolicy everything{.id = "p1",
                                             .next_hop_mode = data_model::NextHopMode::MarrowgateDefault,
                                             .traffic_selection_mode = data_model::TrafficSelectionMode::All,
                                             .selected_destination_networks = {},
                                             .custom_next_hop_ip = std::nullopt};
  struct Case {
    std::string_view name;
    std::function<base::async::Awaitable<void>(WgTunnel&)> teardown;
  };
  const std::vector<Case> cases = {
      {"new policies",
       [everything](WgTunnel& t) { return t.set_pbrs(data_model::RoutingPolicyCollection{{everything}}); }},
      {"another configuration", [](WgTunnel& t) { return t.set_interrupting_config(sample_config(8)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    configure(sample_config());
    std::atomic<bool> torn = false;
    bool flapped = false;
    {
      std::lock_guard lock(probes_->mutex);
      probes_->inside_public = [&]() -> base::async::Awaitable<bool> {
        co_await c.teardown(*tunnel_);
        {
          std::lock_guard inner(probes_->mutex);
          probes_->private_ok = false;
        }
        torn = true;
        co_return true;
      };
      // The next adapter's private probe goes with its routes.
      probes_->observe = [&](const std::string& call) {
        if (!torn || flapped || !call.starts_with("icmp")) return;
        flapped = true;
        probes_->private_ok = true;
        auto routes = ip_->routes();
        std::erase_if(routes, [](const platform::RouteEntry& r) { return r.interface_luid != 4u; });
        ip_->set_routes(std::move(routes));
      };
    }
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    const auto installed = [&] {
      const auto events = manager_events();
      return std::count(events.begin(), events.end(), kInstalled);
    };
    ASSERT_TRUE(eventually([&] { return torn && installed() > 0; }));
    run(base::async::testing::settle());
    EXPECT_TRUE(flapped);
    EXPECT_EQ(installed(), 1) << "the removed adapter was reported installed";
    EXPECT_EQ(count("The adapter was taken down during the bring-up (it passed)"), 1u);
    EXPECT_TRUE(has_route("0.0.0.0", 1)) << "installed without its networks";
    EXPECT_TRUE(has_route("128.0.0.0", 1)) << "installed without its networks";
    EXPECT_FALSE(ip_->dns().empty());
    {
      std::lock_guard lock(probes_->mutex);
      probes_->observe = nullptr;
    }
    end_case();
  }
}

// A route of another interface that captures a network of the tunnel, or
// lies inside one, fails the check; building the tunnel again does not
// remove it, so the rebuild fails the same check before it could report
// healthy, and the tunnel stays down until the route is gone.
TEST_F(TunnelTest, ARouteOfAnotherInterfaceInsideTheNetworksKeepsTheTunnelDownUntilItIsGone) {
  struct Case {
    std::string_view name;
    platform::RouteEntry route;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"a lower metric for a network", {ip("128.0.0.0"), 1, ip("198.51.100.1"), 4u, 4u, 1u},
       "Route to 128.0.0.0/1 leaves by another interface"},
      {"a more specific route at its address", {ip("128.0.0.0"), 2, ip("198.51.100.1"), 4u, 4u, 0u},
       "Route to 128.0.0.0/1 leaves by another interface"},
      {"a host route inside", {ip("203.0.113.80"), 32, ip("198.51.100.1"), 4u, 4u, 0u},
       "Route to 203.0.113.80/32 inside 128.0.0.0/1 leaves by another interface"},
  };
  const auto set_extra = [this](std::optional<platform::RouteEntry> extra, const platform::RouteEntry& like) {
    auto routes = ip_->routes();
    std::erase(routes, like);
    if (extra) routes.push_back(*extra);
    ip_->set_routes(std::move(routes));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto healthy = count("Tunnel is healthy");
    set_extra(c.route, c.route);
    // The check fails, the rebuild fails it again: down, twice, and why.
    ASSERT_TRUE(pass_with_events(3));
    const auto got = manager_events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], kUninstalled);
    EXPECT_EQ(got[1], kUninstalled);
    const auto* broken = std::get_if<wg_event::BrokenConfig>(&got[2]);
    ASSERT_TRUE(broken) << base::codec::diagnostic(got[2]);
    const auto* os = std::get_if<conn_probe_error::OsError>(&broken->error);
    ASSERT_TRUE(os);
    EXPECT_NE(os->value.find(c.reason), std::string::npos) << os->value;
    EXPECT_GE(count(c.reason), 2u);
    EXPECT_EQ(count("Tunnel is healthy"), healthy);
    // Still there: the next bring-up fails as well.
    ASSERT_TRUE(pass_with_events(2));
    const auto later = manager_events();
    EXPECT_EQ(std::count(later.begin(), later.end(), kInstalled), 0);
    EXPECT_EQ(count("Tunnel is healthy"), healthy);
    // Gone: the next pass brings the tunnel back by itself.
    set_extra(std::nullopt, c.route);
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    ASSERT_TRUE(pass_with_events(1));
    EXPECT_EQ(manager_events(), std::vector<WgEvent>{kInstalled});
    EXPECT_EQ(count("Tunnel is healthy"), healthy + 1);
    end_case();
  }
}

// Inside the networks may stand only what must stay on the LAN: the host
// route to the endpoint, and where the tunnel takes everything, the LAN's
// own on-link routes (its subnet, link-local). A network the tunnel was
// given by name, or a zone of the routing policies, is never left to a LAN
// that shares it.
TEST_F(TunnelTest, OnlyTheEndpointsRouteAndInFullTunnelTheLansSubnetMayStandInsideTheNetworks) {
  constexpr platform::Luid kLan = 4;
  struct Case {
    std::string_view name;
    std::optional<std::vector<IpNetwork>> networks;
    std::vector<data_model::RoutingPolicy> policies;
    std::vector<platform::RouteEntry> lan;
    bool connects;
  };
  const auto zone = std::vector<IpNetwork>{*data_model::parse_ip_network("203.0.113.0/24")};
  // Everything stays on the LAN but a zone that holds a subnet of the LAN.
  const std::vector<data_model::RoutingPolicy> zone_policies =
      zone_only_policies(*data_model::parse_ip_network("192.0.2.0/24"));
  // Everything through the tunnel but a network of the company's own LAN.
  const std::vector<data_model::RoutingPolicy> excluding_policies = {
      {.id = "office",
       .next_hop_mode = data_model::NextHopMode::LocalInterface,
       .traffic_selection_mode = data_model::TrafficSelectionMode::Specify,
       .selected_destination_networks = {*data_model::parse_ip_network("10.0.0.0/8")},
       .custom_next_hop_ip = std::nullopt}};
  const platform::RouteEntry lan_subnet{ip("203.0.113.0"), 25, ip("0.0.0.0"), 4u, kLan, 0u};
  const platform::RouteEntry zone_subnet{ip("192.0.2.128"), 25, ip("0.0.0.0"), 4u, kLan, 0u};
  const platform::RouteEntry link_local{ip("169.254.0.0"), 16, ip("0.0.0.0"), 4u, kLan, 1000u};
  const std::vector<Case> cases = {
      {"full tunnel, the LAN's subnet", std::nullopt, {}, {lan_subnet}, true},
      {"full tunnel, the LAN's subnet and link-local", std::nullopt, {}, {lan_subnet, link_local}, true},
      {"full tunnel but an excluded network, the LAN's subnet and link-local",
       std::nullopt,
       excluding_policies,
       {lan_subnet, link_local},
       true},
      {"a named network, the endpoint's route only", zone, {}, {}, true},
      {"a named network, the LAN's subnet", zone, {}, {lan_subnet}, false},
      {"a zone of the policies, nothing of the LAN inside", std::nullopt, zone_policies, {lan_subnet}, true},
      {"a zone of the policies, a subnet of the LAN inside", std::nullopt, zone_policies, {zone_subnet}, false},
      {"full tunnel, an on-link route no address is in",
       std::nullopt,
       {},
       {{ip("203.0.113.128"), 25, ip("0.0.0.0"), 4u, kLan, 0u}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.allowed_ips_override = c.networks;
    ip_->add_interface(kLan, platform::Guid{.data1 = 100});
    ASSERT_EQ(ip_->create_unicast_address(kLan, ip("203.0.113.10"), 25), platform::win32::kSuccess);
    ASSERT_EQ(ip_->create_unicast_address(kLan, ip("192.0.2.200"), 25), platform::win32::kSuccess);
    auto routes = ip_->routes();
    routes.insert(routes.end(), c.lan.begin(), c.lan.end());
    ip_->set_routes(std::move(routes));
    start();
    if (!c.policies.empty()) ASSERT_NO_FATAL_FAILURE(set_policies(c.policies));
    configure(sample_config());
    run(tunnel_->set_tunnel_intent(Intent::Connected));
    // Setting the policies tears the tunnel down more than once, and the
    // last teardown may come after the connect began: the outcome counts,
    // not the first event.
    const auto installed = [&] {
      const auto events = manager_events();
      return std::find(events.begin(), events.end(), kInstalled) != events.end();
    };
    ASSERT_TRUE(eventually([&] { return installed() || count("Unexpected error installing tunnel") > 0; }));
    EXPECT_EQ(installed(), c.connects) << ::testing::PrintToString(log_.without_time());
    end_case();
  }
  settings_.allowed_ips_override.reset();
}

// A refusing route another program deleted is held again by the next pass,
// so that it stands when the adapter's routes next go.
TEST_F(TunnelTest, ARefusingRouteDeletedByAnotherProgramIsHeldAgainByTheNextPass) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto held = refused();
  ASSERT_EQ(held.size(), 4u);
  platform::ForwardRow row;
  row.destination = ip("128.0.0.0");
  row.prefix_length = 1;
  row.next_hop = ip("0.0.0.0");
  row.metric = platform::kRejectRouteMetric;
  row.reject = true;
  ASSERT_EQ(ip_->delete_forward_entry(row), platform::win32::kSuccess);
  ASSERT_NE(refused(), held);
  ASSERT_TRUE(pass_with_events(1));
  EXPECT_EQ(manager_events(), std::vector<WgEvent>{kInstalled});
  EXPECT_EQ(refused(), held);
}

// From the first healthy bring-up the tunnel's networks are also held by
// refusing routes just under its own, through a rebuild and through
// bring-ups that fail while the manager tries again, until the tunnel is
// disconnected or stops; the tunnel tells its subscribers it is down before
// it lets them go.
TEST_F(TunnelTest, TheTunnelsNetworksAreRefusedUntilItIsDisconnectedOrStops) {
  const std::vector<std::string> held = {"0.0.0.0/1 6", "128.0.0.0/1 6", "192.0.2.1/32 6", "198.51.100.53/32 6"};
  struct Case {
    std::string_view name;
    std::function<void(TunnelTest&)> end;
  };
  const auto disconnect = [](TunnelTest& t) {
    t.run(t.tunnel_->set_tunnel_intent(Intent::Disconnected));
    ASSERT_TRUE(eventually([&] { return t.manager_events() == std::vector<WgEvent>{kUninstalled}; }));
  };
  const std::vector<Case> cases = {
      {"disconnect", disconnect},
      {"failed rebuilds, then a disconnect",
       [&](TunnelTest& t) {
         t.probes_->private_ok = false;
         t.driver_.lose_adapter(kName);
         ASSERT_TRUE(t.pass_with_events(3));
         EXPECT_EQ(t.manager_events()[2], (WgEvent{wg_event::BrokenConfig{
                                              .error = conn_probe_error::PrivateProbe{},
                                              .config_hash = hash_tunnel_config(sample_config())}}));
         EXPECT_EQ(t.refused(), held);
         ASSERT_TRUE(t.pass_with_events(2));
         EXPECT_EQ(t.refused(), held);
         {
           std::lock_guard lock(t.events_mutex_);
           t.events_.clear();
         }
         disconnect(t);
       }},
      {"stop", [](TunnelTest& t) { t.run(t.owner_->stop(t.clock_.now())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // What the rebuild's probes find: the networks still held.
    std::vector<std::vector<std::string>> while_probing;
    probes_->observe = [&](const std::string& call) {
      if (call.starts_with("icmp")) while_probing.push_back(refused());
    };
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(refused(), held);
    // The adapter's routes stay the winners.
    for (const auto& r : ip_->routes()) {
      if (r.interface_luid == kCreatedLuid) EXPECT_EQ(r.metric, 5u);
    }
    // A rebuild keeps them.
    driver_.lose_adapter(kName);
    ASSERT_TRUE(pass_with_events(2));
    EXPECT_EQ(manager_events(), (std::vector<WgEvent>{kUninstalled, kInstalled}));
    ASSERT_EQ(while_probing.size(), 2u);
    EXPECT_EQ(while_probing[1], held);
    EXPECT_EQ(refused(), held);
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    log_.clear();
    c.end(*this);
    // Released just after the tunnel reported itself down.
    EXPECT_TRUE(eventually([&] { return refused().empty(); })) << ::testing::PrintToString(refused());
    const auto lines = log_.without_time();
    const auto line_of = [&](std::string_view text) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.contains(text); });
    };
    const auto released = line_of("Releasing the tunnel's networks");
    ASSERT_NE(released, lines.end());
    EXPECT_LT(line_of("sending tunnel event uninstalled"), released) << "released before the subscribers were told";
    probes_->observe = nullptr;
    end_case();
  }
}

// A full tunnel fails while its networks are held: the agent's own hosts
// (its service by address, the telemetry endpoint and the public check by
// name, and the peer's endpoint) leave by the LAN's route past the holds
// before the online check runs, for the agent's own sockets only, so that
// the check finds the machine online and the service stays reachable; the
// system's name servers that the agent's own look-ups of the names ask are
// let out the same way; nothing else is, and a name whose address changed
// is followed. The exemptions go once the tunnel carries the networks again,
// and with the holds. A split tunnel's zones are never let out, whatever
// of the agent's lies in them.
TEST_F(TunnelTest, WhileTheNetworksAreHeldTheAgentsOwnHostsAndTheOnlineCheckLeaveByTheLan) {
  struct Case {
    std::string_view name;
    std::optional<std::vector<IpNetwork>> zone;
    std::vector<std::string> exempt;
    std::vector<data_model::RoutingPolicy> policies = {};
  };
  const std::vector<Case> cases = {
      {"full tunnel",
       std::nullopt,
       {"198.51.100.9/32 via 198.51.100.1 (own)", "203.0.113.20/32 via 198.51.100.1 (own)",
        "203.0.113.30/32 via 198.51.100.1 (own)", "203.0.113.40/32 via 198.51.100.1 (own)",
        "203.0.113.7/32 via 198.51.100.1 (own)"}},
      // A zone's addresses never leave by the LAN, the agent's own
      // traffic's neither.
      {"a zone with the service and the check",
       std::vector<IpNetwork>{boost::asio::ip::make_network_v4("203.0.113.0/28"),
                              boost::asio::ip::make_network_v4("203.0.113.32/28")},
       {}},
      {"an override of all IPv4",
       std::vector<IpNetwork>{boost::asio::ip::make_network_v4("0.0.0.0/1"),
                              boost::asio::ip::make_network_v4("128.0.0.0/1")},
       {"198.51.100.9/32 via 198.51.100.1 (own)", "203.0.113.20/32 via 198.51.100.1 (own)",
        "203.0.113.30/32 via 198.51.100.1 (own)", "203.0.113.40/32 via 198.51.100.1 (own)",
        "203.0.113.7/32 via 198.51.100.1 (own)"}},
      {"a zone of the policies with the service, the check and the endpoint", std::nullopt, {}, zone_only_policies()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.api = "203.0.113.20:8443";
    settings_.telemetry_endpoint = "https://telemetry.example/v1/events";
    settings_.allowed_ips_override = c.zone;
    {
      std::lock_guard lock(resolver_mutex_);
      resolver_ = {{"check.example", {ip("203.0.113.30")}}, {"telemetry.example", {ip("203.0.113.40")}}};
      name_servers_ = {ip("198.51.100.9")};
    }
    start();
    ASSERT_NO_FATAL_FAILURE(connect());
    if (!c.policies.empty()) {
      run(tunnel_->set_pbrs(data_model::RoutingPolicyCollection{c.policies}));
      ASSERT_TRUE(eventually([&] { return !manager_events().empty() && manager_events().back() == kInstalled; }));
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    const auto held = refused();
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(exempted().empty());
    std::vector<std::string> at_online_check;
    probes_->observe = [&](const std::string& call) {
      if (call.starts_with("outside")) at_online_check = exempted();
    };
    probes_->public_ok = false;
    ASSERT_TRUE(pass_with_events(2));
    EXPECT_EQ(manager_events(), (std::vector<WgEvent>{kUninstalled, wg_event::BrokenConfig{
                                                                        .error = conn_probe_error::PublicProbe{},
                                                                        .config_hash = hash_tunnel_config(sample_config())}}));
    EXPECT_EQ(at_online_check, c.exempt);
    EXPECT_EQ(refused(), held);
    // The next failure looks the names up again.
    {
      std::lock_guard lock(resolver_mutex_);
      resolver_["telemetry.example"] = {ip("203.0.113.41")};
    }
    ASSERT_TRUE(pass_with_events(2));
    // Once checked, the public probe's host is held again: the check through
    // the tunnel must never find it by the LAN.
    auto moved = c.exempt;
    std::replace(moved.begin(), moved.end(), std::string("203.0.113.40/32 via 198.51.100.1 (own)"),
                 std::string("203.0.113.41/32 via 198.51.100.1 (own)"));
    std::erase(moved, std::string("203.0.113.30/32 via 198.51.100.1 (own)"));
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(exempted(), moved);
    probes_->public_ok = true;
    ASSERT_TRUE(pass_with_events(1));
    EXPECT_EQ(manager_events().back(), kInstalled);
    EXPECT_TRUE(exempted().empty()) << ::testing::PrintToString(exempted());
    EXPECT_EQ(refused(), held);
    probes_->public_ok = false;
    ASSERT_TRUE(pass_with_events(2));
    EXPECT_EQ(exempted().empty(), c.exempt.empty());
    run(tunnel_->set_tunnel_intent(Intent::Disconnected));
    EXPECT_TRUE(eventually([&] { return refused().empty() && exempted().empty() && ip_->mark_rules().empty(); }))
        << ::testing::PrintToString(exempted());
    probes_->observe = nullptr;
    end_case();
  }
}

// The tunnel tells whoever keeps connections each time the way the
// machine's traffic goes changed (its routes installed or removed, the
// exemptions of the agent's own hosts withdrawn), once the change is made:
// the notices of each step below saw the routing table as that step left
// it. A pass that changes nothing tells nothing, so that no connection is
// dropped at every health check.
TEST_F(TunnelTest, EveryChangeOfTheWayTrafficGoesIsToldOnceMadeAndAPassThatChangesNothingTellsNothing) {
  settings_.api = "203.0.113.20:8443";
  settings_.telemetry_endpoint = "https://telemetry.example/v1/events";
  {
    std::lock_guard lock(resolver_mutex_);
    resolver_ = {{"check.example", {ip("203.0.113.30")}}, {"telemetry.example", {ip("203.0.113.40")}}};
    name_servers_ = {ip("198.51.100.9")};
  }
  // The routing table as each notice found it.
  std::vector<std::string> told;
  const auto table = [this] {
    std::string text = has_route("0.0.0.0", 1) ? "routed" : "unrouted";
    for (const auto& exemption : exempted()) text += " " + exemption.substr(0, exemption.find('/'));
    return text;
  };
  {
    std::lock_guard lock(paths_mutex_);
    on_path_changed_ = [&] { told.push_back(table()); };
  }
  const auto notices = [&] {
    std::lock_guard lock(paths_mutex_);
    return told;
  };
  start();
  // Whether the notices of a step saw what it changed.
  using Seen = std::function<bool(const std::vector<std::string>& notices)>;
  const auto last_is = [](std::string table) {
    return Seen([table](const std::vector<std::string>& n) { return !n.empty() && n.back() == table; });
  };
  struct Step {
    std::string_view name;
    std::function<void()> act;
    Seen seen;
  };
  const std::vector<Step> steps = {
      {"connect", [&] { ASSERT_NO_FATAL_FAILURE(connect()); }, last_is("routed")},
      {"a health check", [&] { ASSERT_TRUE(pass_with_events(1)); },
       [](const std::vector<std::string>& n) { return n.empty(); }},
      {"a failed pass: the routes removed, then the check's exemption withdrawn after the online check",
       [&] {
         probes_->public_ok = false;
         ASSERT_TRUE(pass_with_events(2));
       },
       [](const std::vector<std::string>& n) {
         return std::find(n.begin(), n.end(), "unrouted") != n.end() && !n.back().contains("203.0.113.30") &&
                n.back().starts_with("unrouted 198.51.100.9 203.0.113.20");
       }},
      {"the recovery: the routes installed, every exemption withdrawn",
       [&] {
         probes_->public_ok = true;
         ASSERT_TRUE(pass_with_events(1));
       },
       last_is("routed")},
      {"a disconnect",
       [&] {
         run(tunnel_->set_tunnel_intent(Intent::Disconnected));
         ASSERT_TRUE(eventually([&] { return !has_route("0.0.0.0", 1) && refused().empty(); }));
       },
       last_is("unrouted")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = notices().size();
    ASSERT_NO_FATAL_FAILURE(step.act());
    const auto of_step = [&] {
      const auto all = notices();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    EXPECT_TRUE(eventually([&] { return step.seen(of_step()); })) << ::testing::PrintToString(of_step());
  }
  // Taking an exemption changes the path of no connection made before.
  for (const auto& notice : notices()) EXPECT_FALSE(notice.contains("203.0.113.30")) << notice;
  {
    std::lock_guard lock(paths_mutex_);
    on_path_changed_ = nullptr;
  }
}

// The adapter's host route to the endpoint and the holds' exemption of the
// endpoint are host routes to the same host in the agent's own table,
// behind the one rule: while the networks are held and a bring-up is under
// way both stand, and neither one's removal takes the other, nor the rule
// while either stands. The tunnel's end leaves the table empty, and no rule.
TEST_F(TunnelTest, ThePeerRouteAndTheEndpointsExemptionNeverRemoveEachOtherNorTheirRule) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  // {the adapter's route, the exemption, the rule}
  const auto in_own_table = [&] {
    const auto own = ip_->table_routes(settings_.exemption_table);
    const auto has = [&](std::uint32_t metric) {
      return std::any_of(own.begin(), own.end(), [&](const platform::RouteEntry& r) {
        return r.destination == ip("203.0.113.7") && r.metric == metric;
      });
    };
    const bool ruled = ip_->mark_rules() == std::vector{std::pair{settings_.socket_mark, settings_.exemption_table}};
    return std::vector<bool>{has(kPeerRouteMetric), has(kExemptionRouteMetric), ruled};
  };
  EXPECT_EQ(in_own_table(), (std::vector<bool>{true, false, true}));
  probes_->public_ok = false;
  ASSERT_TRUE(pass_with_events(2));  // the health check fails: held, exempted
  EXPECT_EQ(in_own_table(), (std::vector<bool>{false, true, true}));
  // The bring-up's first probe comes before its networks' routes, which
  // end the exemptions.
  std::vector<bool> at_bring_up;
  probes_->observe = [&](const std::string& call) {
    if (call.starts_with("icmp")) at_bring_up = in_own_table();
  };
  ASSERT_TRUE(pass_with_events(2));  // a bring-up that fails
  EXPECT_EQ(at_bring_up, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(in_own_table(), (std::vector<bool>{false, true, true}));
  probes_->observe = nullptr;
  probes_->public_ok = true;
  ASSERT_TRUE(pass_with_events(1));
  EXPECT_EQ(manager_events().back(), kInstalled);
  EXPECT_EQ(in_own_table(), (std::vector<bool>{true, false, true}));
  run(tunnel_->set_tunnel_intent(Intent::Disconnected));
  EXPECT_TRUE(eventually([&] {
    return ip_->table_routes(settings_.exemption_table).empty() && ip_->mark_rules().empty();
  })) << ::testing::PrintToString(ip_->table_routes(settings_.exemption_table));
}

// Another program may delete the rule (a script that flushes the rules)
// while the holds keep their exemptions: each bring-up puts it back, or the
// driver's datagrams to the endpoint meet the hold and no bring-up ever
// succeeds.
TEST_F(TunnelTest, ARuleDeletedByAnotherProgramWhileHeldIsBackForTheNextBringUp) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto ruled = [&] {
    return ip_->mark_rules() == std::vector{std::pair{settings_.socket_mark, settings_.exemption_table}};
  };
  probes_->public_ok = false;
  ASSERT_TRUE(pass_with_events(2));  // the health check fails: held, exempted
  ASSERT_TRUE(ruled());
  ASSERT_EQ(ip_->delete_mark_rule(settings_.socket_mark, settings_.exemption_table), platform::win32::kSuccess);
  bool ruled_at_bring_up = false;
  probes_->observe = [&](const std::string& call) {
    if (call.starts_with("icmp")) ruled_at_bring_up = ruled();
  };
  probes_->public_ok = true;
  ASSERT_TRUE(pass_with_events(1));
  probes_->observe = nullptr;
  EXPECT_TRUE(ruled_at_bring_up);
  EXPECT_EQ(manager_events().back(), kInstalled);
  EXPECT_TRUE(ruled());
}

// What an agent that ended without its stop (killed) held: the next start
// removes every route of the agent's own (the refusing routes, the
// exemptions, the adapter's routes and its host route to the endpoint) and
// the rule that leads its own sockets to their exemptions, and never
// another program's route, a refusing one among them.
TEST_F(TunnelTest, TheRoutesAnEndedAgentHeldAreRemovedAtTheNextStartAndNoOtherProgramsRoute) {
  // Of the same shapes as the agent's, beside what it holds.
  const platform::RouteEntry foreign_refusal{ip("2001:db8:77::"), 48, ip("::"), 0u, 0u, 6u, true};
  const platform::RouteEntry foreign_host{ip("2001:db8::20"), 128, ip("fe80::1"), 4u, 4u, 7u};
  auto table = ip_->routes();
  table.push_back(foreign_refusal);
  table.push_back(foreign_host);
  ip_->set_routes(table);
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  probes_->public_ok = false;
  probes_->private_ok = false;
  ASSERT_TRUE(pass_with_events(2));
  ASSERT_FALSE(refused().empty());
  const auto own = ip_->own_routes();
  ASSERT_TRUE(std::any_of(own.begin(), own.end(), [](const platform::RouteEntry& r) {
    return r.metric == kExemptionRouteMetric && r.destination == ip("203.0.113.7");
  })) << ::testing::PrintToString(own);
  ASSERT_EQ(ip_->mark_rules().size(), 1u);
  // The next agent's start, on the kernel's table as the first one left it.
  const auto removed = platform::remove_leftover_routes(*ip_, own_route_shapes(settings_.exemption_table));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, own.size() + 1) << "the routes and the rule for the agent's own sockets";
  EXPECT_TRUE(ip_->own_routes().empty()) << ::testing::PrintToString(ip_->own_routes());
  EXPECT_TRUE(ip_->mark_rules().empty());
  EXPECT_TRUE(refused().empty());
  const auto routes = ip_->routes();
  EXPECT_NE(std::find(routes.begin(), routes.end(), foreign_refusal), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), foreign_host), routes.end());
  EXPECT_EQ(std::count_if(routes.begin(), routes.end(),
                          [](const platform::RouteEntry& r) { return r.destination.is_unspecified() && r.prefix_length == 0; }),
            1);
}

// Bring-ups that keep failing the same way wait out a back-off that grows
// from the second failure, whatever else wakes the manager meanwhile; a
// change of the user's (a disconnect here) is acted on at once.
TEST_F(TunnelTest, BringUpsThatFailTheSameWayBackOffButAChangeGoesAtOnce) {
  start();
  configure(sample_config());
  probes_->private_ok = false;
  const auto tries = [&] { return count("Connect error"); };
  const auto settle = [&] { run(base::async::testing::settle()); };
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  ASSERT_TRUE(eventually([&] { return tries() == 1; }));
  driver_notice_();
  ASSERT_TRUE(eventually([&] { return tries() == 2; }));
  // From here each try waits 3 s, then 6 s, however often the notice comes.
  for (const auto wait : {3s, 6s}) {
    const auto before = tries();
    driver_notice_();
    settle();
    clock_.advance(wait - 1ms);
    driver_notice_();
    settle();
    EXPECT_EQ(tries(), before) << "tried again within " << wait.count() << " s";
    clock_.advance(1ms);
    EXPECT_TRUE(eventually([&] { return tries() == before + 1; }));
  }
  const auto before = tries();
  const auto uninstalled = count("sending tunnel event uninstalled");
  run(tunnel_->set_tunnel_intent(Intent::Disconnected));
  EXPECT_TRUE(eventually([&] { return count("sending tunnel event uninstalled") > uninstalled; }));
  EXPECT_EQ(tries(), before);
  // Connected again by the user: tried at once, the count begun anew.
  run(tunnel_->set_tunnel_intent(Intent::Connected));
  EXPECT_TRUE(eventually([&] { return tries() == before + 1; }));
  driver_notice_();
  EXPECT_TRUE(eventually([&] { return tries() == before + 2; }));
}

TEST_F(TunnelTest, StopEndsTheTasksAndRemovesTheAdapterWithItsHostRouteAndDns) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(has_peer_route());
  ASSERT_FALSE(ip_->dns().empty());
  run(owner_->stop(clock_.now()));
  EXPECT_FALSE(driver_.adapter(kName));
  EXPECT_FALSE(has_peer_route());
  EXPECT_TRUE(ip_->mark_rules().empty());
  EXPECT_TRUE(ip_->dns().empty());
  // No task is left to bring it back.
  const auto calls = driver_.calls().size();
  tunnel_->wake_manager();
  clock_.advance(60s);
  run(base::async::testing::settle());
  EXPECT_EQ(driver_.calls().size(), calls);
  run(owner_->stop(clock_.now()));  // a second stop returns at once
}

TEST_F(TunnelTest, SetPbrsTearsDownOnlyForDifferentPolicies) {
  const auto policy = [](std::string id, const char* network) {
    return data_model::RoutingPolicy{.id = std::move(id),
                                     .next_hop_mode = data_model::NextHopMode::LocalInterface,
                                     .traffic_selection_mode = data_model::TrafficSelectionMode::Specify,
                                     .selected_destination_networks = {*data_model::parse_ip_network(network)},
                                     .custom_next_hop_ip = std::nullopt};
  };
  const auto a = policy("a", "198.51.100.0/24");
  const auto b = policy("b", "203.0.113.0/24");
  struct Step {
    std::string_view name;
    std::vector<data_model::RoutingPolicy> policies;
    bool changes;
    std::vector<data_model::RoutingPolicy> stored;
  };
  const std::vector<Step> steps = {
      {"first list", {a, b}, true, {a, b}},
      {"equal", {a, b}, false, {a, b}},
      {"reordered", {b, a}, false, {a, b}},
      {"a duplicate in place of another", {a, a}, true, {a, a}},
      {"one removed", {a}, true, {a}},
      {"same id, other network", {policy("a", "192.0.2.0/24")}, true, {policy("a", "192.0.2.0/24")}},
      {"empty", {}, true, {}},
      {"empty again", {}, false, {}},
  };
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto updates = count("PBRs updated");
    const auto teardowns = count("sending tunnel event uninstalled");
    const auto passes = count("Syncing tunnel state by request");
    run(tunnel_->set_pbrs(data_model::RoutingPolicyCollection{step.policies}));
    // Torn down by the change itself, then again by the pass it wakes
    // (the intent is Disconnected).
    if (step.changes) {
      ASSERT_TRUE(eventually([&] { return count("sending tunnel event uninstalled") == teardowns + 2; }));
    }
    run(base::async::testing::settle());
    EXPECT_EQ(count("PBRs updated"), updates + (step.changes ? 1 : 0));
    EXPECT_EQ(count("sending tunnel event uninstalled"), teardowns + (step.changes ? 2 : 0));
    EXPECT_EQ(count("Syncing tunnel state by request"), passes + (step.changes ? 1 : 0));
    EXPECT_EQ(run_value(tunnel_->routing_policies()).policies, step.stored);
  }
}

// The network list's failure is logged with what caused it, or the
// diagnostics show only its outer words.
TEST_F(TunnelTest, AFailedNetworkListIsLoggedWithItsCauses) {
  log_networks_ = [](WgAdapter&) -> base::Result<void> {
    return base::fail("stats", base::Error("get connection profiles", base::Error("access denied")));
  };
  start();
  run(tunnel_->log_adapter_info());
  EXPECT_EQ(count(" WARN manager::wireguard: Error logging adapter info stats\n\nCaused by:\n"
                  "    0: get connection profiles\n    1: access denied"),
            1u)
      << ::testing::PrintToString(log_.without_time());
}

TEST(PublicProbeHost, HostPartOfTheAddress) {
  EXPECT_EQ(public_probe_host(*parse_uri("http://check.example:8080/x")), "check.example");
  EXPECT_EQ(public_probe_host(*parse_uri("https://[2001:db8::1]:443/")), "2001:db8::1");
  EXPECT_EQ(public_probe_host(*parse_uri("/only/a/path")), std::nullopt);
}

}  // namespace
}  // namespace manager::wireguard
