// The agent's executable over in-process fake tunnels and without its
// periodic probe task: the adapters, tenancies (with the machine's own device
// services) and management-service client are the agent's own, so its
// start-up work and posture reports run as shipped, while nothing it does
// leaves the test's machine.

#include <memory>
#include <string>
#include <vector>

#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/machine/machine.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "service/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop,
                                              base::async::Clock& clock) {
    auto probes = std::make_shared<manager::conn_probe::ProbeSettings>();
    probes->probe_task = false;
    config.probe_settings = probes;
    manager::ManagerDeps deps = manager::machine::default_manager_deps(clock);
    deps.tenancy_deps = [](const base::async::Executor& executor, base::async::Clock& clock) {
      [[clang::no_destroy]] static manager::wireguard::fake::FakeTunnelFactory tunnels;
      manager::tenancies::TenancyDeps tenancy = manager::machine::tenancy_deps(executor, clock);
      tenancy.make_tunnel = tunnels.factory();
      return tenancy;
    };
    return manager::run_manager(std::move(config), stop, std::move(deps));
  });
}
