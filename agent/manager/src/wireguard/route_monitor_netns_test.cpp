// The route-change monitor on the kernel's own notifications, in a private
// network namespace: a burst of five changes made with `ip route` gives
// five detections and one wake, 3 s (on the manual clock) after the last.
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
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/wireguard/route_monitor.hpp"
#include "support/netns.hpp"

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;
using tests::support::sh;

using base::async::testing::eventually;

TEST(RouteMonitorInNamespace, FiveRouteChangesGiveOneWake) {
  MG_ENTER_PRIVATE_NETWORK(network);
  // An interface to route through: a TUN device held open by the test.
  platform::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq request{};
  std::strcpy(request.ifr_name, "mgroutes");
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(tun.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
  sh({"ip", "link", "set", "mgroutes", "up"});
  sh({"ip", "addr", "add", "192.0.2.10/24", "dev", "mgroutes"});
  sh({"ip", "route", "add", "default", "via", "192.0.2.1"});

  base::log::LogCapture log;
  const auto count = [&log](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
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

}  // namespace
}  // namespace manager::wireguard
