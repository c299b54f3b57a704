#include "manager/src/tenancies/device_services.hpp"

#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "manager/src/platform/mac_address.hpp"

namespace manager::tenancies {
namespace {

using base::async::Awaitable;

Awaitable<MachineFacts> read_machine_facts(std::shared_ptr<const platform::Registry> registry, device::WmiAccess wmi) {
  device::DeviceFacts facts = co_await device::read_device_facts(std::move(registry), std::move(wmi));
  co_return MachineFacts{
      .device = std::move(facts),
      .mac_address = co_await base::async::spawn_blocking([] { return platform::first_mac_address(); })};
}

Awaitable<base::Result<diagnostics::DiagnosticsPackage>> build_package(diagnostics::DiagnosticsSources sources,
                                                                        std::optional<std::string> user_name,
                                                                        std::shared_ptr<const RuntimeConfig> config,
                                                                        std::filesystem::path source_dir) {
  co_return co_await diagnostics::compile_diagnostics_package(std::move(user_name), *config, std::move(source_dir),
                                                              std::move(sources));
}

}  // namespace

PostureLoop posture_loop_from(device_posture::PostureSources sources, base::async::Clock& clock) {
  return [sources = std::move(sources), clock = &clock](const base::async::Executor& executor,
                                                        data_model::DevicePosturePolicy policy, ApiClient client) {
    return device_posture::spawn_posture_check(executor, std::move(policy),
                                               device_posture::api_posture_reporter(std::move(client)), sources,
                                               *clock);
  };
}

MachineFactsSource machine_facts_from(std::shared_ptr<const platform::Registry> registry, device::WmiAccess wmi) {
  return [registry = std::move(registry), wmi = std::move(wmi)] { return read_machine_facts(registry, wmi); };
}

DiagnosticsBuilder diagnostics_builder_from(diagnostics::DiagnosticsSources sources) {
  return [sources = std::move(sources)](std::optional<std::string> user_name,
                                        std::shared_ptr<const RuntimeConfig> config, std::filesystem::path source_dir) {
    return build_package(sources, std::move(user_name), std::move(config), std::move(source_dir));
  };
}

}  // namespace manager::tenancies
