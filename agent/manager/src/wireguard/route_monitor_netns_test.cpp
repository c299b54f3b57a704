// The route-change monitor on the kernel's own notifications, in a private
// network namespace: a burst of five changes made with `ip route` gives
// five detections and one wake, 3 s (on the manual clock) after the last;
// another table's change that sends a part of the tunnel's networks by the
// LAN through the rules wakes at once.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/wireguard/route_monitor.hpp"
#include "support/netns.hpp"

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;
using tests::support::sh;

using base::async::testing::eventually;

// An interface to route through, held by the test: a TUN device.
class Tun {
 public:
  explicit Tun(const char* name) : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    ifreq request{};
    std::strcpy(request.ifr_name, name);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd_.get(), TUNSETIFF, &request) != 0) ADD_FAILURE() << name << ": " << std::strerror(errno);
    sh({"ip", "link", "set", name, "up"});
  }

 private:
  platform::UniqueFd fd_;
};

// The lines of `log` that hold `text`.
std::size_t count_lines(const base::log::LogCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RouteMonitorInNamespace, FiveRouteChangesGiveOneWake) {
  MG_ENTER_PRIVATE_NETWORK(network);
  const Tun tun("mgroutes");
  sh({"ip", "addr", "add", "192.0.2.10/24", "dev", "mgroutes"});
  sh({"ip", "route", "add", "default", "via", "192.0.2.1"});

  base::log::LogCapture log;
  const auto count = [&log](std::string_view text) { return count_lines(log, text); };
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  base::async::ManualClock clock;
  auto [wake_tx, wake_rx] = base::async::mpsc::channel<Wake>(1);
  std::mutex mutex;
  std::vector<std::optional<platform::IpAddress>> gateways;
  RouteMonitor monitor = spawn_route_monitor(runtime.executor(), clock, platform::open_netlink_route_watcher,
                                             std::move(wake_tx), [&](std::optional<platform::IpAddress> gateway) {
                                               std::lock_guard lock(mutex);
                                               gateways.push_back(gateway);
                                             });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return count("Listening for routing changes") == 1; }));
  EXPECT_EQ(count(" INFO manager::wireguard: Default route Route { destination: 0.0.0.0, prefix: 0, gateway: "
                  "Some(192.0.2.1)"),
            1u);

  for (const char* added : {"198.51.100.0/28", "198.51.100.16/28", "198.51.100.32/28", "198.51.100.48/28",
                            "198.51.100.64/28"}) {
    sh({"ip", "route", "add", added, "dev", "mgroutes"});
  }
  ASSERT_TRUE(eventually([&] { return count("Detected route change: Add(Route { destination: 198.51.100.") == 5; }));
  runtime.block_on(base::async::testing::settle(50));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(2999ms);
  EXPECT_FALSE(wake_rx.try_recv());
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return wake_rx.try_recv().has_value(); }));
  EXPECT_EQ(count("interrupting because of route change"), 1u);

  // Removing the default route reports the gateway gone at once.
  sh({"ip", "route", "del", "default", "via", "192.0.2.1"});
  ASSERT_TRUE(eventually([&] { return count("Default gateway removed: Some(192.0.2.1)") == 1; }));
  // The line is written before the owner is told.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return gateways.size() >= 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(gateways, (std::vector<std::optional<platform::IpAddress>>{
                            boost::asio::ip::make_address("192.0.2.1"), std::nullopt}));
  }
  runtime.block_on(monitor.stop(clock.now() + 10s));
}

// Another program keeps changing a table a rule leads to, inside the
// tunnel's networks, after a route check so costly that the wake for such
// changes waits two minutes: a change that sends a part of the networks
// by another interface through the rules, however they select (a port, a
// protocol, none), wakes the check at once; one that sends nothing
// elsewhere (a route through the tunnel, one in a table no rule the
// tunnel's traffic meets leads to) still waits.
TEST(RouteMonitorInNamespace, AChangeOfAnotherTableThatSendsPartOfTheNetworksElsewhereWakesAtOnce) {
  MG_ENTER_PRIVATE_NETWORK(network);
  const Tun tunnel("mgtun");
  const Tun lan("mglan");
  sh({"ip", "addr", "add", "192.0.2.10/32", "dev", "mgtun"});
  sh({"ip", "addr", "add", "198.51.100.10/24", "dev", "mglan"});
  sh({"ip", "route", "add", "default", "via", "198.51.100.1"});
  sh({"ip", "route", "add", "203.0.113.0/24", "dev", "mgtun"});
  sh({"ip", "rule", "add", "lookup", "200", "pref", "100"});
  sh({"ip", "rule", "add", "dport", "9999", "lookup", "201", "pref", "101"});
  sh({"ip", "rule", "add", "ipproto", "tcp", "lookup", "202", "pref", "102"});
  sh({"ip", "rule", "add", "fwmark", "7", "lookup", "203", "pref", "103"});

  base::log::LogCapture log;
  const auto count = [&log](std::string_view text) { return count_lines(log, text); };
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  base::async::ManualClock clock;
  auto [wake_tx, wake_rx] = base::async::mpsc::channel<Wake>(1);
  std::mutex mutex;
  TunnelView view{.adapters = {platform::luid_from_ifindex(::if_nametoindex("mgtun"))},
                  .networks = {boost::asio::ip::make_network_v4("203.0.113.0/24")}};
  RouteMonitor monitor = spawn_route_monitor(
      runtime.executor(), clock, platform::open_netlink_route_watcher, std::move(wake_tx), [](auto) {}, [&] {
        std::lock_guard lock(mutex);
        return view;
      });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return count("Listening for routing changes") == 1; }));
  const auto settle = [&] { runtime.block_on(base::async::testing::settle(50)); };
  const auto change = [&](std::vector<std::string> command) {
    const std::size_t before = count("Detected route change: ");
    sh(command);
    ASSERT_TRUE(eventually([&] { return count("Detected route change: ") > before; }));
    settle();
  };

  // The first change of a burst wakes at once, and its check takes 3 s.
  ASSERT_NO_FATAL_FAILURE(change({"ip", "route", "add", "203.0.113.200/32", "dev", "mgtun", "table", "200"}));
  ASSERT_TRUE(eventually([&] { return wake_rx.try_recv().has_value(); }));
  {
    std::lock_guard lock(mutex);
    view.check_cost = 3s;
  }
  struct Case {
    const char* name;
    std::vector<std::string> add;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"a host through the tunnel", {"203.0.113.201/32", "dev", "mgtun", "table", "200"}, false},
      {"a host by the LAN in a table of a mark", {"203.0.113.80/32", "via", "198.51.100.1", "table", "203"}, false},
      {"a host by the LAN in a table of no selector", {"203.0.113.80/32", "via", "198.51.100.1", "table", "200"},
       true},
      {"a host by the LAN in a table of a port", {"203.0.113.80/32", "via", "198.51.100.1", "table", "201"}, true},
      {"a host by the LAN in a table of TCP", {"203.0.113.80/32", "via", "198.51.100.1", "table", "202"}, true},
      {"the zone by the LAN in a table of a port", {"203.0.113.0/24", "via", "198.51.100.1", "table", "201"}, true},
      {"a default route by the LAN in a table of TCP", {"default", "via", "198.51.100.1", "table", "202"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {"ip", "route", "add"};
    command.insert(command.end(), c.add.begin(), c.add.end());
    ASSERT_NO_FATAL_FAILURE(change(command));
    if (c.at_once) {
      EXPECT_TRUE(eventually([&] { return wake_rx.try_recv().has_value(); })) << "no wake at once";
    } else {
      EXPECT_FALSE(wake_rx.try_recv().has_value()) << "a wake before the gap";
    }
    command[2] = "del";
    ASSERT_NO_FATAL_FAILURE(change(command));
    // The wake that change asked for, if any, is the pass of both.
    (void)wake_rx.try_recv();
  }
  runtime.block_on(monitor.stop(clock.now() + 10s));
}

}  // namespace
}  // namespace manager::wireguard
