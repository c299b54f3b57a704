// The agent's executable with one adapter more: it reports a tray connection
// when initialised and asks for a flush when shut down, as the tray interface
// and the telemetry adapter do. Process tests of telemetry use it until those
// adapters are part of the agent; everything else is the agent's own code.

#include <memory>
#include <string>
#include <vector>

#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "service/program.hpp"

namespace {

class ReportingAdapter : public manager::adapters::Adapter {
 public:
  explicit ReportingAdapter(manager::clients::telemetry::TelemetryHandle telemetry)
      : telemetry_(std::move(telemetry)) {}

  base::async::Awaitable<base::Result<void>> init() override {
    manager::clients::telemetry::telemetry_client(telemetry_, 4242, "S-1-5-21-1-2-3-1000");
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override {
    manager::clients::telemetry::request_flush(telemetry_);
    co_return base::Result<void>{};
  }
  base::async::Awaitable<void> stop(base::async::Deadline) override { co_return; }

 private:
  manager::clients::telemetry::TelemetryHandle telemetry_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop,
                                              base::async::Clock& clock) {
    manager::ManagerDeps deps = manager::machine::default_manager_deps(clock);
    deps.build_adapters = [](manager::adapters::AdapterContext& context) {
      std::vector<std::unique_ptr<manager::adapters::Adapter>> adapters;
      adapters.push_back(std::make_unique<ReportingAdapter>(context.telemetry));
      return adapters;
    };
    return manager::run_manager(std::move(config), stop, std::move(deps));
  });
}
