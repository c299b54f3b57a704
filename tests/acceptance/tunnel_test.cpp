// The built agent's main job end to end: a tray signs in with a one-time
// code, connects over a real WireGuard tunnel to the peer, and disconnects,
// checked in the kernel of the agent's namespace and at the peer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/flows.hpp"
#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::World;
using ::testing::HasSubstr;
using tests::support::wait_until;

class TunnelTest : public acceptance::AcceptanceTest {};

std::string str(std::string_view text) { return std::string(text); }

// A route of `ip route` whose destination and next hop are `wanted` (the
// protocol, scope and metric after them do not matter).
bool has_route(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line == wanted || line.starts_with(wanted + " "); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// `ip -6 route show table main` as lines (World's `routes` is IPv4).
std::vector<std::string> routes6() {
  std::vector<std::string> lines;
  std::istringstream text(tests::support::sh({"ip", "-6", "route", "show", "table", "main"}));
  for (std::string line; std::getline(text, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The tunnel's own datagrams reach the peer's endpoint by `gateway`: a host
// route in the agent's own table (77), which only its marked sockets, the
// driver's among them, reach; none in the main table `main`, which every
// program's traffic would take.
::testing::AssertionResult endpoint_routed_by(const std::vector<std::string>& main, std::string_view gateway) {
  std::vector<std::string> own;
  std::istringstream text(tests::support::try_sh({"ip", "route", "show", "table", "77"}).out);
  for (std::string line; std::getline(text, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    own.push_back(line);
  }
  if (has_route(main, str(World::kEndpointAddress))) {
    return ::testing::AssertionFailure() << "a route to the endpoint for every program:\n" << joined(main);
  }
  if (!has_route(own, str(World::kEndpointAddress) + " via " + str(gateway) + " dev " + str(World::kLanInterface))) {
    return ::testing::AssertionFailure() << "none by " << gateway << " in the agent's table:\n" << joined(own);
  }
  return ::testing::AssertionSuccess();
}

bool link_exists(const std::string& iface) {
  return tests::support::try_sh({"ip", "link", "show", "dev", iface}).exit_code == 0;
}

// Signs the tray in by password and connects, with the device's key let in
// at the peer; `iface` is then the tunnel's interface.
void sign_in_and_connect(World& world, acceptance::Tray& tray, std::string& iface) {
  ASSERT_TRUE(tray.login(world.email(), world.password()));
  ASSERT_TRUE(tray.connect());
  EXPECT_TRUE(world.register_device_key());
  iface = world.tunnel_interface();
  ASSERT_FALSE(iface.empty());
}

// One echo through `iface` itself: the peer's tunnel address is also a local
// address of the peer's namespace, which would answer over the LAN too.
bool ping_through(const std::string& iface, std::string_view address) {
  return tests::support::wait_until(
      [&] {
        return tests::support::try_sh({"ping", "-n", "-c", "1", "-W", "1", "-I", iface, std::string(address)})
                   .exit_code == 0;
      },
      20s);
}

// Position of the first log line at or after `from` that holds `text`.
std::optional<std::size_t> first_line(const std::vector<std::string>& lines, std::size_t from, std::string_view text) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::nullopt;
}

// When a log line was written: its time, "2024-06-01T08:15:30.123456Z".
std::optional<std::chrono::system_clock::time_point> line_time(const std::string& line) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%6uZ", &year, &month, &day, &hour, &minute, &second,
                  &micros) != 7) {
    return std::nullopt;
  }
  namespace chrono = std::chrono;
  return chrono::sys_days{chrono::year{year} / chrono::month{month} / chrono::day{day}} + chrono::hours{hour} +
         chrono::minutes{minute} + chrono::seconds{second} + chrono::microseconds{micros};
}

TEST_F(TunnelTest, LoginWithAOneTimeCodeConnectsTheRealTunnelAndDisconnectRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(start_world({.mfa = true, .extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->state().identity.logged_in);
  EXPECT_EQ(tray->state().connection.state, ipc::ConnectionState::Disconnected);
  const auto routes_before = world().routes();

  // The password, then a wrong code, then the right one.
  auto challenged = tray->password_login(world().email(), world().password());
  ASSERT_TRUE(challenged);
  ASSERT_TRUE(challenged->challenge);
  EXPECT_EQ(challenged->challenge->mode, "sms");
  EXPECT_EQ(challenged->challenge->last_four_phone_number, "4242");
  const std::string wrong_code = world().mfa_code() == "31415926" ? "27182818" : "31415926";
  world().secrets().add("wrong one-time code", wrong_code);
  auto wrong = tray->verify_mfa(wrong_code);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->error, "Wrong code. Try again.");
  EXPECT_FALSE(tray->state().identity.logged_in);
  auto right = tray->verify_mfa(world().mfa_code());
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, ipc::LoginResult{});
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.identity.logged_in; }, "logged in"));
  auto codes = world().service().requests_to(fake_mg::paths::kLoginMfa);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_THAT(codes[1].body, HasSubstr("\"code\":\"" + world().mfa_code() + "\""));

  ASSERT_TRUE(tray->connect());
  const auto connected = tray->state().connection;
  EXPECT_EQ(connected.iface_ip, str(World::kAgentTunnelAddress));
  EXPECT_EQ(connected.zone_name, "Main");

  const std::string iface = world().tunnel_interface();
  ASSERT_FALSE(iface.empty()) << "no tunnel interface";
  EXPECT_TRUE(world().register_device_key());
  EXPECT_THAT(world().addresses(iface), HasSubstr("inet " + str(World::kAgentTunnelAddress) + "/32"));
  EXPECT_EQ(world().mtu(iface), World::kMtu);
  const auto routes = world().routes();
  EXPECT_TRUE(has_route(routes, "0.0.0.0/1 dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, "128.0.0.0/1 dev " + iface)) << joined(routes);
  // Host routes into the tunnel for the private probe and the name server.
  EXPECT_TRUE(has_route(routes, str(World::kPeerTunnelAddress) + " dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, str(World::kNameServer) + " dev " + iface)) << joined(routes);
  EXPECT_TRUE(endpoint_routed_by(routes, World::kGateway));
  EXPECT_EQ(world().dns_text(iface),
            "nameserver " + str(World::kNameServer) + "\nsearch " + str(World::kDnsSuffix) + "\n");

  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress), 20s)) << "no answer through the tunnel";
  EXPECT_TRUE(wait_until([&] { return world().wg_show(iface).find("latest handshake") != std::string::npos; }))
      << world().wg_show(iface);
  EXPECT_THAT(world().peer().show(), HasSubstr("latest handshake"));

  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return world().tunnel_interface().empty(); })) << "the interface stayed";
  EXPECT_TRUE(wait_until([&] { return world().routes() == routes_before; })) << joined(world().routes());
  EXPECT_FALSE(world().dns_text(iface).has_value());
  EXPECT_EQ(world().wg_show(iface), "");
}

// The port the zone datagrams below go to (nothing listens there).
constexpr std::uint16_t kZonePort = 9999;

// Datagrams to a zone address (the check's, the port above) as they reach
// the peer: by the LAN or through the tunnel, counted by nftables in the
// peer's namespace.
class ZoneCounter {
 public:
  ZoneCounter() {
    peer_nft("add table inet mgzone; add chain inet mgzone seen { type filter hook prerouting priority -300; }; "
             "add rule inet mgzone seen iifname \"mgveth1\" udp dport " + std::to_string(kZonePort) + " counter; "
             "add rule inet mgzone seen iifname \"wgpeer\" udp dport " + std::to_string(kZonePort) + " counter");
  }
  std::uint64_t by_lan() const { return packets("mgveth1"); }
  std::uint64_t through_tunnel() const { return packets("wgpeer"); }

 private:
  static std::string peer_nft(const std::string& command) {
    return tests::support::sh({"ip", "netns", "exec", str(tests::support::TunnelPeer::kNamespace), "nft", command});
  }
  static std::uint64_t packets(const std::string& iface) {
    std::istringstream listing(peer_nft("list chain inet mgzone seen"));
    for (std::string line; std::getline(listing, line);) {
      if (line.find("iifname \"" + iface + "\"") == std::string::npos) continue;
      const auto at = line.find("counter packets ");
      if (at != std::string::npos) return std::stoull(line.substr(at + 16));
    }
    ADD_FAILURE() << "no counter for " << iface;
    return 0;
  }
};

// A datagram to a zone address (the check's unless given) every 2 ms from
// the agent's namespace (the thread inherits the test thread's), until
// dropped.
class ZoneStream {
 public:
  explicit ZoneStream(std::string_view to = tests::support::TunnelPeer::kTunnelCheck)
      : to_(to), thread_([this] { run(); }) {}
  ~ZoneStream() {
    stop_ = true;
    thread_.join();
  }
  ZoneStream(const ZoneStream&) = delete;
  ZoneStream& operator=(const ZoneStream&) = delete;
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void run() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kZonePort);
    ::inet_pton(AF_INET, to_.c_str(), &to.sin_addr);
    while (!stop_) {
      // A refused datagram fails here; it is sent all the same by count.
      (void)::sendto(fd, "zone", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++sent_;
      std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
  }

  std::string to_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> sent_ = 0;
  std::thread thread_;
};

std::string unreachable_routes() { return tests::support::sh({"ip", "route", "show", "type", "unreachable"}); }

// Routes taken from a connected tunnel, against a public check that answers
// on both paths (so the check alone cannot tell): within a few seconds the
// routes to `wanted` (as `ip route` names them; the full tunnel's halves
// unless given) are back or the tray is no longer Connected, and no zone
// datagram left by the LAN meanwhile.
void routes_come_back_without_a_leak(World& world, const std::function<void(const std::string& iface)>& fault,
                                     const std::vector<std::string>& wanted = {"0.0.0.0/1", "128.0.0.0/1"}) {
  auto tray = world.tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world, *tray, iface));
  ZoneCounter counter;
  ZoneStream stream;
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));

  fault(iface);
  const auto routes_back = [&] {
    const auto routes = world.routes();
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& destination) { return has_route(routes, destination + " dev " + iface); });
  };
  const bool settled = wait_until(
      [&] {
        (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms);
        return tray->state().connection.state != ipc::ConnectionState::Connected || routes_back();
      },
      20s);
  ASSERT_TRUE(settled) << joined(world.routes());
  EXPECT_EQ(counter.by_lan(), 0u) << "of " << stream.sent() << " sent";
  if (routes_back()) {
    const auto through = counter.through_tunnel();
    EXPECT_TRUE(wait_until([&] { return counter.through_tunnel() > through; })) << "the tunnel carries them again";
  }
  EXPECT_EQ(counter.by_lan(), 0u);
}

TEST_F(TunnelTest, ARouteDeletedUnderTheTunnelComesBackWithoutAZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  routes_come_back_without_a_leak(world(), [](const std::string& iface) {
    tests::support::sh({"ip", "route", "del", "128.0.0.0/1", "dev", iface});
  });
}

// The name server's host route of the tunnel deleted: the kernel then picks
// the tunnel's refusing route of that address over the zone's wider route,
// so name look-ups fail while the tray would show Connected. The check sees
// the refusing route win and puts the tunnel's route back.
TEST_F(TunnelTest, TheNameServersRouteDeletedUnderTheTunnelComesBackWithoutAZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(start_world(
      {.extra_toml = "connect_immediately = false\nprobe_timer = 5\n", .check_on_both_paths = true}));
  routes_come_back_without_a_leak(
      world(),
      [](const std::string& iface) {
        tests::support::sh({"ip", "route", "del", str(World::kNameServer) + "/32", "dev", iface});
      },
      {str(World::kNameServer)});
}

TEST_F(TunnelTest, ALinkFlapOfTheTunnelGetsItsRoutesBackWithoutAZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  routes_come_back_without_a_leak(world(), [](const std::string& iface) {
    tests::support::sh({"ip", "link", "set", iface, "down"});
    // The down alone wakes the tunnel, which may have rebuilt the interface by now.
    (void)tests::support::try_sh({"ip", "link", "set", iface, "up"});
  });
}

// The tray's Connection states from `from` on, none of them Connected.
::testing::AssertionResult never_connected_since(const acceptance::Tray& tray, std::size_t from) {
  const auto& seen = tray.connections_seen();
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (seen[i].state == ipc::ConnectionState::Connected) {
      return ::testing::AssertionFailure() << "Connected again as state " << i << " of " << seen.size();
    }
  }
  return ::testing::AssertionSuccess();
}

// Another program's route of the LAN inside the tunnel's networks, against
// a public check that answers on both paths: the tray leaves Connected (the
// route-change monitor's debounce and one pass after the route came; the
// datagrams it took by the LAN until then are printed), is not shown
// Connected again while the route stands however often the tunnel is
// tried, and is Connected by itself once the route is gone, with no zone
// datagram by the LAN from then on. Disconnected, nothing stays. A route
// that does not take the watched address (`captures_watched` false) sends
// none of its datagrams by the LAN at any time: while the agent retries,
// the rest of the networks stay held.
void a_lan_route_keeps_the_tray_off_connected(World& world, const std::vector<std::string>& route,
                                              bool captures_watched = true) {
  auto tray = world.tray();
  ASSERT_TRUE(tray);
  const auto routes_before = world.routes();
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world, *tray, iface));
  ZoneCounter counter;
  // Where the rest must stay held, an address that is none of the agent's
  // own hosts (the public check's leaves by the LAN while the agent retries).
  ZoneStream stream(captures_watched ? tests::support::TunnelPeer::kTunnelCheck
                                     : tests::support::TunnelPeer::kOutsideCheck);
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));
  const std::size_t healthy_before = world.count_log("Tunnel is healthy");
  const std::size_t refused_before = world.count_log("Unexpected error installing tunnel");
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };

  std::vector<std::string> add = {"ip", "route", "add"};
  add.insert(add.end(), route.begin(), route.end());
  const auto t_added = std::chrono::steady_clock::now();
  tests::support::sh(add);
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; },
                               "leaves Connected"));
  const auto t_left = std::chrono::steady_clock::now();
  const std::uint64_t by_lan_until_left = counter.by_lan();
  const std::size_t left_at = tray->connections_seen().size();
  // Two bring-ups refused for the route, the second one a try of its own.
  EXPECT_TRUE(wait_until(
      [&] {
        pump();
        return world.count_log("Unexpected error installing tunnel") >= refused_before + 2;
      },
      90s));
  pump();
  EXPECT_TRUE(never_connected_since(*tray, left_at));
  EXPECT_EQ(world.count_log("Tunnel is healthy"), healthy_before);
  if (!captures_watched) {
    EXPECT_EQ(counter.by_lan(), 0u) << "zone datagrams by the LAN while retrying, of " << stream.sent() << " sent";
  }

  std::vector<std::string> del = {"ip", "route", "del"};
  del.insert(del.end(), route.begin(), route.end());
  const auto t_removed = std::chrono::steady_clock::now();
  tests::support::sh(del);
  ASSERT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected &&
               world.count_log("Tunnel is healthy") > healthy_before;
      },
      "Connected again", 90s));
  const auto t_back = std::chrono::steady_clock::now();
  const std::uint64_t by_lan_back = counter.by_lan();
  const std::uint64_t through = counter.through_tunnel();
  EXPECT_TRUE(wait_until([&] { return counter.through_tunnel() > through + 500; })) << "the tunnel carries them again";
  pump();
  EXPECT_EQ(tray->state().connection.state, ipc::ConnectionState::Connected);
  EXPECT_EQ(counter.by_lan(), by_lan_back) << "zone datagrams by the LAN while Connected";
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("[ measured ] LAN route added -> tray leaves Connected %lld ms (zone datagrams by the LAN until then "
              "%llu, one every 2 ms); route removed -> Connected again %lld ms\n",
              static_cast<long long>(ms(t_left - t_added)), static_cast<unsigned long long>(by_lan_until_left),
              static_cast<long long>(ms(t_back - t_removed)));
  ::testing::Test::RecordProperty("left_connected_ms", std::to_string(ms(t_left - t_added)));
  ::testing::Test::RecordProperty("zone_datagrams_by_lan_until_left", std::to_string(by_lan_until_left));
  ::testing::Test::RecordProperty("connected_again_ms", std::to_string(ms(t_back - t_removed)));

  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return unreachable_routes().empty() && world.routes() == routes_before; }))
      << unreachable_routes() << joined(world.routes());
}

// A zone of its own: the tunnel routes only what the override names.
constexpr const char* kZoneToml = "connect_immediately = false\nallowed_ips_override = ['203.0.113.0/24']\n";

TEST_F(TunnelTest, AHostRouteOfTheLanInsideAZoneKeepsTheTrayOffConnectedUntilItIsGone) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_lan_route_keeps_the_tray_off_connected(
      world(), {str(tests::support::TunnelPeer::kTunnelCheck) + "/32", "via", str(World::kGateway), "dev",
                str(World::kLanInterface)});
}

// Another address of the zone is captured: the one watched must not go by
// the LAN while the agent retries.
TEST_F(TunnelTest, AHostRouteOfTheLanInsideAZoneLeavesTheRestOfTheZoneHeldWhileRetrying) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_lan_route_keeps_the_tray_off_connected(
      world(),
      {str(tests::support::TunnelPeer::kDeadCheck) + "/32", "via", str(World::kGateway), "dev",
       str(World::kLanInterface)},
      false);
}

TEST_F(TunnelTest, AHostRouteOfTheLanInFullTunnelLeavesEverythingElseHeldWhileRetrying) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  a_lan_route_keeps_the_tray_off_connected(
      world(),
      {str(tests::support::TunnelPeer::kDeadCheck) + "/32", "via", str(World::kGateway), "dev",
       str(World::kLanInterface)},
      false);
}

TEST_F(TunnelTest, AMoreSpecificRouteOfTheLanInFullTunnelKeepsTheTrayOffConnectedUntilItIsGone) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  a_lan_route_keeps_the_tray_off_connected(
      world(), {"203.0.113.0/24", "via", str(World::kGateway), "dev", str(World::kLanInterface)});
}

TEST_F(TunnelTest, ALowerMetricRouteOfTheLanForAZoneKeepsTheTrayOffConnectedUntilItIsGone) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_lan_route_keeps_the_tray_off_connected(
      world(), {"203.0.113.0/24", "via", str(World::kGateway), "dev", str(World::kLanInterface), "metric", "1"});
}

TEST_F(TunnelTest, ALowerMetricRouteOfTheLanForAFullTunnelHalfKeepsTheTrayOffConnectedUntilItIsGone) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  a_lan_route_keeps_the_tray_off_connected(
      world(), {"128.0.0.0/1", "via", str(World::kGateway), "dev", str(World::kLanInterface), "metric", "1"});
}

// A route of the LAN inside a zone that stands for a minute: the tray stays
// off Connected with the zone held, and the bring-ups refused the same way
// back off, so neither tunnels nor log lines pile up; once the route goes
// the tray is Connected by itself. How many of each the minute saw is
// printed.
TEST_F(TunnelTest, ARefusalThatStandsForAMinuteBacksOffWithoutAZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  ZoneCounter counter;
  // None of the agent's own hosts, which leave by the LAN while it retries.
  ZoneStream stream(tests::support::TunnelPeer::kOutsideCheck);
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));
  const std::vector<std::string> route = {str(tests::support::TunnelPeer::kDeadCheck) + "/32", "via",
                                          str(World::kGateway), "dev", str(World::kLanInterface)};
  std::vector<std::string> add = {"ip", "route", "add"};
  add.insert(add.end(), route.begin(), route.end());
  tests::support::sh(add);
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; },
                               "leaves Connected"));
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  const auto loud_lines = [&] {
    const auto lines = world().log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.contains(" INFO ") || line.contains(" WARN ") || line.contains(" ERROR ");
    }));
  };
  const std::size_t tries_before = world().count_log("Connect error");
  const std::size_t loud_before = loud_lines();
  const std::size_t left_at = tray->connections_seen().size();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) pump();
  const std::size_t tries = world().count_log("Connect error") - tries_before;
  const std::size_t loud = loud_lines() - loud_before;
  std::printf("[ measured ] a refusal standing for 60 s: %zu bring-ups, %zu log lines at INFO and above, zone "
              "datagrams by the LAN %llu of %llu sent\n",
              tries, loud, static_cast<unsigned long long>(counter.by_lan()),
              static_cast<unsigned long long>(stream.sent()));
  RecordProperty("bring_ups_per_minute", std::to_string(tries));
  RecordProperty("loud_lines_per_minute", std::to_string(loud));
  EXPECT_TRUE(never_connected_since(*tray, left_at));
  EXPECT_GE(tries, 1u) << "the agent stopped trying";
  // One every 3 s was the spin; backing off leaves a few.
  EXPECT_LE(tries, 8u);
  EXPECT_LE(loud, 40u);
  EXPECT_EQ(counter.by_lan(), 0u) << "zone datagrams by the LAN while refused";

  std::vector<std::string> del = {"ip", "route", "del"};
  del.insert(del.end(), route.begin(), route.end());
  tests::support::sh(del);
  EXPECT_TRUE(tray->wait_state([](const ipc::State& s) { return s.connection.state == ipc::ConnectionState::Connected; },
                               "Connected again", 90s));
}

// A capture inside a zone stands until the bring-ups it refuses back off
// for 24 s, with unrelated route changes of another program every 2 s all
// along; then it is removed. The tray is Connected again within seconds,
// not at the end of the back-off, and no zone datagram left by the LAN
// meanwhile. How long it took is printed.
TEST_F(TunnelTest, ACaptureRemovedDuringTheBackOffIsConnectedAgainWithinSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  ZoneCounter counter;
  ZoneStream stream;
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));
  std::atomic<bool> done = false;
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      tests::support::sh({"ip", "route", i % 2 == 0 ? "add" : "del", "198.51.100.0/24", "via", str(World::kGateway),
                          "dev", str(World::kLanInterface)});
      for (int tick = 0; tick < 20 && !done; ++tick) std::this_thread::sleep_for(100ms);
    }
    (void)tests::support::try_sh({"ip", "route", "del", "198.51.100.0/24"});
  });
  const std::vector<std::string> route = {str(tests::support::TunnelPeer::kDeadCheck) + "/32", "via",
                                          str(World::kGateway), "dev", str(World::kLanInterface)};
  std::vector<std::string> add = {"ip", "route", "add"};
  add.insert(add.end(), route.begin(), route.end());
  tests::support::sh(add);
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  // The fifth refusal in a row waits 24 s before the next bring-up.
  const bool backing_off = wait_until(
      [&] {
        pump();
        return world().count_log("failed the same way 5 times in a row") > 0;
      },
      120s);
  const std::size_t healthy_before = world().count_log("Tunnel is healthy");
  std::vector<std::string> del = {"ip", "route", "del"};
  del.insert(del.end(), route.begin(), route.end());
  const auto t_removed = std::chrono::steady_clock::now();
  tests::support::sh(del);
  const bool back = backing_off && tray->wait_state(
                                       [&](const ipc::State& s) {
                                         return s.connection.state == ipc::ConnectionState::Connected &&
                                                world().count_log("Tunnel is healthy") > healthy_before;
                                       },
                                       "Connected again", 15s)
                                       .has_value();
  const auto t_back = std::chrono::steady_clock::now();
  done = true;
  churn.join();
  ASSERT_TRUE(backing_off) << "the refusals did not back off to 24 s";
  ASSERT_TRUE(back) << "not Connected again within 15 s of the capture's removal (the back-off was 24 s)";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t_back - t_removed).count();
  std::printf("[ measured ] capture removed during a 24 s back-off -> Connected again %lld ms\n",
              static_cast<long long>(ms));
  RecordProperty("connected_again_ms", std::to_string(ms));
  EXPECT_EQ(counter.by_lan(), 0u) << "of " << stream.sent() << " sent";
}

// Connected in a zone, then the service takes the device out of it: the
// gateway drops the device's key, and the service tells the device its
// configuration changed and answers the fetch that follows with "You are
// not attached to a zone". The tray shows
// AccountPending, the tunnel and its refusing routes are gone (the zone's
// datagrams go by the LAN again) and the old zone is not built again.
TEST_F(TunnelTest, AZoneTheServiceTookAwayIsReleasedAndNotBuiltAgain) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = std::string(kZoneToml) + "probe_timer = 5\n", .check_on_both_paths = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  const auto routes_before = world().routes();
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  ZoneCounter counter;
  ZoneStream stream;
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));

  ASSERT_TRUE(world().websocket().wait_for_type("promote", 1, 30s));
  const auto key = acceptance::device_public_key(world().service());
  ASSERT_TRUE(key);
  world().service().on("POST", str(fake_mg::paths::kPeerConnect),
                       fake_mg::Reply::json(R"({"non_field_errors":["You are not attached to a zone"]})", 400));
  world().peer().remove_agent_peer();
  world().websocket().send(acceptance::peer_config_changed_frame({.interface_public_key = key}));
  ASSERT_TRUE(tray->wait_state(
      [](const ipc::State& s) { return s.connection.state == ipc::ConnectionState::AccountPending; },
      "AccountPending", 90s));
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  const auto released = [&] {
    return world().tunnel_interface().empty() && unreachable_routes().empty() && world().routes() == routes_before;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        pump();
        return released();
      },
      30s))
      << unreachable_routes() << joined(world().routes());
  const std::uint64_t by_lan = counter.by_lan();
  EXPECT_TRUE(wait_until([&] { return counter.by_lan() > by_lan; })) << "the zone is not released to the LAN";

  // For 20 s (four sync periods): nothing of the zone is built or held again.
  const std::size_t healthy = world().count_log("Tunnel is healthy");
  const std::size_t bring_ups = world().count_log("Installing route to private probe");
  bool rebuilt = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pump();
    rebuilt = rebuilt || !released();
  }
  EXPECT_FALSE(rebuilt) << "the old zone was built or held again";
  EXPECT_EQ(world().count_log("Tunnel is healthy"), healthy);
  EXPECT_EQ(world().count_log("Installing route to private probe"), bring_ups) << "the old zone was brought up again";
  EXPECT_EQ(tray->state().connection.state, ipc::ConnectionState::AccountPending);
  EXPECT_FALSE(tray->state().connection.zone_name.has_value());
}

// The first Connect of a sign-in, against a service that answers the
// routing policies 1.5 s after they were asked for: the tunnel is built
// once, with them, and the tray goes to Connected once, never through
// Connecting again.
TEST_F(TunnelTest, AFirstConnectWaitsForPoliciesThatComeLateAndBuildsTheTunnelOnce) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto policies = fake_mg::Reply::json(R"({"count":1,"next":null,"previous":null,"page":1,"results":[)"
                                       R"({"id":"p1","next_hop_mode":"marrowgate_default",)"
                                       R"("traffic_selection_mode":"all","selected_destination_networks":[],)"
                                       R"("custom_next_hop_ip":null}]})");
  policies.delay = 1500ms;
  world().service().on("GET", str(fake_mg::paths::kRoutingPolicies), policies);
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  ASSERT_TRUE(wait_until([&] { return !world().service().requests_to(fake_mg::paths::kRoutingPolicies).empty(); }));
  // The policies' answer has come and been taken by now.
  ASSERT_TRUE(wait_until([&] { return world().count_log("PBRs updated") > 0; }, 20s));
  (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 3s);
  EXPECT_EQ(world().count_log("Tunnel is healthy"), 1u) << "the tunnel was built again";
  const auto& seen = tray->connections_seen();
  const auto first = std::find_if(seen.begin(), seen.end(), [](const ipc::Connection& c) {
    return c.state == ipc::ConnectionState::Connected;
  });
  ASSERT_NE(first, seen.end());
  EXPECT_TRUE(std::all_of(first, seen.end(), [](const ipc::Connection& c) {
    return c.state == ipc::ConnectionState::Connected;
  })) << "left Connected after the first Connected";
  EXPECT_EQ(tray->state().connection.state, ipc::ConnectionState::Connected);
  EXPECT_TRUE(ping_through(iface, World::kPeerTunnelAddress));
}

std::string peer_sh(const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"ip", "netns", "exec", str(tests::support::TunnelPeer::kNamespace)};
  command.insert(command.end(), argv.begin(), argv.end());
  return tests::support::sh(command);
}

// The public check through the tunnel goes unanswered (the peer drops what
// comes to it by the tunnel); it still answers by the LAN.
void refuse_the_check_through_the_tunnel() {
  peer_sh({"nft", "add table inet mgcheck; add chain inet mgcheck in { type filter hook prerouting priority -400; }; "
                  "add rule inet mgcheck in iifname \"wgpeer\" ip daddr " +
                      str(tests::support::TunnelPeer::kTunnelCheck) + " tcp dport 80 drop"});
}
void answer_the_check_through_the_tunnel() { peer_sh({"nft", "delete table inet mgcheck"}); }

// The tray's Connection states from `from` on, none of them Offline.
::testing::AssertionResult never_offline_since(const acceptance::Tray& tray, std::size_t from) {
  const auto& seen = tray.connections_seen();
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (seen[i].state == ipc::ConnectionState::Offline) {
      return ::testing::AssertionFailure() << "Offline as state " << i << " of " << seen.size();
    }
  }
  return ::testing::AssertionSuccess();
}

// A full tunnel whose bring-ups fail (`fault`, before the Connect or once
// Connected) while the service lies beyond the LAN's gateway, the public
// check answers from anywhere (as a real one does) and zone datagrams go to
// a host that is none of the agent's own: the networks stay held, but the
// agent's own traffic leaves by the LAN past them. The service keeps
// getting requests (the configuration asked for again after each failed
// bring-up), the tray is never told Offline, no zone datagram leaves by the
// LAN, nor another program's datagram to the service, to the peer's
// endpoint (whose own traffic, the tunnel's, passes the holds) nor, where
// the agent finds its service by name, to the LAN's name server, which the
// agent's own look-ups still reach; once mended (`mend`) the tray is
// Connected by itself, another program's datagrams to the endpoint go into
// the tunnel, and nothing of the agent's is let out by the LAN any more.
void the_agent_reaches_its_service_while_it_holds(World& world, bool connected_first,
                                                 const std::function<void()>& fault,
                                                 const std::function<void()>& mend) {
  auto tray = world.tray();
  ASSERT_TRUE(tray);
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  ZoneCounter counter;
  std::optional<ZoneStream> stream;
  // Another program's datagrams to the endpoint, counted with the zone's:
  // while Connected they go into the tunnel as everything else does.
  std::optional<ZoneStream> to_endpoint;
  // Failed bring-ups (a Connect before the configuration came is none).
  const auto failures = [&] { return world.count_log("Connect error") - world.count_log("Connect error: MissingConf"); };
  const std::size_t tries_before = failures();
  const std::size_t healthy_before = world.count_log("Tunnel is healthy");
  std::size_t seen_from = tray->connections_seen().size();
  auto t_fault = std::chrono::steady_clock::now();
  std::size_t channels_before = world.websocket().connections();
  if (connected_first) {
    std::string iface;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world, *tray, iface));
    channels_before = world.websocket().connections();
    stream.emplace(tests::support::TunnelPeer::kDeadCheck);
    to_endpoint.emplace(World::kEndpointAddress);
    ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));
    t_fault = std::chrono::steady_clock::now();
    fault();
  } else {
    // Before the sign-in: the agent may bring the tunnel up with it.
    fault();
    ASSERT_TRUE(tray->login(world.email(), world.password()));
    stream.emplace(tests::support::TunnelPeer::kDeadCheck);
    to_endpoint.emplace(World::kEndpointAddress);
    ASSERT_TRUE(tray->send(ipc::msg::Connect{}));
  }
  if (connected_first) {
    // Connected is told on until the health check finds the fault.
    ASSERT_TRUE(tray->wait_state(
        [](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; },
        "leaves Connected", 60s));
    seen_from = tray->connections_seen().size() - 1;
  }

  // Before the first bring-up took the holds, nothing was held yet.
  std::optional<std::size_t> requests_at_failure;
  std::uint64_t by_lan_before = 0;
  const bool retried = wait_until(
      [&] {
        pump();
        const std::size_t tries = failures() - tries_before;
        if (tries >= 1 && !requests_at_failure) {
          requests_at_failure = world.service().requests().size();
          if (!connected_first) by_lan_before = counter.by_lan();
        }
        return tries >= 2;
      },
      90s);
  ASSERT_TRUE(retried) << "the bring-ups did not fail twice";
  const auto t_failed = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until(
      [&] {
        pump();
        return world.service().requests().size() > *requests_at_failure;
      },
      30s))
      << "the service got no request while the tunnel was held";
  const std::size_t requests_while_held = world.service().requests().size() - *requests_at_failure;
  {
    // Another program's datagrams to the agent's service and to the name
    // server that finds it meet the holds (counted below with the zone's),
    // while the agent's own look-ups and requests still reach them: the way
    // past the holds is its sockets' alone.
    ZoneStream to_service(World::kServiceAddress);
    std::optional<ZoneStream> to_name_server;
    if (world.lan_dns() != nullptr) to_name_server.emplace(World::kLanNameServer);
    const auto looked_up = [&] {
      return world.lan_dns() != nullptr ? world.lan_dns()->queries(str(World::kServiceName)) : std::size_t{0};
    };
    const std::size_t requests = world.service().requests().size();
    const std::size_t lookups = looked_up();
    EXPECT_TRUE(wait_until(
        [&] {
          pump();
          return to_service.sent() > 500 && (!to_name_server || to_name_server->sent() > 500) &&
                 world.service().requests().size() > requests &&
                 (world.lan_dns() == nullptr || looked_up() > lookups);
        },
        60s))
        << "the service got no request (or its name no look-up) while another program's datagrams were refused";
    // The server channel, which the tunnel's break took down, found the
    // service by its name too.
    if (world.lan_dns() != nullptr) {
      EXPECT_TRUE(world.websocket().wait_for_connections(channels_before + 1, 60s))
          << "the server channel did not connect again while held";
    }
  }
  pump();
  EXPECT_TRUE(never_offline_since(*tray, seen_from));
  EXPECT_TRUE(never_connected_since(*tray, seen_from));
  EXPECT_EQ(world.count_log("Tunnel is healthy"), healthy_before + (connected_first ? 1 : 0));
  EXPECT_FALSE(unreachable_routes().empty()) << "the networks were not held";
  EXPECT_EQ(counter.by_lan(), by_lan_before) << "zone and endpoint datagrams by the LAN while held, of "
                                             << stream->sent() + to_endpoint->sent() << " sent";

  const auto t_mended = std::chrono::steady_clock::now();
  mend();
  ASSERT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected &&
               world.count_log("Tunnel is healthy") > healthy_before + (connected_first ? 1 : 0);
      },
      "Connected again by itself", 90s));
  const auto t_back = std::chrono::steady_clock::now();
  const auto through = counter.through_tunnel();
  EXPECT_TRUE(wait_until([&] { return counter.through_tunnel() > through + 250; })) << "the tunnel carries the zone";
  EXPECT_EQ(counter.by_lan(), by_lan_before) << "zone and endpoint datagrams by the LAN";
  const auto routes = world.routes();
  EXPECT_FALSE(has_route(routes, str(World::kServiceAddress) + " via " + str(World::kGateway))) << joined(routes);
  pump();
  EXPECT_TRUE(never_offline_since(*tray, seen_from));
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("[ measured ] held while failing: two bring-ups failed %lld ms after the fault, %zu requests reached "
              "the service beyond the gateway meanwhile, zone and endpoint datagrams by the LAN %llu of %llu; "
              "mended -> Connected %lld ms\n",
              static_cast<long long>(ms(t_failed - t_fault)), requests_while_held,
              static_cast<unsigned long long>(counter.by_lan() - by_lan_before),
              static_cast<unsigned long long>(stream->sent() + to_endpoint->sent()),
              static_cast<long long>(ms(t_back - t_mended)));
  ::testing::Test::RecordProperty("requests_while_held", std::to_string(requests_while_held));
  ::testing::Test::RecordProperty("connected_again_ms", std::to_string(ms(t_back - t_mended)));
}

constexpr const char* kFullTunnelToml = "connect_immediately = false\nprobe_timer = 5\n";

TEST_F(TunnelTest, AGatewayThatDropsTheKeyOfAFullTunnelLeavesTheServiceReachableAndTheTunnelComesBackByItself) {
  ASSERT_NO_FATAL_FAILURE(start_world(
      {.extra_toml = kFullTunnelToml, .check_on_both_paths = true, .service_beyond_gateway = true}));
  the_agent_reaches_its_service_while_it_holds(
      world(), true, [&] { world().drop_device_key(); }, [&] { world().readmit_device_key(); });
}

// The service given by name, as a real one is: its name server is no more
// open to other programs than the service itself.
TEST_F(TunnelTest, AGatewayThatDropsTheKeyOfAFullTunnelLeavesTheServiceFoundByNameAndItsNameServerOnlyToTheAgent) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kFullTunnelToml,
                                       .check_on_both_paths = true,
                                       .service_beyond_gateway = true,
                                       .service_by_name = true}));
  the_agent_reaches_its_service_while_it_holds(
      world(), true, [&] { world().drop_device_key(); }, [&] { world().readmit_device_key(); });
}

// The same behind a first name server that never answers: the agent's
// look-ups pass over it to the LAN's, within their time-out.
TEST_F(TunnelTest, AGatewayThatDropsTheKeyOfAFullTunnelLeavesTheServiceFoundByNameBehindASilentFirstNameServer) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kFullTunnelToml,
                                       .check_on_both_paths = true,
                                       .service_beyond_gateway = true,
                                       .service_by_name = true,
                                       .silent_first_name_server = true}));
  the_agent_reaches_its_service_while_it_holds(
      world(), true, [&] { world().drop_device_key(); }, [&] { world().readmit_device_key(); });
}

// The service given by name, found by the LAN's only name server, a
// link-local one named with its zone: the agent signs in, connects, and
// its server channel finds the service too.
TEST_F(TunnelTest, AServiceFoundByALinkLocalNameServerIsSignedInToAndConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kFullTunnelToml,
                                       .check_on_both_paths = true,
                                       .service_beyond_gateway = true,
                                       .service_by_name = true,
                                       .link_local_name_server = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  EXPECT_GT(world().lan_dns()->queries(str(World::kServiceName)), 0u);
  EXPECT_TRUE(world().websocket().wait_for_connections(1, 60s)) << "the server channel did not connect";
}

// The service given by name on a machine whose resolver file names a stub
// resolver on loopback, which asks the LAN's name server from sockets of its
// own, refused by the holds as any other program's. The gateway drops the
// device's key for longer than any name cache keeps an answer, then takes it
// back only at the agent's next connect request, as a real service would:
// the agent still reaches its service in the last minute of the break (it
// asks the stub's own server itself, or uses what it found last), is never
// told Offline, and is Connected again within a minute of the gateway's
// readiness.
// Disabled until understood: in a run of every test side by side it once
// ended the break with the networks no longer held, no request in its last
// minute and the tray not Connected again, where it had passed alone.
TEST_F(TunnelTest, DISABLED_WithALocalStubResolverTheServiceFoundByNameIsReachedThroughALongBreak) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kFullTunnelToml,
                                       .check_on_both_paths = true,
                                       .service_beyond_gateway = true,
                                       .service_by_name = true,
                                       .local_stub = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  const std::size_t seen_from = tray->connections_seen().size();
  const std::size_t healthy = world().count_log("Tunnel is healthy");
  constexpr auto kBreak = 150s;
  const auto t_break = std::chrono::steady_clock::now();
  world().drop_device_key();
  // The break lasts as long as it lasts: the test waits it out, reading
  // the tray meanwhile.
  const auto until = [&](std::chrono::steady_clock::time_point when) {
    while (std::chrono::steady_clock::now() < when) pump();
  };
  until(t_break + kBreak - 60s);
  const std::size_t requests_before_last_minute = world().service().requests().size();
  until(t_break + kBreak);
  EXPECT_GT(world().service().requests().size(), requests_before_last_minute)
      << "the service got no request in the last minute of the break";
  EXPECT_FALSE(unreachable_routes().empty()) << "the networks were not held";

  const auto t_ready = std::chrono::steady_clock::now();
  world().readmit_device_key_at_next_connect();
  EXPECT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected && world().count_log("Tunnel is healthy") > healthy;
      },
      "Connected again at the next connect request", 60s));
  const auto t_connected = std::chrono::steady_clock::now();
  pump();
  EXPECT_TRUE(never_offline_since(*tray, seen_from));
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("[ measured ] local stub, %lld s break: Connected %lld ms after the gateway was ready\n",
              static_cast<long long>(kBreak.count()), ms(t_connected - t_ready));
  RecordProperty("connected_again_ms", std::to_string(ms(t_connected - t_ready)));
}

TEST_F(TunnelTest, AFirstBringUpOfAFullTunnelThatFailsLeavesTheServiceReachableAndTheTunnelComesBackByItself) {
  ASSERT_NO_FATAL_FAILURE(start_world(
      {.extra_toml = kFullTunnelToml, .check_on_both_paths = true, .service_beyond_gateway = true}));
  the_agent_reaches_its_service_while_it_holds(world(), false, refuse_the_check_through_the_tunnel,
                                               answer_the_check_through_the_tunnel);
}

// Full tunnel, against check servers that keep connections alive as real
// ones do: the gateway drops the device's key, so the bring-ups fail, the
// networks are held and the online check reaches the public check by the
// LAN, past the holds; then the gateway takes the key back. The tray is
// Connected again by itself, in the agent that held the networks and in one
// killed while it held them and started again, and the service answers the
// agent's requests after the recovery. How long each took is printed.
class KeyTakenBackTest : public acceptance::AcceptanceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeyTakenBackTest, AFullTunnelIsConnectedAgainByItselfAndTheServiceAnswersAfterTheRecovery) {
  const bool restart_while_held = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_world(
      {.extra_toml = kFullTunnelToml, .check_on_both_paths = true, .service_beyond_gateway = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  const auto failures = [&] { return world().count_log("Connect error") - world().count_log("Connect error: MissingConf"); };
  // Two bring-ups failed, each followed by the online check past the holds.
  const auto held_while_failing = [&] {
    const std::size_t before = failures();
    return wait_until(
        [&] {
          pump();
          return failures() >= before + 2;
        },
        90s);
  };
  world().drop_device_key();
  ASSERT_TRUE(held_while_failing()) << "the bring-ups did not fail twice";
  if (restart_while_held) {
    const pid_t agent = world().harness().agent_pid();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(world().harness().manager().wait_for_state(tests::support::kAgentService, "state=STOPPED"));
    world().start_agent();
    ASSERT_TRUE(world().agent_uuid(2));
    tray = world().tray();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->send(ipc::msg::Connect{}));
    ASSERT_TRUE(held_while_failing()) << "the bring-ups did not fail twice after the start";
  }
  // A new agent holds the networks only once it has brought the tunnel up;
  // its online check goes by the LAN all the same.
  if (!restart_while_held) EXPECT_FALSE(unreachable_routes().empty()) << "the networks were not held";

  const std::size_t healthy = world().count_log("Tunnel is healthy");
  const std::size_t channels = world().websocket().connections();
  const auto t_back = std::chrono::steady_clock::now();
  world().readmit_device_key();
  ASSERT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected && world().count_log("Tunnel is healthy") > healthy;
      },
      "Connected again by itself", 90s));
  const auto t_connected = std::chrono::steady_clock::now();

  const std::size_t asked = world().service().requests_to(fake_mg::paths::kTeleportTargets).size();
  const auto targets = tray->ask<ipc::msg::TeleportTargets>(ipc::msg::QueryTeleportTargets{}, 60s);
  const auto t_answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(targets) << "the tray's request was not answered";
  EXPECT_GT(world().service().requests_to(fake_mg::paths::kTeleportTargets).size(), asked);
  EXPECT_TRUE(std::any_of(targets->value.begin(), targets->value.end(),
                          [](const ipc::Zone& zone) { return zone.name == "Lab"; }))
      << "the service's answer did not reach the tray";
  const bool channel_again = world().websocket().wait_for_connections(channels + 1, 60s);
  const auto t_channel = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("[ measured ] key taken back%s -> Connected %lld ms; the service's answer %lld ms later; the server "
              "channel connected again %lld ms after Connected%s\n",
              restart_while_held ? " (agent killed and started while holding)" : "", ms(t_connected - t_back),
              ms(t_answered - t_connected), ms(t_channel - t_connected), channel_again ? "" : " (not within 60 s)");
  RecordProperty("connected_again_ms", std::to_string(ms(t_connected - t_back)));
}

INSTANTIATE_TEST_SUITE_P(Agent, KeyTakenBackTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "KilledAndStartedWhileHolding" : "ThatHeldTheNetworks");
                         });

// The agent killed while it held a full tunnel's networks (failing
// bring-ups), beside another program's refusing route and another
// program's route of the agent's protocol number in a table of its own:
// started again, it removes every route of its own before anything else,
// the refusing ones and the exemptions, while the other programs' stay;
// the user's Connect then comes to Connected with the service beyond the
// LAN's gateway.
TEST_F(TunnelTest, AnAgentKilledWhileItHoldsLeavesNothingHeldAfterItsNextStartButAnotherProgramsRoute) {
  ASSERT_NO_FATAL_FAILURE(start_world(
      {.extra_toml = kFullTunnelToml, .check_on_both_paths = true, .service_beyond_gateway = true}));
  const auto routes_before = world().routes();
  {
    auto tray = world().tray();
    ASSERT_TRUE(tray);
    std::string iface;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
    const std::size_t tries_before = world().count_log("Connect error");
    world().drop_device_key();
    ASSERT_TRUE(wait_until(
        [&] {
          (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms);
          return world().count_log("Connect error") > tries_before;
        },
        90s));
  }
  ASSERT_THAT(unreachable_routes(), HasSubstr("0.0.0.0/1"));
  // The rule that leads the agent's own sockets past the holds stands with
  // their exemptions.
  const auto agent_rules = [] {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      std::istringstream rules(tests::support::sh({"ip", family, "rule", "show"}));
      for (std::string line; std::getline(rules, line);) {
        if (line.find("proto 77") != std::string::npos) out += line + "\n";
      }
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return !agent_rules().empty(); })) << "no rule for the agent's own sockets";
  tests::support::sh({"ip", "-6", "route", "add", "unreachable", "2001:db8:77::/48", "metric", "6", "proto", "99"});
  const std::string others = "unreachable 2001:db8:77::/48";
  tests::support::sh({"ip", "route", "add", "192.0.2.0/25", "via", str(World::kGateway), "proto", "77", "table", "200"});
  const auto table_200 = [] { return tests::support::sh({"ip", "route", "show", "table", "200"}); };
  const std::string same_number = table_200();
  ASSERT_THAT(same_number, HasSubstr("192.0.2.0/25 via " + str(World::kGateway)));

  const pid_t agent = world().harness().agent_pid();
  ASSERT_GT(agent, 0);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_TRUE(world().harness().manager().wait_for_state(tests::support::kAgentService, "state=STOPPED"));
  ASSERT_THAT(unreachable_routes(), HasSubstr("0.0.0.0/1")) << "nothing was left to remove";
  const std::size_t bring_ups_before = world().count_log("Getting adapter...");

  const auto t_start = std::chrono::steady_clock::now();
  world().start_agent();
  ASSERT_TRUE(world().agent_uuid(2));
  const bool cleared = wait_until([&] {
    const auto routes = world().routes();
    return std::none_of(routes.begin(), routes.end(), [&](const std::string& r) {
      return r.starts_with("unreachable") || r.ends_with(" metric 7");
    });
  });
  const auto t_cleared = std::chrono::steady_clock::now();
  EXPECT_TRUE(cleared) << joined(world().routes());
  EXPECT_TRUE(wait_until([&] { return agent_rules().empty(); })) << "the rule an ended agent left: " << agent_rules();
  EXPECT_EQ(world().count_log("Getting adapter..."), bring_ups_before) << "a bring-up came first";
  EXPECT_TRUE(has_route(routes6(), others)) << joined(routes6());
  EXPECT_EQ(table_200(), same_number);
  std::printf("[ measured ] agent killed while holding, started again: its routes removed %lld ms after the start\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(t_cleared - t_start).count()));

  world().readmit_device_key();
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->connect());
  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return world().routes() == routes_before; })) << joined(world().routes());
  EXPECT_TRUE(has_route(routes6(), others)) << joined(routes6());
  EXPECT_EQ(table_200(), same_number);
}

// A route that takes zone traffic by the LAN, made once the tunnel is up
// (it may name the tunnel's interface), against a public check that
// answers on both paths: the tray leaves Connected well within the sync
// period of 30 s, whatever else changes meanwhile; the zone datagrams by the
// LAN until then are printed. `during` runs until the tray has left.
void a_capture_takes_the_tray_off_connected(World& world,
                                            const std::function<std::vector<std::string>(const std::string&)>& capture,
                                            const std::function<void(const std::atomic<bool>& done)>& during = {},
                                            std::chrono::milliseconds within = 20s) {
  auto tray = world.tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world, *tray, iface));
  ZoneCounter counter;
  ZoneStream stream;
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));
  std::atomic<bool> done = false;
  std::optional<std::thread> changes;
  if (during) changes.emplace([&] { during(done); });
  // Before the capture: the burst is under way when it comes.
  std::this_thread::sleep_for(2s);

  const auto t_added = std::chrono::steady_clock::now();
  tests::support::sh(capture(iface));
  const bool left = tray->wait_state(
      [](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; }, "leaves Connected",
      within).has_value();
  const auto t_left = std::chrono::steady_clock::now();
  const std::uint64_t by_lan = counter.by_lan();
  done = true;
  if (changes) changes->join();
  ASSERT_TRUE(left) << "still Connected " << within.count() << " ms after the capture";
  std::printf("[ measured ] capture added -> tray leaves Connected %lld ms (zone datagrams by the LAN until then %llu, "
              "one every 2 ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t_left - t_added).count()),
              static_cast<unsigned long long>(by_lan));
}

// Another program's route changes every 1.5 s (another VPN, containers, a
// network manager) do not put off the check that finds a capture.
TEST_F(TunnelTest, ACaptureBesideABurstOfUnrelatedRouteChangesTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_capture_takes_the_tray_off_connected(
      world(),
      [](const std::string&) {
        return std::vector<std::string>{"ip", "route", "add", str(tests::support::TunnelPeer::kTunnelCheck) + "/32",
                                        "via", str(World::kGateway), "dev", str(World::kLanInterface)};
      },
      [](const std::atomic<bool>& done) {
        for (int i = 0; !done; ++i) {
          tests::support::sh({"ip", "route", i % 2 == 0 ? "add" : "del", "198.51.100.0/24", "via",
                              str(World::kGateway), "dev", str(World::kLanInterface)});
          for (int tick = 0; tick < 15 && !done; ++tick) std::this_thread::sleep_for(100ms);
        }
        (void)tests::support::try_sh({"ip", "route", "del", "198.51.100.0/24"});
      });
}

// A multipath route spreads the flows over its next hops: with one of them
// on the LAN it does not leave by the tunnel, whichever hop comes first.
TEST_F(TunnelTest, AMultipathRouteWithOneNextHopOnTheLanTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_capture_takes_the_tray_off_connected(world(), [](const std::string& iface) {
    return std::vector<std::string>{"ip", "route", "add", "203.0.113.64/26", "nexthop", "dev", iface, "nexthop", "via",
                                    str(World::kGateway), "dev", str(World::kLanInterface)};
  });
}

// A policy rule sends the zone to a table of another program's, which
// routes it by the LAN: the main table still holds the tunnel's route.
TEST_F(TunnelTest, APolicyRuleToAnotherTableTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  tests::support::sh({"ip", "route", "add", "203.0.113.0/24", "via", str(World::kGateway), "dev",
                      str(World::kLanInterface), "table", "100"});
  a_capture_takes_the_tray_off_connected(world(), [](const std::string&) {
    return std::vector<std::string>{"ip", "rule", "add", "to", "203.0.113.0/24", "lookup", "100", "priority", "100"};
  });
}

// Another program's rule that sends some of this machine's traffic to the
// zone (one user's, or the tunnel's own source, with which the kernel looks
// a connection's route up again) to a table of its own that routes the zone
// by the LAN, standing when the user connects: the tray is never shown
// Connected while it stands, however often the tunnel is tried, and is
// Connected by itself once the rule is gone.
void a_rule_for_some_traffic_keeps_the_tray_from_connected(World& world, const std::vector<std::string>& selector,
                                                           const std::string& by_the_lan = "203.0.113.0/24") {
  tests::support::sh({"ip", "route", "add", by_the_lan, "via", str(World::kGateway), "dev", str(World::kLanInterface),
                      "table", "103"});
  std::vector<std::string> rule = {"ip", "rule", "add"};
  rule.insert(rule.end(), selector.begin(), selector.end());
  rule.insert(rule.end(), {"lookup", "103", "pref", "100"});
  tests::support::sh(rule);
  auto tray = world.tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world.email(), world.password()));
  const std::size_t refused_before = world.count_log("Unexpected error installing tunnel");
  ASSERT_TRUE(tray->send(ipc::msg::Connect{}));
  const auto pump = [&] { (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms); };
  // Two bring-ups refused, the second one a try of its own.
  EXPECT_TRUE(wait_until(
      [&] {
        pump();
        (void)world.register_device_key();
        return world.count_log("Unexpected error installing tunnel") >= refused_before + 2;
      },
      90s));
  pump();
  EXPECT_TRUE(never_connected_since(*tray, 0));
  EXPECT_EQ(world.count_log("Tunnel is healthy"), 0u);

  tests::support::sh({"ip", "rule", "del", "pref", "100"});
  EXPECT_TRUE(tray->wait_state([](const ipc::State& s) { return s.connection.state == ipc::ConnectionState::Connected; },
                               "Connected once the rule is gone", 90s));
  ASSERT_TRUE(tray->disconnect());
  tests::support::sh({"ip", "route", "flush", "table", "103"});
}

// Every program of one user's (the tray's own account here) meets it.
TEST_F(TunnelTest, ARuleOfAUserToATableRoutingTheZoneByTheLanKeepsTheTrayFromConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_rule_for_some_traffic_keeps_the_tray_from_connected(
      world(), {"uidrange", std::to_string(World::kTrayUid) + "-" + std::to_string(World::kTrayUid)});
}

// Every connection into the tunnel meets it: its source is the tunnel's.
TEST_F(TunnelTest, ARuleOfTheTunnelsSourceToATableRoutingTheZoneByTheLanKeepsTheTrayFromConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_rule_for_some_traffic_keeps_the_tray_from_connected(world(), {"from", str(World::kAgentTunnelAddress)});
}

// Each connection picks its own protocol and ports: a rule of one port, or
// of TCP (the kernel's look-up is made as UDP unless told), sends every
// connection that has it to a table where a host of the zone goes by the
// LAN.
TEST_F(TunnelTest, ARuleOfADestinationPortToATableRoutingAZoneHostByTheLanKeepsTheTrayFromConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_rule_for_some_traffic_keeps_the_tray_from_connected(world(), {"dport", std::to_string(kZonePort)},
                                                        str(tests::support::TunnelPeer::kTunnelCheck) + "/32");
}

TEST_F(TunnelTest, ARuleOfTcpToATableRoutingAZoneHostByTheLanKeepsTheTrayFromConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_rule_for_some_traffic_keeps_the_tray_from_connected(world(), {"ipproto", "tcp"},
                                                        str(tests::support::TunnelPeer::kTunnelCheck) + "/32");
}

// Another program's table of 40,000 routes (IPv6 hosts by the LAN, a
// quarter of them inside the tunnel's networks, behind a rule after the main
// table's: each of those a part the check looks up, none taken from the
// tunnel), which it changes once a second inside the networks, a rule
// leading IPv4 to it before the main table's: the check of the whole table
// makes those changes wait seconds for their pass, yet a host of the zone
// by the LAN added there takes the tray off Connected at once, long before
// the periodic pass (30 s) that found it before. The bound leaves room for a
// loaded or sanitized run; how soon it goes is measured and printed (well
// under a second on a quiet machine, bench/faults.md).
TEST_F(TunnelTest, ACaptureInABusyTableOfFortyThousandRoutesTakesTheTrayOffConnectedBeforeThePeriodicPass) {
  ASSERT_NO_FATAL_FAILURE(start_world(
      {.extra_toml = "connect_immediately = false\nallowed_ips_override = ['203.0.113.0/24', '2001:db8:77::/48']\n",
       .check_on_both_paths = true}));
  const std::string lan(World::kLanInterface);
  {
    const std::filesystem::path batch =
        std::filesystem::temp_directory_path() / ("mg-busy-table." + std::to_string(::getpid()));
    std::ofstream out(batch);
    for (int i = 0; i < 40'000; ++i) {
      // 2001:db8:77:0::/64 inside the networks, 2001:db8:78:1::/64 to :3:: outside.
      out << "route add 2001:db8:" << (i < 10'000 ? "77:" : "78:") << std::hex << i / 10'000 << "::" << (i % 10'000)
          << std::dec << "/128 dev " << lan << " table 200\n";
    }
    out.close();
    tests::support::sh({"ip", "-batch", batch.string()});
    std::filesystem::remove(batch);
  }
  tests::support::sh({"ip", "-6", "rule", "add", "lookup", "200", "pref", "40000"});
  tests::support::sh({"ip", "-4", "rule", "add", "lookup", "200", "pref", "100"});
  a_capture_takes_the_tray_off_connected(
      world(),
      [&](const std::string&) {
        return std::vector<std::string>{"ip", "route", "add", str(tests::support::TunnelPeer::kTunnelCheck) + "/32",
                                        "via", str(World::kGateway), "dev", lan, "table", "200"};
      },
      [&](const std::atomic<bool>& done) {
        for (int i = 0; !done; ++i) {
          tests::support::sh(
              {"ip", "route", i % 2 == 0 ? "add" : "del", "2001:db8:77:ffff::1/128", "dev", lan, "table", "200"});
          for (int tick = 0; tick < 10 && !done; ++tick) std::this_thread::sleep_for(100ms);
        }
      },
      8s);
}

// A host of the zone by the LAN in another program's table, which a rule
// to the zone leads to: the look-up of the zone's own address still ends
// in the tunnel's route.
TEST_F(TunnelTest, AHostOfTheZoneInAnotherTableBehindARuleToTheZoneTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  tests::support::sh({"ip", "route", "add", str(tests::support::TunnelPeer::kTunnelCheck) + "/32", "via",
                      str(World::kGateway), "dev", str(World::kLanInterface), "table", "100"});
  a_capture_takes_the_tray_off_connected(world(), [](const std::string&) {
    return std::vector<std::string>{"ip", "rule", "add", "to", "203.0.113.0/24", "lookup", "100", "priority", "100"};
  });
}

// The same behind a rule with no selector, the shape another VPN gives the
// rule of its own table.
TEST_F(TunnelTest, AHostOfTheZoneInAnotherTableBehindARuleWithNoSelectorTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  tests::support::sh({"ip", "route", "add", str(tests::support::TunnelPeer::kTunnelCheck) + "/32", "via",
                      str(World::kGateway), "dev", str(World::kLanInterface), "table", "100"});
  a_capture_takes_the_tray_off_connected(world(), [](const std::string&) {
    return std::vector<std::string>{"ip", "rule", "add", "lookup", "100"};
  });
}

// A `throw` in the main table sends a host of the zone on to the next rule,
// whose table (`default`) routes the zone by the LAN.
TEST_F(TunnelTest, AHostOfTheZoneThrownOnToTheDefaultTableTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  tests::support::sh({"ip", "route", "add", "203.0.113.0/24", "via", str(World::kGateway), "dev",
                      str(World::kLanInterface), "table", "default"});
  a_capture_takes_the_tray_off_connected(world(), [](const std::string&) {
    return std::vector<std::string>{"ip", "route", "add", "throw",
                                    str(tests::support::TunnelPeer::kTunnelCheck) + "/32"};
  });
}

// Another program's refusing route that wins over the tunnel's for the zone
// drops what the tunnel would carry.
TEST_F(TunnelTest, AnotherProgramsRefusingRouteForTheZoneTakesTheTrayOffConnected) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = kZoneToml, .check_on_both_paths = true}));
  a_capture_takes_the_tray_off_connected(world(), [](const std::string&) {
    return std::vector<std::string>{"ip", "route", "add", "unreachable", "203.0.113.0/24", "metric", "1"};
  });
}

// The refusing route of a network deleted by another program wakes the
// monitor, and the pass it asks for holds the route again well within the
// sync period, so that a later flap sends no zone datagram by the LAN.
TEST_F(TunnelTest, ARefusingRouteDeletedThenALinkFlapSendsNoZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  routes_come_back_without_a_leak(world(), [](const std::string& iface) {
    tests::support::sh({"ip", "route", "del", "unreachable", "128.0.0.0/1", "metric", "6"});
    EXPECT_TRUE(wait_until([] { return unreachable_routes().find("128.0.0.0/1") != std::string::npos; }, 20s))
        << "the refusing route was not held again: " << unreachable_routes();
    tests::support::sh({"ip", "link", "set", iface, "down"});
    // The down alone wakes the tunnel, which may have rebuilt the interface by now.
    (void)tests::support::try_sh({"ip", "link", "set", iface, "up"});
  });
}

// A link flap while the health pass's check is in flight: the check is lost
// with the routes, which says nothing of the tunnel. The routes are put back
// and the tunnel stays, with no zone datagram by the LAN in between.
TEST_F(TunnelTest, ALinkFlapUnderTheHealthCheckKeepsTheTunnelWithoutAZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\nprobe_timer = 2\n", .check_on_both_paths = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  ZoneCounter counter;
  ZoneStream stream;
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));

  const auto errors_before = world().count_log("Connect error");
  auto& check = world().peer().tunnel_check();
  check.hold_next();
  ASSERT_TRUE(check.wait_held()) << "no health check came";
  tests::support::sh({"ip", "link", "set", iface, "down"});
  tests::support::sh({"ip", "link", "set", iface, "up"});
  check.drop_held();

  const auto carried = [&] {
    const auto routes = world().routes();
    if (!has_route(routes, "0.0.0.0/1 dev " + iface) || !has_route(routes, "128.0.0.0/1 dev " + iface)) return false;
    const auto through = counter.through_tunnel();
    return wait_until([&] { return counter.through_tunnel() > through; }, 1s);
  };
  EXPECT_TRUE(wait_until(carried, 20s)) << joined(world().routes());
  EXPECT_EQ(counter.by_lan(), 0u) << "of " << stream.sent() << " sent";
  EXPECT_EQ(world().count_log("Connect error"), errors_before) << "the tunnel was taken down";
}

// The tunnel's address removed: every packet through the tunnel would leave
// with the LAN's address and be lost. The address is back (with the routes)
// and the tunnel carries the zone again, with no zone datagram by the LAN.
TEST_F(TunnelTest, TheTunnelsAddressRemovedIsPutRightWithoutAZoneDatagramByTheLan) {
  ASSERT_NO_FATAL_FAILURE(
      start_world({.extra_toml = "connect_immediately = false\n", .check_on_both_paths = true}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  const auto routes_before = world().routes();
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  ZoneCounter counter;
  ZoneStream stream;
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));

  const auto t_removed = std::chrono::steady_clock::now();
  tests::support::sh({"ip", "addr", "del", str(World::kAgentTunnelAddress) + "/32", "dev", iface});
  const auto has_address = [&] {
    const std::string now = world().tunnel_interface();
    return !now.empty() && world().addresses(now).find("inet " + str(World::kAgentTunnelAddress) + "/32") !=
                               std::string::npos;
  };
  std::uint64_t through = counter.through_tunnel();
  const bool carried = wait_until(
      [&] {
        (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 50ms);
        if (!has_address() || tray->state().connection.state != ipc::ConnectionState::Connected) {
          through = counter.through_tunnel();
          return false;
        }
        return counter.through_tunnel() > through + 250;
      },
      60s);
  const auto t_back = std::chrono::steady_clock::now();
  ASSERT_TRUE(carried) << world().addresses(world().tunnel_interface()) << "the zone is not carried again";
  EXPECT_EQ(counter.by_lan(), 0u) << "of " << stream.sent() << " sent";
  EXPECT_TRUE(ping_through(world().tunnel_interface(), World::kPeerTunnelAddress));
  std::printf("[ measured ] tunnel address removed -> the zone carried again %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t_back - t_removed).count()));

  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return unreachable_routes().empty() && world().routes() == routes_before; }))
      << unreachable_routes() << joined(world().routes());
}

TEST_F(TunnelTest, ARouteChangeLeadsToOneDebouncedReconnectThroughTheNewGateway) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->connect());
  EXPECT_TRUE(world().register_device_key());
  const std::size_t seen_before = tray->connections_seen().size();
  const std::size_t healthy_before = world().count_log("Tunnel is healthy");

  // The LAN's router moves to another address: the old gateway no longer
  // answers, and the default route changes in a burst (removed, added).
  const std::string new_gateway = "192.0.2.3";
  const std::string peer_ns = std::string(tests::support::TunnelPeer::kNamespace);
  tests::support::sh({"ip", "-n", peer_ns, "addr", "del", str(World::kGateway) + "/24", "dev", "mgveth1"});
  tests::support::sh({"ip", "-n", peer_ns, "addr", "add", new_gateway + "/24", "dev", "mgveth1"});
  tests::support::sh({"ip", "neigh", "flush", "dev", str(World::kLanInterface)});
  tests::support::sh({"ip", "route", "del", "default"});
  tests::support::sh({"ip", "route", "add", "default", "via", new_gateway, "dev", str(World::kLanInterface)});

  ASSERT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected && s.connection.local_gateway == new_gateway &&
               world().count_log("Tunnel is healthy") > healthy_before;
      },
      "Connected through the new gateway", 90s));
  const auto routes = world().routes();
  EXPECT_TRUE(endpoint_routed_by(routes, new_gateway));
  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress), 20s));
  // One reconnect for the whole burst: the tunnel came up once more, and
  // the tray saw it leave Connected once.
  EXPECT_EQ(world().count_log("Tunnel is healthy"), healthy_before + 1);
  std::size_t left_connected = 0;
  const auto& seen = tray->connections_seen();
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    if (seen[i - 1].state == ipc::ConnectionState::Connected && seen[i].state != ipc::ConnectionState::Connected) {
      ++left_connected;
    }
  }
  EXPECT_EQ(left_connected, 1u);
}

// Signed out, in again and connected at once, against a service whose
// deletion of the device's peer lands a while after it was sent (it takes
// the peer of the device's key away, whichever session registered it) and
// with routing policies that come with each sign-in: the tunnel comes to
// Connected as after a first sign-in, without a back-off, and the peer the
// service keeps is the new session's.
TEST_F(TunnelTest, SigningOutThenInAndConnectingAtOnceConnectsWithoutRetryingAndKeepsTheNewPeer) {
  ASSERT_NO_FATAL_FAILURE(start_world({.peer_deletion_lag = 3s}));
  world().service().on("GET", str(fake_mg::paths::kRoutingPolicies),
                       fake_mg::Reply::json(R"({"count":1,"next":null,"previous":null,"page":1,"results":[)"
                                            R"({"id":"p1","next_hop_mode":"marrowgate_default",)"
                                            R"("traffic_selection_mode":"all","selected_destination_networks":[],)"
                                            R"("custom_next_hop_ip":null}]})"));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  const std::size_t seen_before = tray->connections_seen().size();

  ASSERT_TRUE(tray->send(ipc::msg::Logout{}));
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return !s.identity.logged_in; }, "signed out"));
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->connect());
  // Once the logout's deletion has been made, the tunnel still carries.
  ASSERT_TRUE(wait_until([&] { return world().peer_deletions_made() >= 1; }, 30s)) << "no peer deletion was made";
  const std::string device_key = tests::support::sh({"wg", "show", world().tunnel_interface(), "public-key"});
  EXPECT_THAT(world().peer().show(), HasSubstr(device_key.substr(0, device_key.find('\n'))))
      << "the service no longer holds the new session's peer";
  EXPECT_TRUE(ping_through(world().tunnel_interface(), World::kPeerTunnelAddress)) << "no answer through the tunnel";
  // What the tray was sent meanwhile.
  (void)tray->receive([](const ipc::MessageWrapper&) { return false; }, 2s);
  const auto& seen = tray->connections_seen();
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].state, ipc::ConnectionState::Retrying) << "state " << i - seen_before << " after the logout";
  }
  EXPECT_EQ(world().count_log("Unexpected error installing tunnel"), 0u);
}

TEST_F(TunnelTest, AKilledWireguardGoIsNoticedAndTheTunnelRebuiltWithoutAHealthyReportInBetween) {
  // A sync period far beyond the test's patience: only the prompt notice of
  // the dead adapter can bring the tunnel back in time.
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\nprobe_timer = 3600\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  const auto routes_before = world().routes();
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  const auto killed = tests::support::wireguard_go_serving(iface);
  ASSERT_TRUE(killed) << "no wireguard-go for " << iface;
  const std::size_t lines_before = world().log_lines().size();
  const std::size_t healthy_before = world().count_log("Tunnel is healthy");
  const std::size_t seen_before = tray->connections_seen().size();
  // Zone traffic all along: a datagram every 2 ms.
  ZoneCounter counter;
  std::optional<ZoneStream> stream(std::in_place);
  ASSERT_TRUE(wait_until([&] { return counter.through_tunnel() > 0; }));

  const auto killed_at = std::chrono::system_clock::now();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; },
                               "leaves Connected"));
  const auto t_left = std::chrono::steady_clock::now();
  // Woken by the driver library's notice, or by the counter read when that
  // was under way as the process died (it closes the adapter before the
  // library's watch can report).
  EXPECT_TRUE(world().count_log("The driver reports an adapter ended, waking the manager") > 0 ||
              world().count_log("Adapter counters unreadable, waking the manager") > 0);
  ASSERT_TRUE(tray->wait_state(
      [&](const ipc::State& s) {
        return s.connection.state == ipc::ConnectionState::Connected &&
               world().count_log("Tunnel is healthy") > healthy_before;
      },
      "Connected again"));
  const auto t_back = std::chrono::steady_clock::now();
  const std::uint64_t sent = stream->sent();
  stream.reset();
  const std::uint64_t by_lan = counter.by_lan();
  const auto ms = [&](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("[ measured ] wireguard-go killed -> tray leaves Connected %lld ms, -> Connected again %lld ms; "
              "zone datagrams by the LAN %llu of %llu sent (one every 2 ms)\n",
              static_cast<long long>(ms(t_left - t0)), static_cast<long long>(ms(t_back - t0)),
              static_cast<unsigned long long>(by_lan), static_cast<unsigned long long>(sent));
  // The driver library's notice, by the agent's log.
  const auto all_lines = world().log_lines();
  if (const auto notice = first_line(all_lines, lines_before, "Adapter ended unexpectedly")) {
    if (const auto written = line_time(all_lines[*notice])) {
      const double notice_ms = std::chrono::duration<double, std::milli>(*written - killed_at).count();
      std::printf("[ measured ] wireguard-go killed -> the driver library's notice %.1f ms\n", notice_ms);
      RecordProperty("notice_ms", std::to_string(ms(*written - killed_at)));
    }
  }
  RecordProperty("left_connected_ms", std::to_string(ms(t_left - t0)));
  RecordProperty("connected_again_ms", std::to_string(ms(t_back - t0)));
  RecordProperty("zone_datagrams_by_lan", std::to_string(by_lan));
  RecordProperty("zone_datagrams_sent", std::to_string(sent));

  // After the kill, the first verdict on the tunnel is the failed check.
  const auto lines = world().log_lines();
  const auto failed = first_line(lines, lines_before, "Tunnel adapter failed its check, rebuilding");
  ASSERT_TRUE(failed) << "no failed check logged";
  const auto healthy = first_line(lines, lines_before, "Tunnel is healthy");
  ASSERT_TRUE(healthy);
  EXPECT_LT(*failed, *healthy);
  // The tray never saw Connected again before the new tunnel was healthy:
  // it left Connected once and came back once.
  std::size_t left_connected = 0;
  const auto& seen = tray->connections_seen();
  for (std::size_t i = std::max<std::size_t>(seen_before, 1); i < seen.size(); ++i) {
    if (seen[i - 1].state == ipc::ConnectionState::Connected && seen[i].state != ipc::ConnectionState::Connected) {
      ++left_connected;
    }
  }
  EXPECT_EQ(left_connected, 1u);

  // The new tunnel: another process, the link, its routes, a handshake and
  // an answer through the tunnel's own interface.
  ASSERT_EQ(world().tunnel_interface(), iface);
  const auto serving = tests::support::wireguard_go_serving(iface);
  ASSERT_TRUE(serving);
  EXPECT_NE(*serving, *killed);
  EXPECT_TRUE(link_exists(iface));
  const auto routes = world().routes();
  EXPECT_TRUE(has_route(routes, "0.0.0.0/1 dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, "128.0.0.0/1 dev " + iface)) << joined(routes);
  EXPECT_TRUE(endpoint_routed_by(routes, World::kGateway));
  EXPECT_TRUE(ping_through(iface, World::kPeerTunnelAddress)) << "no answer through " << iface;
  EXPECT_TRUE(wait_until([&] { return world().wg_show(iface).find("latest handshake") != std::string::npos; }))
      << world().wg_show(iface);
  EXPECT_TRUE(world().register_device_key());

  // Disconnected, nothing the tunnel held stays: no refusing route, the
  // routing table as before the connect.
  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return unreachable_routes().empty() && world().routes() == routes_before; }))
      << unreachable_routes() << joined(world().routes());
}

// The DNS stand-in's files, by name.
std::vector<std::string> dns_files(World& world) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(world.dns_file("x").parent_path(), ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A connected tunnel with what stood before it, and the check that nothing
// of it stays once the agent has stopped.
class ConnectedTunnelTest : public TunnelTest {
 protected:
  void connect(acceptance::WorldOptions options) {
    ASSERT_NO_FATAL_FAILURE(start_world(std::move(options)));
    tray_ = world().tray();
    ASSERT_TRUE(tray_);
    routes_before_ = world().routes();
    ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray_, iface_));
    ASSERT_TRUE(world().dns_text(iface_).has_value());
  }

  // The agent stopped cleanly and left nothing of the tunnel behind.
  void expect_stopped_leaving_nothing() {
    ASSERT_NO_FATAL_FAILURE(world().stop_agent());
    EXPECT_THAT(world().harness().manager().scm({"query", tests::support::kAgentService}).out,
                ::testing::StartsWith("state=STOPPED exit=0\n"));
    EXPECT_FALSE(world().dns_text(iface_).has_value()) << "the tunnel's DNS file stayed";
    EXPECT_EQ(world().routes(), routes_before_) << joined(world().routes());
    EXPECT_FALSE(link_exists(iface_));
    EXPECT_FALSE(tests::support::wireguard_go_serving(iface_));
  }

  std::optional<acceptance::Tray> tray_;
  std::vector<std::string> routes_before_;
  std::string iface_;
};

// The agent killed while connected leaves its tunnel's resolver file (the
// interface may outlive it, or another program take its name): started
// again, it removes the file before anything else, and a Connect then
// writes the tunnel's own.
TEST_F(ConnectedTunnelTest, AnAgentKilledWhileConnectedLeavesNoResolverFileAfterItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(connect({.extra_toml = "connect_immediately = false\n"}));
  const auto written = world().dns_text(iface_);
  tray_.reset();
  const pid_t agent = world().harness().agent_pid();
  ASSERT_GT(agent, 0);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_TRUE(world().harness().manager().wait_for_state(tests::support::kAgentService, "state=STOPPED"));
  ASSERT_EQ(world().dns_text(iface_), written) << "nothing was left to remove";
  const std::size_t bring_ups_before = world().count_log("Getting adapter...");

  world().start_agent();
  ASSERT_TRUE(world().agent_uuid(2));
  EXPECT_TRUE(world().wait_for_log("Removed what an earlier run left"));
  EXPECT_EQ(world().count_log("resolver_files=1 "), 1U);
  EXPECT_FALSE(world().dns_text(iface_).has_value());
  EXPECT_EQ(world().count_log("Getting adapter..."), bring_ups_before) << "a bring-up came first";

  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->connect());
  const std::string iface = world().tunnel_interface();
  ASSERT_FALSE(iface.empty());
  EXPECT_EQ(world().dns_text(iface), written);
  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return dns_files(world()).empty(); })) << joined(dns_files(world()));
}

// A connected tunnel that only a notice, a route change or the counter
// read make the manager look at (a sync period far beyond the test's
// patience), with a datagram to a zone address every 2 ms flowing through
// it, against a public check that answers on both paths.
class ZoneTrafficTest : public ConnectedTunnelTest {
 protected:
  void connect_with_zone_traffic() {
    ASSERT_NO_FATAL_FAILURE(connect({.extra_toml = "connect_immediately = false\nprobe_timer = 3600\n",
                                     .check_on_both_paths = true}));
    counter_.emplace();
    stream_.emplace();
    ASSERT_TRUE(wait_until([&] { return counter_->through_tunnel() > 0; }));
  }

  // Ends the zone traffic; how many datagrams were sent.
  std::uint64_t stop_zone_traffic() {
    const std::uint64_t sent = stream_->sent();
    stream_.reset();
    return sent;
  }

  std::optional<ZoneCounter> counter_;
  std::optional<ZoneStream> stream_;
};

// How many times the test below kills wireguard-go in one life of the agent
// (MG_TUNNEL_KILLS, for measuring; 2 by default).
int kills_in_one_life() {
  const char* text = std::getenv("MG_TUNNEL_KILLS");
  const int kills = text != nullptr ? std::atoi(text) : 0;
  return kills >= 2 ? kills : 2;
}

// Every death of wireguard-go in one life of the agent is seen through the
// driver library's notice, not only the first: each notice the library sent
// after a kill woke the tunnel's manager (a kill the once-a-second counter
// read happened to catch first, closing the adapter before the library
// could report it, has no notice to count). The tray leaves Connected and
// comes back each time, no zone datagram leaves by the LAN, and once
// disconnected and stopped nothing of the tunnel stays. How soon the tray
// left Connected is printed, not asserted: a loaded machine decides it.
TEST_F(ZoneTrafficTest, EveryKilledWireguardGoInOneAgentLifeIsSeenThroughTheDriversNotice) {
  ASSERT_NO_FATAL_FAILURE(connect_with_zone_traffic());
  auto& tray = tray_;
  const std::string& iface = iface_;
  auto& counter = *counter_;

  const std::string notice = "Adapter ended unexpectedly: " + iface;
  const std::string woken = "The driver reports an adapter ended, waking the manager";
  const auto count_from = [](const std::vector<std::string>& lines, std::size_t from, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                                  [&](const std::string& line) { return line.contains(text); }));
  };
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const int kills = kills_in_one_life();
  std::vector<double> left_ms;
  int by_notice = 0;
  for (int kill = 1; kill <= kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const auto process = tests::support::wireguard_go_serving(iface);
    ASSERT_TRUE(process) << "no wireguard-go for " << iface;
    const std::size_t lines_before = world().log_lines().size();
    const std::size_t healthy_before = world().count_log("Tunnel is healthy");
    const auto by_lan_before = counter.by_lan();
    const auto killed_at = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(*process, SIGKILL), 0);
    ASSERT_TRUE(tray->wait_state(
        [](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; },
        "leaves Connected"));
    const auto t_left = std::chrono::steady_clock::now();
    EXPECT_EQ(counter.by_lan(), by_lan_before) << "zone datagrams by the LAN while Connected";
    ASSERT_TRUE(tray->wait_state(
        [&](const ipc::State& s) {
          return s.connection.state == ipc::ConnectionState::Connected &&
                 world().count_log("Tunnel is healthy") > healthy_before;
        },
        "Connected again"));
    const auto t_back = std::chrono::steady_clock::now();

    // The notice is sent before the adapter can be rebuilt under the same
    // name, and the manager is woken as it comes: both are logged by now.
    const auto lines = world().log_lines();
    const std::size_t notices = count_from(lines, lines_before, notice);
    EXPECT_EQ(count_from(lines, lines_before, woken), notices) << "a notice that woke nobody";
    by_notice += notices > 0 ? 1 : 0;
    std::string notice_text = "none (the counter read came first)";
    if (const auto at = first_line(lines, lines_before, notice)) {
      if (const auto written = line_time(lines[*at])) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f ms", ms(*written - killed_at));
        notice_text = text;
      }
    }
    left_ms.push_back(ms(t_left - t0));
    std::printf("[ measured ] kill %d: -> the driver library's notice %s, -> tray leaves Connected %.1f ms, "
                "-> Connected again %.1f ms\n",
                kill, notice_text.c_str(), left_ms.back(), ms(t_back - t0));
  }
  const std::uint64_t sent = stop_zone_traffic();
  EXPECT_EQ(counter.by_lan(), 0u) << "of " << sent << " sent";
  auto sorted = left_ms;
  std::sort(sorted.begin(), sorted.end());
  const auto within = std::count_if(sorted.begin(), sorted.end(), [](double v) { return v <= 50.0; });
  std::printf("[ measured ] %d kills in one agent life: tray leaves Connected %.1f-%.1f ms (median %.1f), "
              "%lld within 50 ms, %d seen through the notice; zone datagrams by the LAN %llu of %llu sent\n",
              kills, sorted.front(), sorted.back(), sorted[sorted.size() / 2], static_cast<long long>(within),
              by_notice, static_cast<unsigned long long>(counter.by_lan()), static_cast<unsigned long long>(sent));
  RecordProperty("left_connected_median_ms", std::to_string(sorted[sorted.size() / 2]));
  RecordProperty("left_connected_within_50ms", std::to_string(within));

  ASSERT_TRUE(tray->disconnect());
  EXPECT_TRUE(wait_until([&] { return unreachable_routes().empty() && world().routes() == routes_before_; }))
      << unreachable_routes() << joined(world().routes());
  EXPECT_FALSE(world().dns_text(iface).has_value());
  expect_stopped_leaving_nothing();
}

// A link flap while a rebuild's probe is in flight (the peer drops echo
// requests until the flap, which holds the probe open): the probe is lost
// with the new adapter's routes. The tray comes back to Connected only with
// the tunnel's networks routed through it, their refusing routes and its
// DNS in place, and no zone datagram leaves by the LAN while it shows
// Connected.
TEST_F(ZoneTrafficTest, ALinkFlapUnderARebuildsProbeLeavesNoConnectedTunnelWithoutItsNetworks) {
  ASSERT_NO_FATAL_FAILURE(connect_with_zone_traffic());
  auto& counter = *counter_;
  const std::string& iface = iface_;
  const auto killed = tests::support::wireguard_go_serving(iface);
  ASSERT_TRUE(killed) << "no wireguard-go for " << iface;
  const std::size_t healthy_before = world().count_log("Tunnel is healthy");
  world().peer().drop_icmp(true);
  ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  ASSERT_TRUE(tray_->wait_state(
      [](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; }, "leaves Connected"));
  // The new adapter's probe route: its echo is out and unanswered, so the
  // tray cannot be Connected again before the flap.
  const std::string probe_route = str(World::kPeerTunnelAddress) + " dev " + iface;
  ASSERT_TRUE(wait_until([&] {
    const auto serving = tests::support::wireguard_go_serving(iface);
    return serving && *serving != *killed && has_route(world().routes(), probe_route);
  })) << joined(world().routes());
  tests::support::sh({"ip", "link", "set", iface, "down"});
  tests::support::sh({"ip", "link", "set", iface, "up"});
  world().peer().drop_icmp(false);

  ASSERT_TRUE(tray_->wait_state(
      [&](const ipc::State& s) { return s.connection.state == ipc::ConnectionState::Connected; }, "Connected again",
      90s));
  const std::uint64_t by_lan_connected = counter.by_lan();
  EXPECT_GT(world().count_log("Tunnel is healthy"), healthy_before) << "Connected without a whole bring-up";
  const auto routes = world().routes();
  EXPECT_TRUE(has_route(routes, "0.0.0.0/1 dev " + iface)) << joined(routes);
  EXPECT_TRUE(has_route(routes, "128.0.0.0/1 dev " + iface)) << joined(routes);
  EXPECT_THAT(unreachable_routes(), HasSubstr("128.0.0.0/1"));
  EXPECT_TRUE(world().dns_text(iface).has_value()) << "no DNS file";
  const auto through = counter.through_tunnel();
  EXPECT_TRUE(wait_until([&] { return counter.through_tunnel() > through + 250; }, 10s))
      << "the tunnel does not carry the zone";
  (void)tray_->receive([](const ipc::MessageWrapper&) { return false; }, 50ms);
  EXPECT_EQ(tray_->state().connection.state, ipc::ConnectionState::Connected);
  const std::uint64_t sent = stop_zone_traffic();
  EXPECT_EQ(counter.by_lan(), by_lan_connected) << "zone datagrams by the LAN while Connected, of " << sent << " sent";
  EXPECT_EQ(counter.by_lan(), 0u) << "of " << sent << " sent";
}

TEST_F(TunnelTest, StoppingTheAgentWhileConnectedLeavesTheRoutingTablesAsBeforeWithoutLinkOrDnsFile) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  const auto routes_before = world().routes();
  const auto routes6_before = routes6();
  std::string iface;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(world(), *tray, iface));
  const auto connected = world().routes();
  ASSERT_TRUE(endpoint_routed_by(connected, World::kGateway));
  ASSERT_TRUE(world().dns_text(iface).has_value());

  ASSERT_NO_FATAL_FAILURE(world().stop_agent());
  EXPECT_THAT(world().harness().manager().scm({"query", tests::support::kAgentService}).out,
              ::testing::StartsWith("state=STOPPED exit=0\n"));
  EXPECT_EQ(world().routes(), routes_before) << joined(world().routes());
  EXPECT_EQ(routes6(), routes6_before) << joined(routes6());
  EXPECT_EQ(tests::support::try_sh({"ip", "route", "show", "table", "77"}).out, "");
  EXPECT_THAT(tests::support::sh({"ip", "rule", "show"}), ::testing::Not(HasSubstr("lookup 77")));
  EXPECT_FALSE(link_exists(iface));
  EXPECT_FALSE(tests::support::wireguard_go_serving(iface));
  EXPECT_FALSE(world().dns_text(iface).has_value());
  EXPECT_EQ(world().count_log("did not stop by the deadline"), 0u);
}

// Another program renames the tunnel's interface while it is connected; the
// DNS file written under the old name goes with the Disconnect, and once the
// agent has stopped nothing of the tunnel stays.
TEST_F(ZoneTrafficTest, ATunnelInterfaceRenamedWhileConnectedLeavesNoDnsFileAfterDisconnectAndStop) {
  // No health pass of its own in between: the Disconnect meets the adapter
  // as the rename left it.
  ASSERT_NO_FATAL_FAILURE(connect_with_zone_traffic());
  const std::string& iface = iface_;

  // Renamed while up where the kernel allows it, else taken down for it.
  const std::string renamed = "mgrenamed0";
  if (tests::support::try_sh({"ip", "link", "set", "dev", iface, "name", renamed}).exit_code != 0) {
    tests::support::sh({"ip", "link", "set", "dev", iface, "down"});
    tests::support::sh({"ip", "link", "set", "dev", iface, "name", renamed});
    tests::support::sh({"ip", "link", "set", "dev", renamed, "up"});
  }
  // Taken down for the rename, the link may be seen gone before it is up
  // under its new name: the manager then builds the adapter again under the
  // old one, and the Disconnect below meets that one instead.
  const bool rebuilt = !link_exists(renamed);
  const auto through = counter_->through_tunnel();
  EXPECT_TRUE(wait_until([&] { return counter_->through_tunnel() > through; }))
      << (rebuilt ? "the rebuilt tunnel carries them" : "the renamed tunnel carries them");
  // Disconnected, zone traffic may go by the LAN: counted until then.
  const std::uint64_t sent = stop_zone_traffic();
  EXPECT_EQ(counter_->by_lan(), 0u) << "of " << sent << " sent";

  ASSERT_TRUE(tray_->disconnect());
  EXPECT_TRUE(wait_until([&] { return !link_exists(renamed) && !link_exists(iface); })) << "the interface stayed";
  EXPECT_TRUE(wait_until([&] { return unreachable_routes().empty() && world().routes() == routes_before_; }))
      << unreachable_routes() << joined(world().routes());
  EXPECT_THAT(dns_files(world()), ::testing::IsEmpty()) << "after the Disconnect";
  expect_stopped_leaving_nothing();
  EXPECT_THAT(dns_files(world()), ::testing::IsEmpty()) << "after the stop";
}

// From here on no wireguard-go starts in the agent's mount namespace (the
// test's private one): every rebuild of the tunnel fails, so no new
// interface of the same name takes over what the killed one left.
class WireguardGoRefused {
 public:
  explicit WireguardGoRefused(const std::filesystem::path& dir) {
    const auto program = dir / "refusing-wireguard-go";
    std::ofstream(program) << "#!/bin/sh\necho 'refused by the test' >&2\nexit 1\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto mounted = tests::support::try_sh({"mount", "--bind", program.string(), kProgram});
    mounted_ = mounted.exit_code == 0;
    EXPECT_TRUE(mounted_) << mounted.err;
  }
  ~WireguardGoRefused() {
    if (mounted_) (void)tests::support::try_sh({"umount", kProgram});
  }
  WireguardGoRefused(const WireguardGoRefused&) = delete;
  WireguardGoRefused& operator=(const WireguardGoRefused&) = delete;
  bool mounted() const { return mounted_; }

 private:
  static constexpr const char* kProgram = "/usr/bin/wireguard-go";
  bool mounted_ = false;
};

// A connected tunnel whose wireguard-go is killed while no new one can
// start; the routing table as it was before the connect.
class KilledTunnelTest : public ConnectedTunnelTest {
 protected:
  void connect_then_kill() {
    ASSERT_NO_FATAL_FAILURE(connect({.extra_toml = "connect_immediately = false\n"}));
    const auto killed = tests::support::wireguard_go_serving(iface_);
    ASSERT_TRUE(killed) << "no wireguard-go for " << iface_;
    refused_.emplace(world().dir());
    ASSERT_TRUE(refused_->mounted());
    ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  }

  std::optional<WireguardGoRefused> refused_;
};

TEST_F(KilledTunnelTest, AWireguardGoKilledAsTheStopBeginsLeavesNoDnsFileAndTheRoutingTableAsBefore) {
  ASSERT_NO_FATAL_FAILURE(connect_then_kill());
  expect_stopped_leaving_nothing();
}

TEST_F(KilledTunnelTest, ATunnelWhoseRebuildFailsAfterItsWireguardGoDiedLeavesNoDnsFile) {
  ASSERT_NO_FATAL_FAILURE(connect_then_kill());
  ASSERT_TRUE(tray_->wait_state(
      [](const ipc::State& s) { return s.connection.state != ipc::ConnectionState::Connected; }, "leaves Connected"));
  EXPECT_TRUE(wait_until([&] { return !world().dns_text(iface_).has_value(); }))
      << "the DNS file of the dead tunnel stayed while the agent runs";
  expect_stopped_leaving_nothing();
}

}  // namespace
