// The tunnel for real, in private network namespaces: the agent's tunnel,
// built by its own factory over the project's driver library, against a
// peer namespace that runs wireguard-go, a name server and check servers
// (tests/support/tunnel_peer.hpp). Real time throughout: handshakes,
// probes and the manager's passes are the kernel's and the peer's.
#include <net/if.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/capture.hpp"
#include "support/netns.hpp"
#include "support/real_tunnel.hpp"
#include "support/tunnel_peer.hpp"

namespace manager::wireguard {
namespace {

using tests::support::is_installed;
using tests::support::is_uninstalled;
using tests::support::RealTunnel;
using tests::support::sh;
using tests::support::try_sh;
using tests::support::TunnelPeer;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last lines logged, shown when a wait gives up.
std::string tail(const base::log::LogCapture& log) {
  const auto lines = log.lines();
  std::string out;
  for (std::size_t i = lines.size() > 150 ? lines.size() - 150 : 0; i < lines.size(); ++i) out += lines[i];
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <class E>
bool is(const WgEvent& event) {
  return std::holds_alternative<E>(event);
}

// The latest traffic report.
std::optional<data_model::TrafficData> last_traffic(const RealTunnel& agent) {
  std::optional<data_model::TrafficData> out;
  for (const auto& event : agent.events()) {
    if (const auto* traffic = std::get_if<wg_event::TrafficData>(&event)) {
      EXPECT_EQ(traffic->peer, 7u);
      out = traffic->data;
    }
  }
  return out;
}

std::string tunnel_routes() { return sh({"ip", "route", "show"}); }

std::string unreachable_routes() { return sh({"ip", "route", "show", "type", "unreachable"}); }

TEST(TunnelInNamespaces, BringUpCarriesTrafficRecoversFromALostPeerAndTearsDownCompletely) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-tunnel");
  base::log::LogCapture log;
  TunnelPeer peer(dir.path());
  const std::string routes_before = tunnel_routes();
  RealTunnel agent(dir.path(), MG_LIBTUN_DIR,
                   {.fallback_page = {},
                    .adjust = [](RuntimeConfig& c) {
                      c.mtu = 1280;
                      c.probe_timer = 2;
                    }});
  agent.connect(RealTunnel::peer_config());
  ASSERT_TRUE(agent.wait_for(is_installed)) << tail(log);
  EXPECT_TRUE(log.contains(" INFO manager::wireguard: Tunnel is healthy 198.51.100.1"));
  EXPECT_TRUE(log.contains("Using MTU override: 1280"));

  const std::string name = TunnelPeer::agent_interface();
  ASSERT_FALSE(name.empty());
  const std::string link = sh({"ip", "addr", "show", "dev", name});
  EXPECT_TRUE(has(link, "inet 198.51.100.1/32")) << link;
  EXPECT_TRUE(has(link, "mtu 1280")) << link;
  EXPECT_TRUE(has(link, ",UP")) << link;

  // Host routes to the private probe and the name server, and the two halves
  // of the address space at metric 5 through the adapter.
  const std::string routes = sh({"ip", "route", "show", "dev", name});
  for (const char* line : {"0.0.0.0/1 proto 77 scope link metric 5", "128.0.0.0/1 proto 77 scope link metric 5",
                           "198.51.100.2 proto 77 scope link metric 5",
                           "198.51.100.53 proto 77 scope link metric 5"}) {
    EXPECT_TRUE(has(routes, line)) << line << " in\n" << routes;
  }
  // The endpoint through the gateway only for the tunnel's own packets,
  // which carry the agent's mark, so that they do not loop: in the agent's
  // table behind the rule for the mark. Another program's traffic to the
  // endpoint goes into the tunnel as everything else does.
  EXPECT_EQ(sh({"ip", "route", "show", "203.0.113.1"}), "");
  const std::string endpoint = sh({"ip", "route", "show", "table", "77", "203.0.113.1"});
  EXPECT_TRUE(has(endpoint, "203.0.113.1 via 192.0.2.2 dev mgveth0")) << endpoint;
  EXPECT_TRUE(has(sh({"ip", "rule", "show"}), "fwmark 0x4d470077 lookup 77")) << sh({"ip", "rule", "show"});
  EXPECT_EQ(sh({"wg", "show", name, "fwmark"}), "0x4d470077\n");
  const std::string others = sh({"ip", "route", "get", "203.0.113.1"});
  EXPECT_TRUE(has(others, "dev " + name)) << others;
  const std::string own = sh({"ip", "route", "get", "203.0.113.1", "mark", "0x4d470077"});
  EXPECT_TRUE(has(own, "via 192.0.2.2 dev mgveth0")) << own;
  EXPECT_EQ(read_file(agent.dns_directory() / (name + ".conf")), "nameserver 198.51.100.53\nsearch corp.example\n");

  // The probes went through the tunnel: the name server and the check that
  // answers only there saw them.
  EXPECT_GE(peer.dns().queries("probe.example"), 1u);
  EXPECT_GE(peer.tunnel_check_requests(), 1u);
  const std::string shown = peer.show();
  EXPECT_TRUE(has(shown, "peer: " + std::string(TunnelPeer::kAgentPublicKey))) << shown;
  EXPECT_TRUE(has(shown, "latest handshake")) << shown;
  EXPECT_TRUE(has(sh({"wg", "show", name}), "latest handshake"));

  // The traffic task's counters grow with traffic through the tunnel.
  ASSERT_TRUE(tests::support::wait_until([&] { return last_traffic(agent).has_value(); }));
  const auto before = *last_traffic(agent);
  EXPECT_TRUE(tests::support::ping(std::string(TunnelPeer::kPeerTunnelAddress)));
  ASSERT_TRUE(tests::support::wait_until([&] {
    const auto now = last_traffic(agent);
    return now && now->tx > before.tx && now->rx > before.rx;
  }));

  // The peer forgets the agent: the next health check fails and the adapter
  // is removed. The tunnel still wanted, its networks (here everything)
  // stay held, so the outside check cannot be reached either: the machine
  // is offline as its own traffic finds it. Once the peer knows the agent
  // again a later pass brings it back.
  const std::size_t mark = agent.event_count();
  const std::size_t outside_before = peer.outside_check_requests();
  peer.remove_agent_peer();
  const auto removed = agent.wait_for(is_uninstalled, mark);
  ASSERT_TRUE(removed) << tail(log);
  const auto offline = agent.wait_for(is<wg_event::Offline>, *removed);
  ASSERT_TRUE(offline) << tail(log);
  EXPECT_EQ(peer.outside_check_requests(), outside_before);
  EXPECT_NE(unreachable_routes().find("128.0.0.0/1"), std::string::npos) << unreachable_routes();
  peer.add_agent_peer();
  ASSERT_TRUE(agent.wait_for(is_installed, *offline)) << tail(log);
  EXPECT_TRUE(tests::support::ping(std::string(TunnelPeer::kPeerTunnelAddress)));

  // Tear-down leaves the namespace as it was.
  const std::size_t before_down = agent.event_count();
  agent.disconnect();
  ASSERT_TRUE(agent.wait_for(is_uninstalled, before_down));
  const std::string interface_name = TunnelPeer::agent_interface();
  EXPECT_TRUE(interface_name.empty()) << interface_name;
  EXPECT_NE(try_sh({"ip", "link", "show", name}).exit_code, 0);
  // The refusing routes go just after the tunnel reports itself down.
  EXPECT_TRUE(tests::support::wait_until([&] { return tunnel_routes() == routes_before; })) << tunnel_routes();
  EXPECT_EQ(sh({"ip", "route", "show", "table", "77"}), "");
  EXPECT_FALSE(has(sh({"ip", "rule", "show"}), "lookup 77")) << sh({"ip", "rule", "show"});
  EXPECT_FALSE(std::filesystem::exists(agent.dns_directory() / (name + ".conf")));
}

TEST(TunnelInNamespaces, APeerThatDropsIcmpMakesTheConfigurationBroken) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-tunnel");
  base::log::LogCapture log;
  TunnelPeer peer(dir.path());
  peer.drop_icmp(true);
  RealTunnel agent(dir.path(), MG_LIBTUN_DIR, {});
  agent.connect(RealTunnel::peer_config());
  const auto broken = agent.wait_for(is<wg_event::BrokenConfig>);
  ASSERT_TRUE(broken) << tail(log);
  const auto events = agent.events();
  ASSERT_GE(*broken, 1u);
  EXPECT_TRUE(is_uninstalled(events[*broken - 1]));
  EXPECT_EQ(std::get<wg_event::BrokenConfig>(events[*broken]),
            (wg_event::BrokenConfig{.error = conn_probe_error::PrivateProbe{},
                                    .config_hash = hash_tunnel_config(RealTunnel::peer_config())}));
  EXPECT_TRUE(log.contains("The system is online but the tunnel does not pass traffic"));
  EXPECT_FALSE(log.contains("Tunnel is healthy"));
  // The adapter was closed before the tunnel reported it uninstalled. Whether
  // one exists now is not for this test to say: the routes its removal took
  // away wake the manager, whose next pass may already be installing again.
  EXPECT_TRUE(log.contains("Removed adapter \""));
}

// Where the kernel sends a datagram to the check address now: refused, by
// the LAN (what must never be while the tunnel is wanted), or through the
// adapter (also one on its way out, which `ip` names by its index).
enum class Path { Tunnel, Refused, Lan };
Path zone_path() {
  const auto got = try_sh({"ip", "route", "get", std::string(TunnelPeer::kTunnelCheck)});
  if (got.exit_code != 0) return Path::Refused;
  return has(got.out, "dev mgveth0") ? Path::Lan : Path::Tunnel;
}

// Routes taken from a working tunnel, against a check that answers on both
// paths (as a real public check does), so that only the routes tell: the
// route-change monitor wakes the manager, whose check finds them gone and
// installs them again. Until then the tunnel's networks are refused, never
// sent by the LAN.
void routes_are_put_back_after(const std::function<void(const std::string& adapter)>& fault,
                               const std::vector<std::string>& recoveries = {
                                   "Tunnel routes failed their check, installing them again"}) {
  tests::support::TempDir dir("mg-tunnel");
  base::log::LogCapture log;
  TunnelPeer peer(dir.path(), TunnelPeer::CheckPaths::Both);
  RealTunnel agent(dir.path(), MG_LIBTUN_DIR, {.fallback_page = {}, .adjust = [](RuntimeConfig& c) { c.probe_timer = 2; }});
  agent.connect(RealTunnel::peer_config());
  ASSERT_TRUE(agent.wait_for(is_installed)) << tail(log);
  const std::string name = TunnelPeer::agent_interface();
  ASSERT_EQ(zone_path(), Path::Tunnel);

  fault(name);
  bool leaked = false;
  const bool back = tests::support::wait_until([&] {
    const Path path = zone_path();
    leaked = leaked || path == Path::Lan;
    // The adapter may be built again whole under its name: while it is away,
    // there is nothing to list yet.
    const std::string routes = try_sh({"ip", "route", "show", "dev", name}).out;
    return path == Path::Tunnel && has(routes, "0.0.0.0/1 proto 77 scope link metric 5") &&
           has(routes, "128.0.0.0/1 proto 77 scope link metric 5") &&
           has(routes, "198.51.100.2 proto 77 scope link metric 5");
  }, std::chrono::seconds(20));
  ASSERT_TRUE(back) << sh({"ip", "route", "show"}) << tail(log);
  EXPECT_FALSE(leaked);
  EXPECT_TRUE(std::any_of(recoveries.begin(), recoveries.end(), [&](const std::string& line) {
    return log.contains(line);
  })) << tail(log);
  EXPECT_TRUE(tests::support::ping(std::string(TunnelPeer::kPeerTunnelAddress)));
  EXPECT_TRUE(agent.wait_for(is_installed, agent.event_count())) << tail(log);
}

TEST(TunnelInNamespaces, ARemovedRouteIsPutBackByTheManager) {
  MG_ENTER_PRIVATE_NETWORK(network);
  routes_are_put_back_after([](const std::string& name) { sh({"ip", "route", "del", "128.0.0.0/1", "dev", name}); });
}

// Down and up again, the link has lost every route through it. The manager
// may see the link down before it is up again, and then builds the adapter
// anew (the old interface may be gone by the time the test would raise it):
// either way the routes come back and nothing goes by the LAN meanwhile.
TEST(TunnelInNamespaces, RoutesALinkFlapTookArePutBackByTheManager) {
  MG_ENTER_PRIVATE_NETWORK(network);
  routes_are_put_back_after(
      [](const std::string& name) {
        sh({"ip", "link", "set", name, "down"});
        (void)try_sh({"ip", "link", "set", name, "up"});
      },
      {"Tunnel routes failed their check, installing them again", "Tunnel adapter failed its check, rebuilding"});
}

// wireguard-go loses its interface under a working tunnel through `inflict`
// (given its pid and the interface): the driver library's notice wakes the
// manager, which takes the tunnel down at once (well before the traffic
// task's next read could) and builds it again under the same name, without
// waiting for the old process to be reaped; meanwhile the tunnel's networks
// are refused. The old process is reaped; disconnected, nothing of the
// tunnel stays. `counter_read_may_wake`: the traffic task's counter read may
// find the adapter gone first (it closes the adapter before the library's
// watch can report).
void survives_losing_its_interface(const std::function<void(pid_t pid, const std::string& name)>& inflict,
                                   bool counter_read_may_wake) {
  tests::support::TempDir dir("mg-tunnel");
  base::log::LogCapture log;
  TunnelPeer peer(dir.path(), TunnelPeer::CheckPaths::Both);
  const std::string routes_before = sh({"ip", "route", "show", "table", "main"});
  RealTunnel agent(dir.path(), MG_LIBTUN_DIR, {});
  agent.connect(RealTunnel::peer_config());
  ASSERT_TRUE(agent.wait_for(is_installed)) << tail(log);
  const std::string name = TunnelPeer::agent_interface();
  ASSERT_EQ(zone_path(), Path::Tunnel);
  EXPECT_TRUE(has(unreachable_routes(), "unreachable 128.0.0.0/1 proto 77 metric 6")) << unreachable_routes();

  const std::size_t mark = agent.event_count();
  const auto process = TunnelPeer::agent_process(name);
  ASSERT_TRUE(process);
  ASSERT_NO_FATAL_FAILURE(inflict(*process, name));
  // Watching the path until the event comes.
  bool leaked = false;
  const auto watch_until = [&](const std::function<bool(const WgEvent&)>& match, std::size_t from) {
    std::optional<std::size_t> found;
    (void)tests::support::wait_until([&] {
      leaked = leaked || zone_path() == Path::Lan;
      found = agent.wait_for(match, from, std::chrono::milliseconds(0));
      return found.has_value();
    }, std::chrono::seconds(30));
    return found;
  };
  const auto down = watch_until(is_uninstalled, mark);
  ASSERT_TRUE(down) << tail(log);
  const bool noticed = log.contains("The driver reports an adapter ended, waking the manager");
  if (counter_read_may_wake) {
    EXPECT_TRUE(noticed || log.contains("Adapter counters unreadable, waking the manager")) << tail(log);
  } else {
    EXPECT_TRUE(noticed) << tail(log);
  }
  ASSERT_TRUE(watch_until(is_installed, *down)) << tail(log);
  EXPECT_FALSE(leaked) << tail(log);
  EXPECT_EQ(zone_path(), Path::Tunnel);
  const auto serving = TunnelPeer::agent_process(name);
  ASSERT_TRUE(serving);
  EXPECT_NE(*serving, *process);
  EXPECT_TRUE(tests::support::wait_until(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(*process)); }))
      << "the old wireguard-go was not reaped";

  const std::size_t before_down = agent.event_count();
  agent.disconnect();
  ASSERT_TRUE(agent.wait_for(is_uninstalled, before_down));
  // The refusing routes go just after the tunnel reports itself down.
  EXPECT_TRUE(tests::support::wait_until([] { return unreachable_routes().empty(); })) << unreachable_routes();
  EXPECT_EQ(sh({"ip", "route", "show", "table", "main"}), routes_before);
}

TEST(TunnelInNamespaces, AKilledWireguardGoIsNoticedAtOnceAndItsNetworksStayRefusedUntilTheRebuild) {
  MG_ENTER_PRIVATE_NETWORK(network);
  survives_losing_its_interface([](pid_t pid, const std::string&) { ASSERT_EQ(::kill(pid, SIGKILL), 0); },
                                /*counter_read_may_wake=*/true);
}

// The interface removed under a wireguard-go that cannot end by itself
// (stopped): the removal alone is the notice, and the rebuild does not wait
// for the old process.
TEST(TunnelInNamespaces, AnInterfaceRemovedUnderAStoppedWireguardGoIsNoticedAndTheTunnelRebuilt) {
  MG_ENTER_PRIVATE_NETWORK(network);
  survives_losing_its_interface(
      [](pid_t pid, const std::string& name) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        sh({"ip", "link", "del", name});
      },
      /*counter_read_may_wake=*/false);
}

TEST(TunnelInNamespaces, TheOwnersStopLeavesTheRoutingTablesAsBeforeTheConnect) {
  MG_ENTER_PRIVATE_NETWORK(network);
  tests::support::TempDir dir("mg-tunnel");
  base::log::LogCapture log;
  TunnelPeer peer(dir.path());
  const std::string routes_before = sh({"ip", "-4", "route", "show", "table", "main"});
  const std::string routes6_before = sh({"ip", "-6", "route", "show", "table", "main"});
  RealTunnel agent(dir.path(), MG_LIBTUN_DIR, {});
  agent.connect(RealTunnel::peer_config());
  ASSERT_TRUE(agent.wait_for(is_installed)) << tail(log);
  const std::string name = TunnelPeer::agent_interface();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(has(sh({"ip", "route", "show", "table", "77", "203.0.113.1"}), "203.0.113.1 via 192.0.2.2 dev mgveth0"));
  ASSERT_TRUE(std::filesystem::exists(agent.dns_directory() / (name + ".conf")));

  agent.stop();
  EXPECT_EQ(sh({"ip", "-4", "route", "show", "table", "main"}), routes_before);
  EXPECT_EQ(sh({"ip", "-6", "route", "show", "table", "main"}), routes6_before);
  EXPECT_EQ(sh({"ip", "route", "show", "table", "77"}), "");
  EXPECT_FALSE(has(sh({"ip", "rule", "show"}), "lookup 77")) << sh({"ip", "rule", "show"});
  EXPECT_NE(try_sh({"ip", "link", "show", "dev", name}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(agent.dns_directory() / (name + ".conf")));
  EXPECT_EQ(TunnelPeer::agent_interface(), "");
}

}  // namespace
}  // namespace manager::wireguard
