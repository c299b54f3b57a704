// A real tunnel's bring-up and idle cost, end to end: the agent's tunnel
// (its own factory, the project's driver library over wireguard-go, the
// kernel's routing table) against a peer namespace (tests/support), inside
// a private network this program makes for itself. Needs root; changes
// nothing outside its namespaces.
//
//   1. Bring-up latency, `Config` handed over to "Tunnel is healthy", the
//      median of 10, split by the bring-up's own log lines into: install
//      (adapter, configuration, address, MTU, endpoint route), probes (probe
//      routes, ICMP and DNS probes), routes (the allowed networks), and DNS
//      with the public probe.
//   2. Idle cost: the CPU time of this process (the tunnel's manager,
//      traffic and route-monitor tasks; wireguard-go runs in processes of
//      its own) while one tunnel stays connected, over 60 s
//      (MG_IDLE_SECONDS to change).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/logging.hpp"
#include "support/netns.hpp"
#include "support/real_tunnel.hpp"
#include "support/tunnel_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Every line with the moment it was written.
class TimedSink final : public base::log::LineSink {
 public:
  void write_line(std::string_view line, base::log::TimePoint) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(Clock::now(), std::string(line));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be kept is dropped
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // When the first line containing `text` was written.
  std::optional<Clock::time_point> first(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : lines_) {
      if (line.find(text) != std::string::npos) return at;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main() {
  auto entered = tests::support::PrivateNetwork::enter();
  if (const auto* why = std::get_if<std::string>(&entered)) {
    std::printf("tunnel_bringup: skipped, needs a private network namespace: %s\n", why->c_str());
    return 0;
  }
  auto sink = std::make_shared<TimedSink>();
  auto filter = base::log::LogFilter::make_default({{"manager::wireguard", base::log::Level::Trace}});
  filter->set_default_level(base::log::Level::Info);
  if (!base::log::install_logging(filter, sink, [] { return std::chrono::system_clock::now(); })) return 1;

  tests::support::TempDir dir("mg-tunnel-bench");
  tests::support::TunnelPeer peer(dir.path());
  tests::support::RealTunnel agent(dir.path(), MG_LIBTUN_DIR, {});
  const auto config = tests::support::RealTunnel::peer_config();

  constexpr int kRuns = 10;
  std::vector<double> total, install, probes, routes, dns_public;
  for (int run = 0; run < kRuns; ++run) {
    sink->clear();
    const std::size_t mark = agent.event_count();
    const auto start = Clock::now();
    agent.connect(config);
    if (!agent.wait_for(tests::support::is_installed, mark)) {
      std::printf("tunnel_bringup: run %d did not come up\n", run);
      return 1;
    }
    const auto peer_at = sink->first("Installing peer");
    const auto probe_route_at = sink->first("Installing route to private probe");
    const auto routes_at = sink->first("Installing default routes");
    const auto dns_at = sink->first("Installing DNS");
    const auto healthy_at = sink->first("Tunnel is healthy");
    if (!peer_at || !probe_route_at || !routes_at || !dns_at || !healthy_at) {
      std::printf("tunnel_bringup: run %d is missing a step's log line\n", run);
      return 1;
    }
    total.push_back(Ms(*healthy_at - start).count());
    install.push_back(Ms(*probe_route_at - *peer_at).count());
    probes.push_back(Ms(*routes_at - *probe_route_at).count());
    routes.push_back(Ms(*dns_at - *routes_at).count());
    dns_public.push_back(Ms(*healthy_at - *dns_at).count());

    const std::size_t up = agent.event_count();
    agent.disconnect();
    if (!agent.wait_for(tests::support::is_uninstalled, up)) return 1;
  }
  std::printf("bring-up, Config to \"Tunnel is healthy\", median of %d runs:\n", kRuns);
  std::printf("  total            %8.1f ms\n", median(total));
  std::printf("  install          %8.1f ms  (adapter, configuration, address and MTU, endpoint route, up)\n",
              median(install));
  std::printf("  probes           %8.1f ms  (probe routes, ICMP and DNS probes)\n", median(probes));
  std::printf("  routes           %8.1f ms  (allowed networks)\n", median(routes));
  std::printf("  dns+public probe %8.1f ms\n", median(dns_public));

  const char* seconds_text = std::getenv("MG_IDLE_SECONDS");
  const int seconds = seconds_text != nullptr ? std::max(1, std::atoi(seconds_text)) : 60;
  const std::size_t mark = agent.event_count();
  agent.connect(config);
  if (!agent.wait_for(tests::support::is_installed, mark)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_before = cpu_ms();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_ms() - cpu_before;
  const double wall = Ms(Clock::now() - wall_before).count();
  std::printf("idle, one connected tunnel over %d s: %.1f ms CPU (%.3f %% of one core)\n", seconds, cpu,
              100.0 * cpu / wall);
  agent.disconnect();
  return 0;
}
