#include "manager/src/tenancies/device_services.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace manager::tenancies {
namespace {

using base::async::Awaitable;

Awaitable<void> run_posture_loop(data_model::DevicePosturePolicy policy, ApiClient client,
                                 // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a clock outlives the runtime
                                 device_posture::PostureSources sources, base::async::Clock& clock) {
  // The loop runs until aborted; it ends early only when every sender of its
  // stop channel is gone, so one is kept here for its whole life.
  auto [stop, stop_rx] = base::async::mpsc::channel<device_posture::PostureStop>(1);
  co_await device_posture::posture_check_loop(std::move(policy), device_posture::api_posture_reporter(std::move(client)),
                                              std::move(sources), clock, std::move(stop_rx));
}

Awaitable<MachineFacts> read_machine_facts(std::shared_ptr<const platform::Registry> registry, device::WmiAccess wmi) {
  device::DeviceFacts facts = co_await device::read_device_facts(std::move(registry), std::move(wmi));
  MachineFacts machine{.os_string = std::move(facts.os_string),
                       .os_version = std::move(facts.os_version),
                       .manufacturer = std::move(facts.manufacturer),
                       .model = std::move(facts.model),
                       .serial = std::move(facts.serial),
                       .hostname = std::move(facts.hostname),
                       .mac_address = co_await base::async::spawn_blocking([] { return first_mac_address(); })};
  co_return machine;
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
  return [sources = std::move(sources), clock = &clock](data_model::DevicePosturePolicy policy, ApiClient client) {
    return run_posture_loop(std::move(policy), std::move(client), sources, *clock);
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

std::string first_mac_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    found = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", link->sll_addr[0], link->sll_addr[1],
                        link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    break;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace manager::tenancies
