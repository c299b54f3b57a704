// The route check's cost against another program's big routing table,
// inside a private network this program makes for itself (root; it changes
// nothing outside). A full tunnel (both halves of both families through a
// TUN interface, the LAN on another) and N IPv6 host routes by the LAN in
// table 200, for N = 0, 20,000 and 40,000, behind either
//   - a rule the check's look-ups cannot meet (`fwmark 7 lookup 200`), the
//     shape of another VPN's or a container runtime's table, or
//   - a rule they meet (`lookup 200` after the main table's), where every
//     route of the table is a part of the tunnel's networks to look up.
//   - a rule before the main table's (`lookup 200` ahead of it) with the
//     routes through the tunnel: each of them is looked up, none is taken
//     from the tunnel.
// For each: one pass of the check (`check_routes_through`, the median of
// 10), and the CPU time of this process over a minute (MG_CHURN_SECONDS)
// of one change a second in table 200 (a route replaced by a child
// process), with the agent's route monitor waking the check as the tunnel
// does and each wake running one pass, whose duration the monitor is told
// as the tunnel tells it (and the look-up the monitor makes for each
// change, the median of 10); then, the changes stopped, how long after
// another host by the LAN is added to table 200 the monitor wakes the
// check (where the rule puts it before the main table's, a capture).
#include <net/if.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/route_monitor.hpp"
#include "support/netns.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
namespace platform = manager::platform;

bool run(const std::vector<std::string>& argv) { return tests::support::try_sh(argv).exit_code == 0; }

// Commands through one `ip -batch`: thousands of routes in a second.
bool batch(const std::vector<std::string>& lines) {
  const std::string path = "/tmp/mg-route-check-bench." + std::to_string(::getpid());
  {
    std::ofstream out(path);
    for (const auto& line : lines) out << line << '\n';
  }
  const bool ok = run({"ip", "-batch", path});
  std::remove(path.c_str());
  return ok;
}

std::string host(std::size_t i) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:1:%zx::%zx", i >> 16, i & 0xffff);
  return text;
}

bool set_up_network() {
  return run({"ip", "link", "set", "lo", "up"}) && run({"ip", "tuntap", "add", "mgtun", "mode", "tun"}) &&
         run({"ip", "tuntap", "add", "mglan", "mode", "tun"}) && run({"ip", "link", "set", "mgtun", "up"}) &&
         run({"ip", "link", "set", "mglan", "up"}) &&
         batch({"address add 192.0.2.10/32 dev mgtun", "address add 2001:db8:ffff::10/128 dev mgtun nodad",
                "address add 198.51.100.10/24 dev mglan", "address add 2001:db8:2::10/64 dev mglan nodad",
                "route add default via 198.51.100.1 dev mglan metric 100",
                "route add default via 2001:db8:2::1 dev mglan metric 100",
                "route add 0.0.0.0/1 dev mgtun metric 5", "route add 128.0.0.0/1 dev mgtun metric 5",
                "route add ::/1 dev mgtun metric 5", "route add 8000::/1 dev mgtun metric 5"});
}

constexpr const char* kByTheLan = "via 2001:db8:2::1 dev mglan";

bool fill_table(std::size_t routes, const std::string& way) {
  (void)run({"ip", "-6", "route", "flush", "table", "200"});
  std::vector<std::string> lines;
  lines.reserve(routes);
  for (std::size_t i = 0; i < routes; ++i) {
    lines.push_back("route add " + host(i) + "/128 " + way + " table 200");
  }
  return lines.empty() || batch(lines);
}

const std::vector<platform::IpNetwork>& networks() {
  static const std::vector<platform::IpNetwork> all = {
      boost::asio::ip::make_network_v4("0.0.0.0/1"), boost::asio::ip::make_network_v4("128.0.0.0/1"),
      boost::asio::ip::make_network_v6("::/1"), boost::asio::ip::make_network_v6("8000::/1")};
  return all;
}

struct Pass {
  double ms = 0;
  bool passed = false;
};

// What the monitor asks of the system for one change of table 200: the
// look-up of its part of the networks through the rules.
double one_change_look_up(platform::RouteWatcher& watcher, platform::Luid tunnel) {
  const auto start = Steady::now();
  const std::vector<platform::IpNetwork> part = {boost::asio::ip::make_network_v6(host(1'000'000) + "/128")};
  (void)watcher.sent_elsewhere(part, tunnel);
  return Ms(Steady::now() - start).count();
}

Pass one_pass(platform::IpHelper& ip, platform::Luid tunnel) {
  const auto start = Steady::now();
  const auto checked = platform::check_routes_through(ip, tunnel, networks(), {.hosts = {}, .connected_subnets = true, .all_of_ipv4 = false});
  return {Ms(Steady::now() - start).count(), checked.has_value()};
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Churn {
  double cpu_percent = 0;
  int passes = 0;
  // From another host by the LAN added to table 200 to the monitor's wake
  // (none within 60 s: none).
  std::optional<double> wake_ms;
};

// A minute of one change a second in table 200, the monitor waking the
// check as the tunnel's manager does.
Churn churn(platform::IpHelper& ip, platform::Luid tunnel, int seconds, const std::string& way) {
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  base::async::SystemClock clock;
  auto [wake_tx, wake_rx] = base::async::mpsc::channel<manager::wireguard::Wake>(1);
  std::atomic<std::chrono::nanoseconds> last_pass{};
  auto monitor = manager::wireguard::spawn_route_monitor(
      runtime.executor(), clock, platform::open_netlink_route_watcher, wake_tx, [](auto) {}, [tunnel, &last_pass] {
        return manager::wireguard::TunnelView{
            .adapters = {tunnel}, .networks = networks(), .check_cost = last_pass.load()};
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the monitor's start
  while (wake_rx.try_recv()) {
  }
  // The changes come from another process, as another program's do.
  const std::string route = host(1'000'000) + "/128 " + way + " table 200";
  const std::string script = "i=0; while :; do if [ $((i % 2)) = 0 ]; then ip -6 route add " + route +
                             "; else ip -6 route del " + route + "; fi; i=$((i + 1)); sleep 1; done";
  const pid_t changer = ::fork();
  if (changer == 0) {
    ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const double cpu_before = cpu_seconds();
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  int passes = 0;
  while (Steady::now() < end) {
    if (wake_rx.try_recv()) {
      const Pass pass = one_pass(ip, tunnel);
      last_pass.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Ms(pass.ms)));
      ++passes;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  ::kill(changer, SIGKILL);
  (void)::waitpid(changer, nullptr, 0);
  Churn out{.cpu_percent = 100.0 * cpu / seconds, .passes = passes, .wake_ms = std::nullopt};
  const std::string added = host(2'000'000) + "/128";
  const auto start = Steady::now();
  if (run({"sh", "-c", "ip -6 route add " + added + " " + kByTheLan + " table 200"})) {
    while (Steady::now() - start < std::chrono::seconds(60)) {
      if (wake_rx.try_recv()) {
        out.wake_ms = Ms(Steady::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)run({"ip", "-6", "route", "del", added, "table", "200"});
  }
  runtime.block_on(monitor.stop(clock.now() + std::chrono::seconds(5)));
  return out;
}

}  // namespace

int main() {
  auto entered = tests::support::PrivateNetwork::enter();
  if (const auto* why = std::get_if<std::string>(&entered)) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", why->c_str());
    return 1;
  }
  if (!set_up_network()) {
    std::fprintf(stderr, "could not set the network up\n");
    return 1;
  }
  auto helper = platform::open_linux_ip_helper("/nonexistent");
  if (!helper) return 1;
  const platform::Luid tunnel = platform::luid_from_ifindex(::if_nametoindex("mgtun"));
  const char* seconds_text = std::getenv("MG_CHURN_SECONDS");
  const int seconds = seconds_text != nullptr ? std::atoi(seconds_text) : 60;

  auto watcher = platform::open_netlink_route_watcher();
  if (!watcher) return 1;
  std::printf("| rule to table 200 | routes in it | one pass (median of 10) | passes | one change's look-up (median "
              "of 10) | CPU over %d s of one change a second | passes in it | a host by the LAN added -> wake "
              "|\n|---|---|---|---|---|---|---|---|\n",
              seconds);
  struct Shape {
    const char* name;
    const char* rule;
    const char* way;
  };
  for (const Shape shape : {Shape{"`fwmark 7` (never met)", "fwmark 7 lookup 200 pref 100", kByTheLan},
                            Shape{"none, after main (met)", "lookup 200 pref 40000", kByTheLan},
                            Shape{"none, before main, through the tunnel (met)", "lookup 200 pref 100", "dev mgtun"}}) {
    (void)run({"sh", "-c", std::string("ip -6 rule add ") + shape.rule});
    for (const std::size_t routes : {0u, 20'000u, 40'000u}) {
      if (!fill_table(routes, shape.way)) {
        std::fprintf(stderr, "could not fill table 200\n");
        return 1;
      }
      std::vector<double> times;
      bool passed = true;
      for (int i = 0; i < 10; ++i) {
        const Pass pass = one_pass(**helper, tunnel);
        times.push_back(pass.ms);
        passed = passed && pass.passed;
      }
      std::sort(times.begin(), times.end());
      std::vector<double> look_ups;
      for (int i = 0; i < 10; ++i) look_ups.push_back(one_change_look_up(**watcher, tunnel));
      std::sort(look_ups.begin(), look_ups.end());
      const Churn churned = churn(**helper, tunnel, seconds, shape.way);
      char wake[32] = "none in 60 s";
      if (churned.wake_ms) std::snprintf(wake, sizeof wake, "%.1f ms", *churned.wake_ms);
      std::printf("| %s | %zu | %.1f ms | %s | %.2f ms | %.1f %% of a core | %d | %s |\n", shape.name, routes,
                  times[times.size() / 2], passed ? "all" : "failed", look_ups[look_ups.size() / 2],
                  churned.cpu_percent, churned.passes, wake);
      std::fflush(stdout);
    }
    (void)run({"sh", "-c", std::string("ip -6 rule del ") + shape.rule});
  }
  return 0;
}
