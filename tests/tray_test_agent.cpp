// The agent's executable with tenancies over in-process fake tunnels: the
// tray interface and everything behind it are the agent's own code; only
// the tunnels (the WireGuard platform) are stand-ins. Process tests of the
// tray pipe use it until the agent's real tunnels are part of it.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "manager/src/lib.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "service/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop) {
    // The identity platform of the test's fake service.
    if (const char* identity = std::getenv("MG_TEST_IDENTITY_URL")) config.identity_platform_url = identity;
    // Tests that check what never reaches the log read it at its most verbose.
    if (std::getenv("MG_TEST_LOG_TRACE") != nullptr) (void)config.set_log_level(base::log::Level::Trace);
    manager::ManagerDeps deps = manager::default_manager_deps();
    deps.tenancy_deps = [](const base::async::Executor& executor, base::async::Clock& clock) {
      [[clang::no_destroy]] static manager::wireguard::fake::FakeTunnelFactory tunnels;
      manager::tenancies::TenancyDeps tenancy;
      tenancy.executor = executor;
      tenancy.clock = &clock;
      tenancy.make_tunnel = tunnels.factory();
      return tenancy;
    };
    return manager::run_manager(std::move(config), stop, std::move(deps));
  });
}
