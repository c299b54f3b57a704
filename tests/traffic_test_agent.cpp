// The agent's executable with one connected tenancy over an in-process fake
// tunnel whose peer counters grow every second, and the telemetry adapter:
// tenancies, traffic accounting and telemetry are the agent's own code; only
// the tunnel (the WireGuard platform) is a stand-in. The periodic probe task
// is switched off, so the agent contacts nothing but the test's servers.
//
// MG_TEST_WALL_START_MS (milliseconds since the epoch) sets the calendar time
// the agent's clock reads when the agent starts; from there it runs with the
// machine's, so that a test meets the next report instant within seconds.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/timer.hpp"
#include "base/codec/random.hpp"
#include "manager/src/adapters/telemetry/probe_task.hpp"
#include "manager/src/adapters/telemetry/tenancy_view.hpp"
#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/tenancies/fake_deps.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "service/program.hpp"

namespace {

using namespace std::chrono_literals;
namespace tenancies = manager::tenancies;
namespace wireguard = manager::wireguard;

// The peer of the zone the tenancy is connected to.
constexpr std::uint64_t kPeer = 4711;

manager::data_model::ConfigResponse zone() {
  manager::data_model::ConfigResponse answer;
  answer.id = kPeer;
  answer.interface.address = "10.8.0.5";
  answer.interface.mtu = 1380;
  answer.peer.public_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  answer.peer.endpoint = "203.0.113.7:51820";
  answer.private_probe = "10.8.0.1";
  answer.zone_id = "zone-1";
  answer.zone_name = "Office";
  return answer;
}

// The machine's clocks with the calendar time moved by a fixed amount.
class ShiftedClock final : public base::async::Clock {
 public:
  explicit ShiftedClock(WallTime::duration shift) : shift_(shift) {}
  Instant now() const override { return system_.now(); }
  WallTime wall_now() const override { return system_.wall_now() + shift_; }
  base::async::Awaitable<void> sleep_until(Instant deadline) override { return system_.sleep_until(deadline); }

 private:
  base::async::SystemClock system_;
  WallTime::duration shift_;
};

// The clock MG_TEST_WALL_START_MS asks for; none without it.
base::async::Clock* shifted_clock() {
  const char* start = std::getenv("MG_TEST_WALL_START_MS");
  if (start == nullptr) return nullptr;
  const auto wanted = base::async::Clock::WallTime(std::chrono::milliseconds(std::strtoll(start, nullptr, 10)));
  [[clang::no_destroy]] static ShiftedClock clock(wanted - std::chrono::system_clock::now());
  return &clock;
}

// Counters of 1 000 bytes sent and 3 000 received more every second, as a
// tunnel reports them.
base::async::Awaitable<void> count_traffic(std::shared_ptr<wireguard::fake::FakeTunnel> tunnel,
                                           base::async::ClockRef clock) {
  base::async::Interval every_second(clock, 1s);
  for (std::uint64_t n = 0;; ++n) {
    co_await every_second.tick();
    tunnel->publish(wireguard::wg_event::TrafficData{.data = {.tx = 1000 * n, .rx = 3000 * n}, .peer = kPeer});
  }
}

// The probe task is off (below); were it on, its probes would reach nothing.
manager::adapters::telemetry::ProbeTaskOptions offline_probes() {
  using pinginator::PingError;
  return {.run_http_probe = [](pinginator::ProbeUri)
              -> base::async::Awaitable<std::pair<pinginator::HttpResult, pinginator::HttpOutcome>> {
            co_return std::pair{pinginator::HttpResult{}, pinginator::HttpOutcome(std::unexpected(PingError::timeout()))};
          },
          .ping_series = [](boost::asio::ip::address, std::uint16_t)
              -> base::async::Awaitable<base::Result<pinginator::PingResult, PingError>> {
            co_return std::unexpected(PingError::timeout());
          },
          .random = base::codec::system_random()};
}

// Connects the default tenancy when initialised, then makes its tunnel's
// counters grow.
class ConnectedTenancy final : public manager::adapters::Adapter {
 public:
  ConnectedTenancy(const manager::adapters::AdapterContext& context, wireguard::fake::FakeTunnelFactory& tunnels)
      : collection_(*context.tenancies), tunnels_(tunnels), tasks_(context.executor, context.clock, "traffic") {}

  base::async::Awaitable<base::Result<void>> init() override {
    auto handle = co_await tenancies::tenancy_collection_add_user(collection_, std::nullopt);
    if (!handle) co_return base::fail("no tenancy", handle.error());
    (void)co_await tenancies::tenancy_handle_send(*handle, tenancies::cmd::Connect{});
    (void)co_await tenancies::tenancy_handle_send(*handle, tenancies::cmd::ConfigResponse{zone()});
    auto tunnel = tunnels_.at(0);
    tunnel->publish(wireguard::wg_event::TunnelState{wireguard::AdapterState::Installed});
    tasks_.spawn("count_traffic", count_traffic(tunnel, tasks_.clock()));
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override { co_return base::Result<void>{}; }
  base::async::Awaitable<void> stop(base::async::Deadline) override { (void)co_await tasks_.abort(); }

 private:
  tenancies::TenancyCollection collection_;
  wireguard::fake::FakeTunnelFactory& tunnels_;
  base::async::ComponentTasks tasks_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop,
                                              base::async::Clock& clock) {
    [[clang::no_destroy]] static wireguard::fake::FakeTunnelFactory tunnels;
    auto probes = std::make_shared<manager::conn_probe::ProbeSettings>();
    probes->probe_task = false;
    config.probe_settings = probes;
    manager::ManagerDeps deps = manager::machine::default_manager_deps(clock);
    // Fake tunnels leave nothing on the machine for a later start to remove.
    deps.clean_after_earlier_run = {};
    if (auto* shifted = shifted_clock()) deps.clock = *shifted;
    deps.tenancy_deps = [](const base::async::Executor& executor, base::async::Clock& clock) {
      return tenancies::testing::fake_tenancy_deps(executor, clock, tunnels.factory());
    };
    deps.build_adapters = [](manager::adapters::AdapterContext& context) {
      std::vector<std::unique_ptr<manager::adapters::Adapter>> adapters;
      // Telemetry's listens from its start, before the tenancy exists.
      adapters.push_back(manager::adapters::telemetry::spawn_telemetry_tasks(context, offline_probes()));
      adapters.push_back(std::make_unique<ConnectedTenancy>(context, tunnels));
      return adapters;
    };
    return manager::run_manager(std::move(config), stop, std::move(deps));
  });
}
