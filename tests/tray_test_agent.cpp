// The agent's executable with tenancies over in-process fake tunnels: the
// tray interface and everything behind it are the agent's own code; only
// the tunnels (the WireGuard platform) are stand-ins. Process tests of the
// tray pipe use it until the agent's real tunnels are part of it.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "manager/src/lib.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/tenancies/fake_deps.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "service/program.hpp"

namespace {

using manager::wireguard::Tunnel;
using manager::wireguard::fake::FakeTunnel;
namespace wg_event = manager::wireguard::wg_event;

// A fake tunnel that asks for a configuration when it is wanted without
// one, comes up as soon as it is wanted and has one, and goes down
// otherwise, as a healthy real one would: trays see Connecting turn into
// Connected.
class EagerTunnel final : public Tunnel {
 public:
  explicit EagerTunnel(std::shared_ptr<FakeTunnel> inner) : inner_(std::move(inner)) {}

  std::uint64_t index() const override { return inner_->index(); }
  base::async::broadcast::Receiver<manager::wireguard::WgEvent> subscribe_events() override {
    return inner_->subscribe_events();
  }
  base::async::Awaitable<void> set_tunnel_intent(manager::wireguard::Intent intent) override {
    co_await inner_->set_tunnel_intent(intent);
    co_await report();
  }
  void wake_manager() override { inner_->wake_manager(); }
  void set_tunnel_enabled(bool enabled) override { inner_->set_tunnel_enabled(enabled); }
  base::async::Awaitable<void> set_interrupting_config(std::optional<manager::wireguard::Config> config) override {
    co_await inner_->set_interrupting_config(std::move(config));
    co_await report();
  }
  base::async::Awaitable<void> remove_non_interrupting_config() override {
    co_await inner_->remove_non_interrupting_config();
    co_await report();
  }
  base::async::Awaitable<std::optional<manager::wireguard::Config>> current_config() override {
    co_return co_await inner_->current_config();
  }
  base::async::Awaitable<void> ensure_disconnected() override {
    up_ = false;
    co_await inner_->ensure_disconnected();
  }
  base::async::Awaitable<void> set_pbrs(manager::data_model::RoutingPolicyCollection policies) override {
    co_await inner_->set_pbrs(std::move(policies));
  }
  base::async::Awaitable<manager::data_model::RoutingPolicyCollection> routing_policies() override {
    co_return co_await inner_->routing_policies();
  }
  base::async::Awaitable<std::optional<manager::data_model::TrafficData>> adapter_traffic() override {
    co_return co_await inner_->adapter_traffic();
  }
  std::optional<manager::data_model::TrafficData> traffic_sample() const override { return inner_->traffic_sample(); }
  base::async::Awaitable<void> shutdown_tunnel() override { co_await inner_->shutdown_tunnel(); }
  base::async::Awaitable<void> log_adapter_info() override { co_await inner_->log_adapter_info(); }

 private:
  base::async::Awaitable<void> report() {
    const bool configured = (co_await inner_->current_config()).has_value();
    const bool wanted = inner_->intent() == manager::wireguard::Intent::Connected;
    // Wanted without a configuration: ask the tenancy for one, as the real
    // tunnel's manager does.
    if (wanted && !configured) inner_->publish(wg_event::ConfigNeeded{});
    const bool up = configured && wanted;
    if (up == up_) co_return;
    up_ = up;
    inner_->publish(wg_event::TunnelState{up ? manager::wireguard::AdapterState::Installed
                                             : manager::wireguard::AdapterState::Uninstalled});
  }

  std::shared_ptr<FakeTunnel> inner_;
  bool up_ = false;
};

// The fake's owner, handing out the eager wrapper as its handle.
class EagerOwner final : public manager::wireguard::TunnelOwner {
 public:
  EagerOwner(std::shared_ptr<Tunnel> tunnel, std::unique_ptr<manager::wireguard::TunnelOwner> inner)
      : TunnelOwner(std::move(tunnel)), inner_(std::move(inner)) {}
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override { co_await inner_->stop(deadline); }

 private:
  std::unique_ptr<manager::wireguard::TunnelOwner> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop,
                                              base::async::Clock& clock) {
    // The identity platform of the test's fake service.
    if (const char* identity = std::getenv("MG_TEST_IDENTITY_URL")) config.identity_platform_url = identity;
    // Tests that check what never reaches the log read it at its most verbose.
    if (std::getenv("MG_TEST_LOG_TRACE") != nullptr) (void)config.set_log_level(base::log::Level::Trace);
    manager::ManagerDeps deps = manager::machine::default_manager_deps(clock);
    // Fake tunnels leave nothing on the machine for a later start to remove.
    deps.clean_after_earlier_run = {};
    deps.tenancy_deps = [](const base::async::Executor& executor, base::async::Clock& clock) {
      [[clang::no_destroy]] static manager::wireguard::fake::FakeTunnelFactory tunnels;
      return manager::tenancies::testing::fake_tenancy_deps(
          executor, clock,
          [fakes = tunnels.factory()](manager::wireguard::TunnelContext context)
              -> base::Result<std::unique_ptr<manager::wireguard::TunnelOwner>> {
            auto built = fakes(std::move(context));
            if (!built) return built;
            auto eager = std::make_shared<EagerTunnel>(std::static_pointer_cast<FakeTunnel>((*built)->handle()));
            return std::make_unique<EagerOwner>(std::move(eager), std::move(*built));
          });
    };
    return manager::run_manager(std::move(config), stop, std::move(deps));
  });
}
