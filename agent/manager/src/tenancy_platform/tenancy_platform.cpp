/*
 * Fills in the dependency structures for tunnels, Wi-Fi protection, posture collection and
 * diagnostics, picking the Linux implementation of each part. machine_tenancy_deps ties them
 * together: it opens the route handle once, builds the tunnel factory and firewall platform over
 * it or beside it, then derives the posture, machine-facts, diagnostics and posture-loop callbacks
 * from a single PostureSources. A part that cannot be opened is logged and becomes a null handle,
 * an empty path or an empty log, so these functions return no error and a failure shows only when
 * the part is used.
 */
#include "manager/src/tenancy_platform/tenancy_platform.hpp"

#include "base/codec/random.hpp"
#include "base/log/log.hpp"
#include "manager/src/wifi_protection/firewall.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/linux/cms_signature.hpp"
#include "manager/src/platform/linux/event_log.hpp"
#include "manager/src/platform/linux/file_nlm.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/linux/proc_processes.hpp"
#include "manager/src/platform/linux/registry_file.hpp"
#include "manager/src/platform/linux/wmi_file.hpp"
#include "manager/src/platform/package_files.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/platform/system_firewall.hpp"
#include "manager/src/tenancies/device_services.hpp"
#include "pinginator/src/icmp.hpp"

namespace manager {

namespace {
constexpr std::string_view kLogTarget = "manager";

// The certificates the system trusts, as the distribution keeps them.
constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// Each call opens a handle of its own, so a caller that needs it in two places must share the
// returned pointer. Null means the opening failed and was logged.
std::shared_ptr<platform::IpHelper> open_machine_ip_helper() {
  // The start-up refused a platform folder it could not use; where nothing
  // checked it first, these name files that never exist.
  auto ip = platform::open_linux_ip_helper(platform::platform_file("dns"));
  if (!ip) {
    MG_WARN("Unable to open route handle: {}", ip.error().diagnostic());
    return nullptr;
  }
  return std::move(*ip);
}

// Takes the route handle from the caller, null included, so that it can be shared with other
// users.
wireguard::TunnelPlatform tunnel_platform_over(base::async::Clock& clock, std::shared_ptr<platform::IpHelper> ip) {
  std::filesystem::path driver_directory;
  if (auto dir = platform::executable_dir()) {
    driver_directory = std::move(*dir);
  } else {
    // The path stays empty and the platform is still built; the missing library surfaces when a
    // tunnel is made.
    MG_WARN("Unable to locate the tunnel library: {}", dir.error().diagnostic());
  }
  // The network list, route watcher and echo client go in as callables, to be opened by whoever
  // calls them; only the route handle is already open.
  return wireguard::TunnelPlatform{.driver_directory = std::move(driver_directory),
                                   .ip = std::move(ip),
                                   .create_nlm = platform::file_nlm_factory(platform::platform_file("")),
                                   .open_route_watcher = platform::open_netlink_route_watcher,
                                   .open_echo_client = &pinginator::open_icmp_echo_client,
                                   .clock = clock};
}

// The event log the session adapter also writes, so that the export holds
// the events the agent itself has seen; without a platform folder an empty
// log, so that the package still holds everything else.
std::shared_ptr<platform::EventExportSource> machine_event_export(base::async::Clock& clock) {
  // Looked up once, when the source is built: a source made without the folder keeps its empty log
  // even if the folder appears later.
  auto dir = platform::platform_directory();
  if (!dir) {
    MG_WARN("Event export unavailable: {}", base::Error::from(dir.error()).diagnostic());
    return platform::make_event_export_source(
        std::make_shared<platform::LinuxEventLog>(platform::LinuxEventLog::Options{.clock = clock}));
  }
  return platform::make_event_export_source(platform::shared_event_log(*dir / platform::kEventStoreFile, clock));
}

}  // namespace

// Each call makes a new process list and signature cache. Copies of the result share both through
// their shared pointers.
device_posture::PostureSources machine_posture_sources(base::async::Clock& clock) {
  return device_posture::PostureSources{
      .wmi = device::WmiAccess{.com = platform::platform_com(), .wmi = platform::platform_wmi()},
      .registry = platform::platform_registry(),
      .processes = std::make_shared<platform::ProcProcessList>(),
      .signatures = std::make_shared<device_posture::SignatureCache>(
          std::make_shared<platform::AnchorFileVerifier>(kSystemTrustStore)),
      .windir = device::windir_variable(),
      .clock = clock,
  };
}

tenancies::PostureCollector posture_collector_from(device_posture::PostureSources sources) {
  // The collector owns its sources and only reads them, so it can be called repeatedly and outlive
  // the value it was made from.
  return [sources = std::move(sources)](data_model::DevicePosturePolicy policy) {
    return device_posture::collect_posture(std::move(policy), sources);
  };
}

wifi_protection::FirewallPlatform machine_firewall_platform() {
  // The executable path is a callable, so its lookup and any failure wait until it is called.
  return {.scm = platform::make_service_manager(),
          .devices = platform::make_device_files(),
          .com = platform::platform_com(),
          .system_firewall = platform::make_system_firewall(),
          .executable_path = [] { return platform::executable_path(); }};
}

wireguard::TunnelPlatform machine_tunnel_platform(base::async::Clock& clock) {
  return tunnel_platform_over(clock, open_machine_ip_helper());
}

tenancies::TenancyDeps machine_tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock) {
  // One route handle serves the tunnels and the diagnostics' routing table.
  auto ip = open_machine_ip_helper();
  // The handle is copied here, not moved, because the diagnostics below still test and take it.
  tenancies::TenancyDeps deps{.executor = executor,
                              .clock = clock,
                              .make_tunnel = wireguard::make_tunnel_factory(tunnel_platform_over(clock, ip)),
                              .random = base::codec::system_random()};
  deps.wifi_protection = std::make_shared<wifi_protection::PlatformWifiProtection>(machine_firewall_platform());

  device_posture::PostureSources posture = machine_posture_sources(clock);
  // Passes a copy, as the registry and WMI handles are read again below; the collector and the
  // posture loop thus share one signature cache.
  deps.collect_posture = posture_collector_from(posture);
  deps.machine_facts = tenancies::machine_facts_from(posture.registry, posture.wmi);
  // The package needs the routing table; without a route handle (warned
  // about above) none is offered.
  if (ip) {
    deps.build_diagnostics = tenancies::diagnostics_builder_from(
        diagnostics::DiagnosticsSources{.events = machine_event_export(clock),
                                        .registry = posture.registry,
                                        .ip_helper = std::move(ip),
                                        .clock = clock,
                                        .random = base::codec::system_random(),
                                        .temp_root = platform::temporary_directory(),
                                        .tray_log = platform::tray_log_file,
                                        .export_events = diagnostics::export_event_log_xml});
  }
  // Moves the sources away, so this must stay after every other use of them.
  deps.posture_loop = tenancies::posture_loop_from(std::move(posture), clock);
  return deps;
}

}  // namespace manager
