// The route-change monitor over a scripted routing table and a manual
// clock: the default gateway at start and on changes, one wake 3 s after
// the first change of a burst or at once for the tunnel's networks, and how
// it ends.
#include "manager/src/wireguard/route_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_route_watcher.hpp"

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;
using platform::IpAddress;
using platform::Route;
using platform::RouteChange;
namespace change = platform::route_change;

IpAddress ip_of(const char* text) { return boost::asio::ip::make_address(text); }

Route route(const char* destination, std::uint8_t prefix, std::optional<const char*> gateway) {
  Route r;
  r.destination = ip_of(destination);
  r.prefix = prefix;
  if (gateway) r.gateway = ip_of(*gateway);
  r.ifindex = 2;
  r.metric = 10;
  return r;
}

using base::async::testing::eventually;

// A tunnel of one zone, and another program's change of a table the rules
// lead to inside it (the `i`th of a series, each another route).
TunnelView zone_tunnel() {
  return {.adapters = {77}, .networks = {boost::asio::ip::make_network_v4("203.0.113.0/24")}};
}
change::Rules another_tables_change(int i) {
  return change::Rules{.route = route("203.0.113.0", static_cast<std::uint8_t>(25 + i % 8), "192.0.2.1"),
                       .origin = change::Origin::Other};
}

class RouteMonitorTest : public ::testing::Test {
 protected:
  RouteMonitorTest() {
    auto [tx, rx] = base::async::mpsc::channel<Wake>(1);
    wake_tx_.emplace(std::move(tx));
    wake_rx_.emplace(std::move(rx));
  }
  ~RouteMonitorTest() override {
    if (monitor_) runtime_.block_on(monitor_->stop(clock_.now() + 10s));
  }

  void start() {
    monitor_.emplace(spawn_route_monitor(runtime_.executor(), clock_, routes_.factory(), *wake_tx_,
                                         [this](std::optional<IpAddress> gateway) {
                                           std::lock_guard lock(mutex_);
                                           gateways_.push_back(gateway);
                                         }));
  }

  // Starts the monitor for a tunnel that holds `tunnel`, and lets its first
  // second pass.
  void start_listening_for(TunnelView tunnel) {
    set_view(std::move(tunnel));
    monitor_.emplace(spawn_route_monitor(runtime_.executor(), clock_, routes_.factory(), *wake_tx_,
                                         [](std::optional<IpAddress>) {}, [this] {
                                           std::lock_guard lock(view_mutex_);
                                           return view_;
                                         }));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return count("Listening for routing changes") == 1; }));
  }

  // What the tunnel tells the monitor it holds from now on.
  void set_view(TunnelView tunnel) {
    std::lock_guard lock(view_mutex_);
    view_ = std::move(tunnel);
  }

  // Starts the monitor and lets its first second pass.
  void start_listening() {
    start();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return count("Listening for routing changes") == 1; }));
  }

  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log_.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Pushes changes and waits until the monitor has taken them all; changes
  // of the rules and other tables, which report no gateway, until it has
  // handled them (a look-up on the blocking pool included) and waits for
  // the next.
  void push(const std::vector<RouteChange>& changes) {
    const std::size_t before = count("Detected route change: ");
    const int reads = routes_.reads();
    for (const auto& c : changes) routes_.push(c);
    ASSERT_TRUE(eventually([&] { return count("Detected route change: ") == before + changes.size(); }));
    if (std::all_of(changes.begin(), changes.end(),
                    [](const RouteChange& c) { return std::holds_alternative<change::Rules>(c); })) {
      ASSERT_TRUE(eventually([&] { return routes_.reads() == reads + static_cast<int>(changes.size()); }));
    }
    settle();
  }

  // Lets every handler queued so far run (one worker thread: in order), so
  // that an aborted wait is gone and a new one armed.
  void settle() { runtime_.block_on(base::async::testing::settle(50)); }

  // Waits until exactly `n` timers are armed (aborted waits gone).
  void await_sleepers(std::size_t n) {
    settle();
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == n; })) << clock_.sleepers();
  }

  int take_wakes() {
    int n = 0;
    while (wake_rx_->try_recv()) ++n;
    return n;
  }

  // Advances the clock by `d` and lets what that woke run.
  void advance(base::async::Clock::Duration d) {
    clock_.advance(d);
    settle();
  }

  // Lets `d` pass: no wake before its last millisecond, then one.
  ::testing::AssertionResult one_wake_at_the_end_of(base::async::Clock::Duration d) {
    advance(d - 1ms);
    if (const int early = take_wakes(); early != 0) return ::testing::AssertionFailure() << early << " wake(s) before";
    clock_.advance(1ms);
    if (!eventually([&] { return take_wakes() == 1; })) return ::testing::AssertionFailure() << "no wake at the end";
    return ::testing::AssertionSuccess();
  }

  std::vector<std::optional<IpAddress>> gateways() {
    std::lock_guard lock(mutex_);
    return gateways_;
  }

  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  base::async::ManualClock clock_;
  platform::testing::FakeRouteSource routes_;
  base::log::LogCapture log_;
  std::optional<base::async::mpsc::Sender<Wake>> wake_tx_;
  std::optional<base::async::mpsc::Receiver<Wake>> wake_rx_;
  std::mutex mutex_;
  std::vector<std::optional<IpAddress>> gateways_;
  // What the tunnel holds, as the monitor asks.
  std::mutex view_mutex_;
  TunnelView view_;
  std::optional<RouteMonitor> monitor_;
};

TEST_F(RouteMonitorTest, ReportsTheDefaultGatewayOneSecondAfterStart) {
  routes_.set_routes({route("198.51.100.0", 24, std::nullopt), route("0.0.0.0", 0, "192.0.2.1"),
                      route("0.0.0.0", 0, "0.0.0.0")});
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(gateways().empty());
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return count("Listening for routing changes") == 1; }));
  EXPECT_EQ(gateways(), (std::vector<std::optional<IpAddress>>{ip_of("192.0.2.1")}));
  EXPECT_EQ(count(" INFO manager::wireguard: Default route Route { destination: 0.0.0.0, prefix: 0, gateway: "
                  "Some(192.0.2.1), ifindex: Some(2), metric: Some(10), luid: None }"),
            1u);
}

TEST_F(RouteMonitorTest, NoDefaultRouteOrAFailedListingSendsNothingAtStart) {
  for (bool failed_listing : {false, true}) {
    SCOPED_TRACE(failed_listing);
    if (failed_listing) routes_.fail_listing("table unavailable");
    start_listening();
    EXPECT_TRUE(gateways().empty());
    EXPECT_EQ(count("Default route"), 0u);
    runtime_.block_on(monitor_->stop(clock_.now() + 10s));
    monitor_.reset();
    log_.clear();
  }
}

// Changes that keep coming (another VPN, containers, a network manager)
// cannot put the wake off: it comes 3 s after the first change of a burst,
// and the next change starts the next burst.
TEST_F(RouteMonitorTest, ABurstOfChangesGivesOneWakeThreeSecondsAfterTheFirst) {
  start_listening();
  for (int i = 0; i < 5; ++i) {
    push({change::Add{route("198.51.100.0", static_cast<std::uint8_t>(24 + i), std::nullopt)}});
    await_sleepers(1);  // the one pending wait, however many changes
    clock_.advance(400ms);
  }
  clock_.advance(999ms);  // 2.999 s after the first change
  EXPECT_EQ(take_wakes(), 0);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return take_wakes() == 1; }));
  EXPECT_EQ(count("interrupting because of route change"), 1u);

  // An unrelated route added and deleted every 1.5 s for 30 s: a wake at
  // least every 3 s, never one per change.
  int wakes = 0;
  for (int i = 0; i < 20; ++i) {
    const auto unrelated = route("192.0.2.0", 24, std::nullopt);
    if (i % 2 == 0) {
      push({change::Add{unrelated}});
    } else {
      push({change::Delete{unrelated}});
    }
    await_sleepers(1);
    clock_.advance(1500ms);
    settle();
    wakes += take_wakes();
  }
  EXPECT_EQ(wakes, 10);
}

// Another program that keeps changing a table the rules lead to (a routing
// daemon's) cannot keep the check running: the first change wakes at once,
// the rest fold into one wake every 2 s, and the last one still gets its
// wake.
TEST_F(RouteMonitorTest, AnotherTablesChangesFoldIntoOneWakeEveryTwoSeconds) {
  start_listening_for(zone_tunnel());

  push({another_tables_change(0)});
  EXPECT_TRUE(eventually([&] { return take_wakes() == 1; })) << "the first change at once";
  // One change every 100 ms for 3 s.
  int wakes = 0;
  for (int i = 1; i <= 30; ++i) {
    clock_.advance(100ms);
    push({another_tables_change(i)});
    wakes += take_wakes();
  }
  settle();
  wakes += take_wakes();
  EXPECT_EQ(wakes, 1) << "one wake 2 s after the first";
  EXPECT_TRUE(one_wake_at_the_end_of(1s)) << "the last changes' wake, 2 s after the one before";
  clock_.advance(10s);
  settle();
  EXPECT_EQ(take_wakes(), 0);
}

// However large that table, its changes take a bounded share of a core:
// after a route check that took long, the next wake for them waits 40 times
// as long (never less than the 2 s), the first change of a burst still
// wakes at once and the last one still gets its wake.
TEST_F(RouteMonitorTest, AnotherTablesChangesWaitLongerTheLongerTheLastCheckTook) {
  const TunnelView tunnel = zone_tunnel();
  start_listening_for(tunnel);
  struct Case {
    std::chrono::milliseconds check_cost;
    std::chrono::milliseconds gap;
  };
  int i = 0;
  for (const Case c : {Case{0ms, 2s}, Case{50ms, 2s}, Case{100ms, 4s}, Case{800ms, 32s}, Case{3s, 120s},
                       Case{20ms, 2s}}) {
    SCOPED_TRACE(c.check_cost.count());
    // The first change of a burst: its check is the one that took so long.
    set_view(tunnel);
    push({another_tables_change(i++)});
    ASSERT_TRUE(eventually([&] { return take_wakes() == 1; })) << "the first change at once";
    TunnelView checked = tunnel;
    checked.check_cost = c.check_cost;
    set_view(checked);
    // One change a second until the next wake.
    const auto first = clock_.now();
    int early = 0;
    while (clock_.now() - first + 1s < c.gap) {
      advance(1s);
      push({another_tables_change(i++)});
      early += take_wakes();
    }
    EXPECT_EQ(early, 0) << "a wake before the gap";
    EXPECT_TRUE(one_wake_at_the_end_of(c.gap - (clock_.now() - first))) << "the changes' wake, at the gap";
    // Quiet long enough for the next burst to wake at once.
    advance(10min);
    EXPECT_EQ(take_wakes(), 0);
  }
}

// The long wait after a costly check holds only another table's changes:
// any other change wakes as it would without them, and its pass sees them,
// so the next of them waits the gap from that pass.
TEST_F(RouteMonitorTest, AnotherTablesLongWaitPutsOffNoOtherWake) {
  const TunnelView tunnel = zone_tunnel();
  start_listening_for(tunnel);
  const auto another_tables = another_tables_change(0);
  push({another_tables});
  ASSERT_TRUE(eventually([&] { return take_wakes() == 1; }));
  TunnelView checked = tunnel;
  checked.check_cost = 3s;  // the next of them in 120 s
  set_view(checked);

  advance(1s);
  push({another_tables});
  advance(1s);
  push({change::Add{route("192.0.2.0", 24, std::nullopt)}});  // unrelated: the burst's 3 s
  EXPECT_TRUE(one_wake_at_the_end_of(3s)) << "3 s after the unrelated change";

  advance(1s);
  push({another_tables});
  advance(1s);
  push({change::Rules{.route = std::nullopt, .origin = change::Origin::Other}});
  EXPECT_TRUE(eventually([&] { return take_wakes() == 1; })) << "a rule change at once";

  advance(1s);
  push({another_tables});
  EXPECT_TRUE(one_wake_at_the_end_of(119s)) << "120 s after the rule change's pass";
}

// Another table's change that sends a part of the tunnel's networks by
// another interface (a capture, as the look-up of its own part through the
// rules tells) is checked at once, however long the wait for the rest of
// them; one the look-up cannot be made for is too. Only a change of the
// tunnel's networks costs that look-up, and the rest still wait.
TEST_F(RouteMonitorTest, AnotherTablesChangeThatSendsPartOfTheNetworksElsewhereWakesAtOnce) {
  const TunnelView tunnel = zone_tunnel();
  start_listening_for(tunnel);
  push({another_tables_change(0)});
  ASSERT_TRUE(eventually([&] { return take_wakes() == 1; })) << "the first change at once";
  TunnelView checked = tunnel;
  checked.check_cost = 3s;  // the next of them in 120 s
  set_view(checked);
  EXPECT_EQ(routes_.sent_elsewhere_asked(), 1);

  struct Case {
    const char* name;
    std::function<void()> answer;
    RouteChange change;
    bool at_once;
    int asked;
  };
  const auto other = [](const char* destination, std::uint8_t prefix) {
    return change::Rules{.route = route(destination, prefix, "192.0.2.1"), .origin = change::Origin::Other};
  };
  const std::vector<Case> cases = {
      {"sends nothing elsewhere", [&] { routes_.set_sent_elsewhere(false); }, another_tables_change(1), false, 1},
      {"a capture", [&] { routes_.set_sent_elsewhere(true); }, another_tables_change(2), true, 1},
      {"a wider route that holds the zone", [&] { routes_.set_sent_elsewhere(true); }, other("0.0.0.0", 0), true, 1},
      {"the look-up fails", [&] { routes_.fail_sent_elsewhere("no socket"); }, another_tables_change(3), true, 1},
      {"outside the tunnel's networks", [&] { routes_.set_sent_elsewhere(true); }, other("198.51.100.0", 24), false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    const int asked = routes_.sent_elsewhere_asked();
    advance(1s);
    push({c.change});
    EXPECT_EQ(routes_.sent_elsewhere_asked() - asked, c.asked);
    if (c.at_once) {
      EXPECT_TRUE(eventually([&] { return take_wakes() == 1; })) << "no wake at once";
    } else {
      EXPECT_EQ(take_wakes(), 0) << "a wake before the gap";
    }
  }
  // The last one's, as any unrelated change's: 3 s after it.
  EXPECT_TRUE(one_wake_at_the_end_of(3s));

  // With no adapter nothing is looked up.
  set_view(TunnelView{});
  const int asked = routes_.sent_elsewhere_asked();
  push({another_tables_change(5)});
  EXPECT_EQ(routes_.sent_elsewhere_asked(), asked);
}

TEST_F(RouteMonitorTest, EachKindOfChangeAndWhatItReports) {
  struct Case {
    std::string_view name;
    RouteChange change;
    std::string_view line;                                  // empty: none besides the detection
    std::vector<std::optional<IpAddress>> at_once, after_1s;  // gateway reports
  };
  const std::vector<Case> cases = {
      {"new IPv4 default", change::Add{route("0.0.0.0", 0, "192.0.2.1")},
       " INFO manager::wireguard: New default gateway: Some(192.0.2.1)", {}, {ip_of("192.0.2.1")}},
      {"IPv4 default removed", change::Delete{route("0.0.0.0", 0, "192.0.2.1")},
       " INFO manager::wireguard: Default gateway removed: Some(192.0.2.1)", {std::nullopt}, {std::nullopt}},
      {"new IPv6 default", change::Add{route("::", 0, "2001:db8::1")}, "", {}, {}},
      {"IPv6 default removed", change::Delete{route("::", 0, "2001:db8::1")},
       " INFO manager::wireguard: Default gateway removed: Some(2001:db8::1)", {std::nullopt}, {std::nullopt}},
      {"on-link route added", change::Add{route("198.51.100.0", 24, std::nullopt)}, "", {}, {}},
      {"on-link route removed", change::Delete{route("198.51.100.0", 24, std::nullopt)}, "", {}, {}},
      {"default changed", change::Change{route("0.0.0.0", 0, "192.0.2.9")}, "", {}, {}},
      {"non-default removed", change::Delete{route("203.0.113.0", 24, "192.0.2.1")}, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_listening();
    push({c.change});
    if (!c.line.empty()) EXPECT_TRUE(eventually([&] { return count(c.line) == 1; }));
    EXPECT_EQ(gateways(), c.at_once);
    await_sleepers(c.after_1s.size() > c.at_once.size() ? 2 : 1);
    clock_.advance(1s);
    EXPECT_TRUE(eventually([&] { return gateways() == c.after_1s; }));
    clock_.advance(2s);
    EXPECT_TRUE(eventually([&] { return take_wakes() == 1; }));
    runtime_.block_on(monitor_->stop(clock_.now() + 10s));
    monitor_.reset();
    log_.clear();
    gateways_.clear();
  }
}

// Notifications the system dropped may have held the default route's
// change: the table is read again and its default gateway (or none) sent,
// and the manager is woken as after any change.
TEST_F(RouteMonitorTest, LostNotificationsSendTheGatewayOfTheTableAsItIsNow) {
  start_listening();
  routes_.set_routes({route("198.51.100.0", 24, std::nullopt), route("0.0.0.0", 0, "192.0.2.9")});
  push({change::Lost{}});
  EXPECT_TRUE(eventually([&] { return gateways() == std::vector<std::optional<IpAddress>>{ip_of("192.0.2.9")}; }));
  routes_.set_routes({route("198.51.100.0", 24, std::nullopt)});
  push({change::Lost{}});
  EXPECT_TRUE(eventually(
      [&] { return gateways() == std::vector<std::optional<IpAddress>>{ip_of("192.0.2.9"), std::nullopt}; }));
  EXPECT_EQ(count(" WARN manager::wireguard: Route change notifications were lost, reading the routing table again"),
            2u);
  EXPECT_EQ(count(" INFO manager::wireguard: Default route Route { destination: 0.0.0.0, prefix: 0, gateway: "
                  "Some(192.0.2.9)"),
            1u);
  await_sleepers(1);
  clock_.advance(3s);
  EXPECT_TRUE(eventually([&] { return take_wakes() == 1; }));
}

// A route from the list of a removed adapter's, a flap's, or a failed
// bring-up's: each flushed interface reads the table again; the lines say
// so only when something is new.
TEST_F(RouteMonitorTest, FlushedRoutesReadTheTableQuietlyAndTheDefaultRouteIsLoggedWhenItChanges) {
  routes_.set_routes({route("0.0.0.0", 0, "192.0.2.9")});
  start_listening();
  for (int i = 0; i < 50; ++i) routes_.push(change::Flushed{.ifindex = 7, .luid = std::nullopt, .origin = {}});
  ASSERT_TRUE(eventually([&] { return gateways().size() == 51; }));
  routes_.set_routes({route("0.0.0.0", 0, "192.0.2.1")});
  push({change::Flushed{.ifindex = 7, .luid = std::nullopt, .origin = {}}});
  ASSERT_TRUE(eventually([&] { return gateways().size() == 52; }));
  EXPECT_EQ(gateways().back(), ip_of("192.0.2.1"));
  EXPECT_EQ(count("Route change notifications were lost"), 0u);
  EXPECT_EQ(count(" INFO manager::wireguard: Default route Route"), 2u);
  EXPECT_EQ(count(" INFO manager::wireguard: Default route Route { destination: 0.0.0.0, prefix: 0, gateway: "
                  "Some(192.0.2.1)"),
            1u);
}

// What each change asks of the tunnel's manager, against a tunnel with the
// adapter 77 (and the removed 76) routing 203.0.113.0/24 and 2000::/3.
TEST_F(RouteMonitorTest, EachChangeWakesAtOnceAfterTheBurstOrNotAtAll) {
  constexpr platform::Luid kTunnelAdapter = 77;
  const auto at = [](Route r, std::optional<platform::Luid> luid) {
    r.luid = luid;
    return r;
  };
  const auto refusing = [](Route r) {
    r.refusing = true;
    r.ifindex.reset();
    return r;
  };
  const Route zone_host = route("203.0.113.7", 32, "192.0.2.1");
  const Route zone = at(route("203.0.113.0", 24, std::nullopt), kTunnelAdapter);
  const Route unrelated = route("198.51.100.0", 24, std::nullopt);
  using enum platform::route_change::Origin;
  using enum Urgency;
  struct Case {
    std::string_view name;
    RouteChange change;
    Urgency expected;
  };
  const std::vector<Case> cases = {
      {"a LAN route inside a zone", change::Add{zone_host}, Now},
      {"a lower-metric LAN route for a zone", change::Change{at(route("203.0.113.0", 24, "192.0.2.1"), 5)}, Now},
      {"the tunnel's route deleted", change::Delete{zone}, Now},
      {"the tunnel's refusing route deleted", change::Delete{refusing(route("203.0.113.0", 24, std::nullopt))}, Now},
      {"the tunnel's address removed", change::Flushed{.ifindex = 9, .luid = kTunnelAdapter, .origin = Other}, Now},
      {"an unrelated route", change::Add{unrelated}, Soon},
      {"an unrelated route deleted", change::Delete{unrelated}, Soon},
      {"lost notifications", change::Lost{}, Soon},
      {"a policy rule", change::Rules{}, Now},
      {"another table's route inside a zone", change::Rules{.route = zone_host, .origin = Other}, Now},
      {"another table's route holding a zone", change::Rules{.route = route("0.0.0.0", 0, "192.0.2.1"), .origin = Other},
       Now},
      {"a throw inside a zone", change::Rules{.route = route("203.0.113.7", 32, std::nullopt), .origin = Other}, Now},
      {"another table's refusing route inside a zone",
       change::Rules{.route = refusing(route("203.0.113.0", 25, std::nullopt)), .origin = Other}, Now},
      {"another table's unrelated route", change::Rules{.route = unrelated, .origin = Other}, Soon},
      {"the agent's own rule", change::Rules{.route = std::nullopt, .origin = ThisProcess}, None},
      {"another table's route of an interface gone", change::Rules{.route = zone_host, .origin = InterfaceGone}, None},
      {"another table's link-local route", change::Rules{.route = route("fe80::", 64, std::nullopt), .origin = Other},
       None},
      {"another interface's address removed", change::Flushed{.ifindex = 2, .luid = 3, .origin = Other}, Soon},
      {"the agent's own route", change::Add{zone_host, ThisProcess}, None},
      {"the agent's own route deleted", change::Delete{zone, ThisProcess}, None},
      {"the agent's own address removed", change::Flushed{.ifindex = 9, .luid = kTunnelAdapter, .origin = ThisProcess},
       None},
      {"a route of an interface gone", change::Delete{zone_host, InterfaceGone}, None},
      {"a removed adapter's route", change::Delete{at(route("2001:db8::", 64, std::nullopt), 76)}, None},
      {"a route added through the adapter", change::Add{at(route("2001:db8::", 64, std::nullopt), kTunnelAdapter)}, None},
      {"a refusing route added inside a zone", change::Add{refusing(route("203.0.113.0", 24, std::nullopt))}, Now},
      {"a refusing route changed inside a zone", change::Change{refusing(route("203.0.113.7", 32, std::nullopt))}, Now},
      {"a refusing route added elsewhere", change::Add{refusing(unrelated)}, None},
      {"the agent's own refusing route", change::Add{refusing(route("203.0.113.0", 24, std::nullopt)), ThisProcess},
       None},
      {"a link-local route", change::Add{route("fe80::", 64, std::nullopt)}, None},
      {"a multicast route", change::Add{route("ff00::", 8, std::nullopt)}, None},
  };
  const TunnelView tunnel{.adapters = {76, kTunnelAdapter},
                          .networks = {boost::asio::ip::make_network_v4("203.0.113.0/24"),
                                       boost::asio::ip::make_network_v6("2000::/3")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urgency_of(c.change, tunnel), c.expected);
  }
  // With nothing held (no adapter, or none that is up), a rule waits for
  // the burst as any other change does.
  EXPECT_EQ(urgency_of(change::Rules{}, TunnelView{.adapters = {76, kTunnelAdapter}, .networks = {}}), Soon);
  EXPECT_EQ(urgency_of(change::Rules{.route = zone_host, .origin = Other},
                       TunnelView{.adapters = {76, kTunnelAdapter}, .networks = {}}),
            Soon);

  // The same through the monitor: at once, 3 s later, or never.
  start_listening_for(tunnel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the gap between two wakes for another table's changes.
    clock_.advance(kOtherTableChangeGap);
    push({c.change});
    if (c.expected == Now) {
      EXPECT_TRUE(eventually([&] { return take_wakes() == 1; }));
      continue;
    }
    clock_.advance(2999ms);
    settle();
    EXPECT_EQ(take_wakes(), 0);
    clock_.advance(1ms);
    if (c.expected == Soon) {
      EXPECT_TRUE(eventually([&] { return take_wakes() == 1; }));
    } else {
      settle();
      EXPECT_EQ(take_wakes(), 0);
    }
  }
}

// While the tunnel holds its networks and its bring-ups fail, a change of
// another program's that may have taken the refusal away (a capture inside
// the held networks deleted or changed, a refusing route deleted, the
// default route, the rules) wakes the manager at once and ends its
// back-off; a new capture, an unrelated route, a flushed link and the
// agent's own doings do not. A tunnel that is up, or holds nothing, is judged as before.
TEST_F(RouteMonitorTest, WhileBringUpsFailAChangeThatMayEndTheRefusalEndsTheBackOff) {
  constexpr platform::Luid kOldAdapter = 77;
  const auto at = [](Route r, std::optional<platform::Luid> luid) {
    r.luid = luid;
    return r;
  };
  const auto refusing = [](Route r) {
    r.refusing = true;
    r.ifindex.reset();
    return r;
  };
  const Route capture = route("203.0.113.7", 32, "192.0.2.1");
  const Route unrelated = route("198.51.100.0", 24, std::nullopt);
  using enum platform::route_change::Origin;
  using enum Urgency;
  struct Case {
    std::string_view name;
    RouteChange change;
    Urgency failing;
    Urgency up;
  };
  const std::vector<Case> cases = {
      {"a capture inside the held zone deleted", change::Delete{capture}, Retry, Now},
      {"a capture inside the held zone changed", change::Change{capture}, Retry, Now},
      {"a refusing route deleted", change::Delete{refusing(route("203.0.113.0", 24, std::nullopt))}, Retry, Now},
      {"the default route deleted", change::Delete{route("0.0.0.0", 0, "192.0.2.1")}, Retry, Soon},
      {"a default route added", change::Add{route("0.0.0.0", 0, "192.0.2.3")}, Retry, Soon},
      {"a link flushed (a new adapter's too, before it is known)",
       change::Flushed{.ifindex = 2, .luid = 3, .origin = Other}, Soon, Soon},
      {"a policy rule", change::Rules{}, Retry, Now},
      {"the agent's own rule", change::Rules{.route = std::nullopt, .origin = ThisProcess}, None, None},
      {"lost notifications", change::Lost{}, Retry, Soon},
      {"a capture added inside the held zone", change::Add{capture}, Soon, Now},
      {"an unrelated route deleted", change::Delete{unrelated}, Soon, Soon},
      {"the agent's own refusing route deleted",
       change::Delete{refusing(route("203.0.113.0", 24, std::nullopt)), ThisProcess}, None, None},
      {"a route of an interface gone", change::Delete{capture, InterfaceGone}, None, None},
      {"a removed adapter's link flushed", change::Flushed{.ifindex = 9, .luid = kOldAdapter, .origin = Other}, None,
       Now},
      {"a removed adapter's route deleted", change::Delete{at(route("203.0.113.0", 24, std::nullopt), kOldAdapter)},
       None, Now},
  };
  const std::vector<platform::IpNetwork> zone = {boost::asio::ip::make_network_v4("203.0.113.0/24")};
  const TunnelView failing{.adapters = {kOldAdapter}, .networks = {}, .held = zone};
  const TunnelView up{.adapters = {kOldAdapter}, .networks = zone, .held = {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urgency_of(c.change, failing), c.failing);
    EXPECT_EQ(urgency_of(c.change, up), c.up);
  }

  // Through the monitor: the back-off is ended before the wake is sent.
  std::atomic<int> retries = 0;
  std::atomic<int> retries_at_wake = -1;
  monitor_.emplace(spawn_route_monitor(
      runtime_.executor(), clock_, routes_.factory(), *wake_tx_, [](std::optional<IpAddress>) {},
      [&] { return failing; }, [&] { ++retries; }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return count("Listening for routing changes") == 1; }));
  push({change::Delete{capture}});
  EXPECT_TRUE(eventually([&] {
    if (!wake_rx_->try_recv()) return false;
    retries_at_wake = retries.load();
    return true;
  }));
  EXPECT_EQ(retries_at_wake.load(), 1);
  push({change::Add{capture}, change::Delete{unrelated}});
  clock_.advance(3s);
  EXPECT_TRUE(eventually([&] { return take_wakes() == 1; }));
  EXPECT_EQ(retries.load(), 1);
}

TEST_F(RouteMonitorTest, AWatcherThatCannotBeOpenedEndsTheMonitor) {
  routes_.fail_open("Operation not permitted (os error 5)");
  start();
  ASSERT_TRUE(eventually([&] { return !monitor_->running(); }));
  EXPECT_EQ(count("ERROR manager::wireguard: Unable to get handle to monitor for route changes! Operation not "
                  "permitted (os error 5)"),
            1u);
  EXPECT_EQ(count("Listening"), 0u);
}

TEST_F(RouteMonitorTest, AnEndedStreamEndsTheMonitorButThePendingWakeStillComes) {
  start_listening();
  push({change::Add{route("198.51.100.0", 24, std::nullopt)}});
  routes_.end();
  ASSERT_TRUE(eventually([&] { return count("ERROR manager::wireguard: Route listen closed") == 1; }));
  await_sleepers(1);
  clock_.advance(3s);
  ASSERT_TRUE(eventually([&] { return take_wakes() == 1; }));
  ASSERT_TRUE(eventually([&] { return !monitor_->running(); }));
}

TEST_F(RouteMonitorTest, StopEndsTheMonitorAndItsPendingWake) {
  start_listening();
  push({change::Add{route("0.0.0.0", 0, "192.0.2.1")}});
  await_sleepers(2);  // the new gateway's pause and the wake's wait
  runtime_.block_on(monitor_->stop(clock_.now() + 10s));
  EXPECT_FALSE(monitor_->running());
  clock_.advance(10s);
  EXPECT_EQ(take_wakes(), 0);
  EXPECT_TRUE(gateways().empty());
  EXPECT_EQ(count("WARN"), 0u);  // it ended on its own, nothing was aborted
  monitor_.reset();

  // A stop during the first second.
  start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  runtime_.block_on(monitor_->stop(clock_.now() + 10s));
  EXPECT_FALSE(monitor_->running());
  EXPECT_EQ(count("WARN"), 0u);
}

}  // namespace
}  // namespace manager::wireguard
