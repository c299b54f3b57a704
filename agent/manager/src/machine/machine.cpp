/*
 * Builds what the running agent depends on from the operating system and the files of the platform
 * folder, and hands it out as option structs, closures and shared handles. The largest piece is
 * the tenancies' set, which opens one route handle and one group of posture sources and spreads
 * them over tunnels, posture, machine facts and diagnostics. A part that cannot be opened is
 * mostly warned about and left empty, so that the start goes on; the storage open returns its
 * error instead. The probe closures keep the clock by reference, so it must outlive them. The
 * clean-up has to run before the tenancies, since it removes the kind of routes and files they
 * make anew.
 */
#include "manager/src/machine/machine.hpp"

#include "base/codec/random.hpp"
#include "base/log/log.hpp"
#include "base/net/resolver.hpp"
#include "manager/src/adapters/win_event/win_event.hpp"
#include "manager/src/wifi_protection/firewall.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/linux/cms_signature.hpp"
#include "manager/src/platform/linux/event_feed.hpp"
#include "manager/src/platform/linux/event_log.hpp"
#include "manager/src/platform/linux/file_nlm.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/linux/pidfd_process_control.hpp"
#include "manager/src/platform/linux/proc_processes.hpp"
#include "manager/src/platform/linux/registry_file.hpp"
#include "manager/src/platform/linux/wmi_file.hpp"
#include "manager/src/platform/package_files.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/secret_stores.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/platform/system_firewall.hpp"
#include "manager/src/platform/tray_launch.hpp"
#include "manager/src/platform/user.hpp"
#include "manager/src/storage/keyring.hpp"
#include "manager/src/tenancies/device_services.hpp"
#include "manager/src/updates/updates_hook.hpp"
#include "manager/src/wireguard/own_routes.hpp"
#include "pinginator/src/http_probe.hpp"
#include "pinginator/src/icmp.hpp"
#include "pinginator/src/ping.hpp"

namespace manager::machine {

namespace {
// The manager's production dependencies are built here: their lines are the
// manager's.
constexpr std::string_view kLogTarget = "manager";

// The certificates the system trusts, as the distribution keeps them.
constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// The start-up refused a platform folder it could not use; where nothing
// checked it first, these name files that never exist.
std::filesystem::path dns_directory() { return platform::platform_file("dns"); }

// Null means the open failed and has been warned about. The tunnel platform takes the null as it
// is, while tenancy_deps tests for it before it offers diagnostics.
std::shared_ptr<platform::IpHelper> open_machine_ip_helper() {
  auto ip = platform::open_linux_ip_helper(dns_directory());
  if (!ip) {
    MG_WARN("Unable to open route handle: {}", ip.error().diagnostic());
    return nullptr;
  }
  return std::move(*ip);
}

// The agent's own look-up of a host, as every user of its names makes it.
base::async::Awaitable<std::vector<platform::IpAddress>> own_host_addresses(std::string host) {
  auto found = co_await base::net::resolve_host(std::move(host));
  // The result type has no place for an error, so a failed look-up and one that found nothing both
  // come back as an empty list.
  if (!found) co_return std::vector<platform::IpAddress>{};
  co_return std::move(*found);
}

// The name servers the agent's own look-ups ask now: while networks are
// held, a stub's own servers in its place.
std::vector<platform::IpAddress> own_name_servers() {
  std::vector<platform::IpAddress> out;
  for (const auto& server : base::net::name_servers_asked()) out.push_back(server.address);
  return out;
}

// Takes the route handle from the caller instead of opening one, so that tenancy_deps can share
// its handle with the diagnostics. A null handle is passed on, and an executable folder that
// cannot be found leaves the driver directory an empty path.
wireguard::TunnelPlatform tunnel_platform_over(base::async::Clock& clock, std::shared_ptr<platform::IpHelper> ip) {
  std::filesystem::path driver_directory;
  if (auto dir = platform::executable_dir()) {
    driver_directory = std::move(*dir);
  } else {
    MG_WARN("Unable to locate the tunnel library: {}", dir.error().diagnostic());
  }
  return wireguard::TunnelPlatform{.driver_directory = std::move(driver_directory),
                                   .ip = std::move(ip),
                                   .create_nlm = platform::file_nlm_factory(platform::platform_file("")),
                                   .open_route_watcher = platform::open_netlink_route_watcher,
                                   .open_echo_client = &pinginator::open_icmp_echo_client,
                                   .clock = clock,
                                   .resolve_host = &own_host_addresses,
                                   .name_servers = &own_name_servers};
}

// The event log the session adapter also writes, so that the export holds
// the events the agent itself has seen; without a platform folder an empty
// log, so that the package still holds everything else.
std::shared_ptr<platform::EventExportSource> machine_event_export(base::async::Clock& clock) {
  auto dir = platform::platform_directory();
  if (!dir) {
    MG_WARN("Event export unavailable: {}", base::Error::from(dir.error()).diagnostic());
    return platform::make_event_export_source(
        std::make_shared<platform::LinuxEventLog>(platform::LinuxEventLog::Options{.clock = clock}));
  }
  // The folder and file name must stay the ones session_adapter uses, or the export would read
  // another log than the one the session events go to.
  return platform::make_event_export_source(platform::shared_event_log(*dir / platform::kEventStoreFile, clock));
}

storage::StorageOptions storage_options(const RuntimeConfig& config) {
  return {.storage_path = config.storage_path,
          .storage_encryption = config.storage_encryption,
          .single_user = config.single_user};
}

}  // namespace

// Each call makes a new signature cache around the verifier, so users that should share results
// need copies of one returned struct, not a call each; tenancy_deps calls this once for that
// reason.
device_posture::PostureSources posture_sources(base::async::Clock& clock) {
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
  // The closure owns its sources and so does not depend on the caller's struct. They are not moved
  // into the call, because the collector runs more than once and needs them again.
  return [sources = std::move(sources)](data_model::DevicePosturePolicy policy) {
    return device_posture::collect_posture(std::move(policy), sources);
  };
}

// The executable's path is given as a function, so it is looked up when it is asked for, and a
// failure reaches whoever asks instead of stopping this construction.
wifi_protection::FirewallPlatform firewall_platform() {
  return {.scm = platform::make_service_manager(),
          .devices = platform::make_device_files(),
          .com = platform::platform_com(),
          .system_firewall = platform::make_system_firewall(),
          .executable_path = [] { return platform::executable_path(); }};
}

// Opens a route handle of its own on each call. Code that already holds one goes through
// tunnel_platform_over.
wireguard::TunnelPlatform tunnel_platform(base::async::Clock& clock) {
  return tunnel_platform_over(clock, open_machine_ip_helper());
}

void clean_after_earlier_run() {
  // Each removal goes as far as it can; a failure is warned about and the
  // start goes on with what is left.
  std::size_t routes = 0;
  // The table of the exemptions, as every run makes it (no file sets it).
  const std::uint32_t exemption_table = default_runtime_config().exemption_table;
  // `ip` is declared in the first condition and stays in scope through the else branches, which is
  // how the second condition can use the handle it opened. Either failure leaves `routes` at 0,
  // and the steps below still run.
  if (auto ip = platform::open_linux_ip_helper(dns_directory()); !ip) {
    MG_WARN("Unable to remove the routes an earlier run left: {}", ip.error().diagnostic());
  } else if (auto removed = platform::remove_leftover_routes(**ip, wireguard::own_route_shapes(exemption_table));
             !removed) {
    MG_WARN("Unable to remove the routes an earlier run left: {}", removed.error().message());
  } else {
    routes = *removed;
  }
  std::size_t resolver_files = 0;
  // Looks in the same folder the route helper is opened with, and does not depend on the route
  // removal having worked.
  if (const auto removed = platform::remove_leftover_dns_files(dns_directory()); !removed) {
    MG_WARN("Unable to remove the resolver files an earlier run left: {}", removed.error().message());
  } else {
    resolver_files = *removed;
  }
  // The same temporary folder that tenancy_deps gives the diagnostics as `temp_root`; the two must
  // agree for leftover packages to be found. The call gives a plain count, with no error to test.
  const std::size_t package_folders = diagnostics::remove_leftover_packages(platform::temporary_directory());
  // Logged on every start, also when nothing was there. A count of 0 can also mean a failure: with
  // 3 routes removed, an error on the resolver files and no package folders, the counts are 3, 0
  // and 0, after one warning.
  MG_INFO("Removed what an earlier run left", base::log::field("routes", routes),
          base::log::field("resolver_files", resolver_files), base::log::field("package_folders", package_folders));
}

tenancies::TenancyDeps tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock) {
  // One route handle serves the tunnels and the diagnostics' routing table.
  auto ip = open_machine_ip_helper();
  // Only the members needed at construction are named here. The others are filled in below, and
  // `build_diagnostics` may stay empty. The tunnel platform gets a copy of `ip`, which is still
  // needed further down.
  tenancies::TenancyDeps deps{.executor = executor,
                              .clock = clock,
                              .make_tunnel = wireguard::make_tunnel_factory(tunnel_platform_over(clock, ip)),
                              .random = base::codec::system_random()};
  deps.wifi_mechanisms = std::make_shared<wifi_protection::PlatformWifiProtection>(firewall_platform());

  device_posture::PostureSources posture = posture_sources(clock);
  // Gets a copy: the facts, the diagnostics and the loop below still read `posture`.
  deps.collect_posture = posture_collector_from(posture);
  deps.machine_facts = tenancies::machine_facts_from(posture.registry, posture.wmi);
  // The package needs the routing table; without a route handle (warned
  // about above) none is offered.
  if (ip) {
    // The last use of `ip`, so it is moved. The registry is copied, because the whole of `posture`
    // goes to the loop afterwards.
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
  // Has to stay after every other use of `posture`, which is moved from here.
  deps.posture_loop = tenancies::posture_loop_from(std::move(posture), clock);
  return deps;
}

base::Result<storage::Storage, storage::OpenError> open_storage(const RuntimeConfig& config, base::async::Clock& clock) {
  // The service host refused to start on a folder it could not trust,
  // so this fails only where nothing checked it first.
  auto platform_dir = platform::platform_directory();
  // Returns before the statics below are reached, so a failed call fixes nothing. The first call
  // that gets past this point builds the stores from its folder, and later calls use those same
  // stores. The folder's error is wrapped as a Connection error, so callers deal with one error
  // type.
  if (!platform_dir) {
    return base::unexpected(
        storage::OpenError(storage::OpenError::Kind::Connection, base::Error::from(platform_dir.error())));
  }
  // The platform stores live as long as the process; the key and the
  // import use them only during the open.
  static const auto protection = platform::make_data_protection(*platform_dir);
  // C++ initialises a function's static once even when threads arrive together, so two opens at
  // the same time still share one store.
  static const auto credentials = platform::make_credential_store(*platform_dir);
  static const auto vault = platform::make_legacy_vault(*platform_dir);
  return storage::open_storage(storage_options(config), {*protection, *credentials, *vault}, clock.wall_now());
}

adapters::telemetry::HttpProbeRun real_http_probe(const conn_probe::ProbeSettings& settings,
                                                  base::async::Clock& clock) {
  // Only these two settings are taken, and the closure keeps the options by value, so it holds no
  // reference to `settings` itself.
  const pinginator::HttpProbeOptions http{.resolver = settings.http_probe_resolver, .ca_file = settings.ca_file};
  return [http, &clock](pinginator::ProbeUri target) {
    return pinginator::run_http_probe(std::move(target), http, clock);
  };
}

adapters::telemetry::PingSeriesRun real_ping_series(base::async::Clock& clock) {
  // The options are put together anew for each series; between series the closure keeps nothing
  // but the reference to the clock.
  return [&clock](boost::asio::ip::address target, std::uint16_t count) {
    return pinginator::icmp_ping_series(target, count,
                                        {.clock = clock,
                                         .open_client = &pinginator::open_icmp_echo_client,
                                         .random = base::codec::system_random()});
  };
}

adapters::telemetry::ProbeTaskOptions probe_task_options(const conn_probe::ProbeSettings& settings,
                                                         base::async::Clock& clock) {
  // The checks and the gateway go to the task itself, while the resolver and the CA file reach
  // only the HTTP probe, through real_http_probe. The ping series takes no settings at all.
  return {.checks = settings.checks,
          .lan_gateway = settings.lan_gateway,
          .run_http_probe = real_http_probe(settings, clock),
          .ping_series = real_ping_series(clock),
          .random = base::codec::system_random()};
}

std::shared_ptr<updates::Updater> updater(const adapters::AdapterContext& context,
                                          tenancies::TenancyCollection collection, updates::UpdateSettings settings) {
  // The verifier is not set here: it is added below only when the settings carry anchors that can
  // be read.
  updates::UpdaterDeps deps{.clock = context.clock,
                            .runtime_config = context.config,
                            .first_tenancy = updates::first_tenancy_of(std::move(collection)),
                            .processes = std::make_shared<platform::ProcProcessList>(),
                            .process_control = std::make_shared<platform::PidfdProcessControl>()};
  // Empty anchors are passed over without a word, unreadable ones with a warning. In both cases
  // `deps.verifier` keeps its default and the updater is still built.
  if (!settings.trust_anchors_pem.empty()) {
    if (auto verifier = platform::CmsSignatureVerifier::from_pem(settings.trust_anchors_pem)) {
      deps.verifier = std::make_shared<platform::CmsSignatureVerifier>(std::move(*verifier));
    } else {
      MG_LOG_TO("manager::updates", base::log::Level::Warn, "Unable to read the pinned installer trust anchors: {}",
                verifier.error().message());
    }
  }
  // `settings` may be moved only here, because the anchors are read from it above.
  return std::make_shared<updates::Updater>(context.executor, std::move(settings), std::move(deps));
}

std::unique_ptr<adapters::Adapter> session_adapter(adapters::AdapterContext& context) {
  constexpr std::string_view kSessionTarget = "manager::adapters::win_event";
  // A context without tenancies gives null with no warning, unlike the unusable folder below,
  // which is warned about first.
  if (!context.tenancies) return nullptr;
  auto dir = platform::platform_directory();
  if (!dir) {
    MG_LOG_TO(kSessionTarget, base::log::Level::Warn, "Session events unavailable: {}",
              base::Error::from(dir.error()).diagnostic());
    return nullptr;
  }
  // One log object serves both the feed and the adapter's task, and its path is the one
  // machine_event_export reads.
  auto log = platform::shared_event_log(*dir / platform::kEventStoreFile, context.clock);
  std::shared_ptr<platform::EventFeedServer> feed;
  // A feed that does not start leaves `feed` null, and the adapter is built all the same;
  // `on_stop` therefore tests it before the stop.
  if (auto started = platform::EventFeedServer::start(*dir / platform::kEventFeedSocket, log); started) {
    feed = std::move(*started);
  } else {
    MG_LOG_TO(kSessionTarget, base::log::Level::Warn, "Unable to start the event feed: {}",
              started.error().diagnostic());
  }
  // The sessions and the accounts are shared by the tray launcher and the query for active users,
  // so both work from the same view of who is logged in.
  auto sessions = platform::make_session_source(dir->string());
  std::shared_ptr<const platform::Accounts> accounts = platform::make_accounts();
  auto tray = platform::make_tray_launcher({.sessions = sessions, .accounts = accounts, .program = {}});
  // A store object of its own, apart from the static one in open_storage, though both are made
  // over the platform folder.
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_credential_store(*dir);

  // The callbacks outlive this function, so each captures by value the shared pointers it uses;
  // that keeps the sources alive until the last callback is gone.
  return adapters::win_event::spawn_session_event_task(adapters::win_event::SessionDeps{
      .tenancies = adapters::win_event::collection_tenancies(*context.tenancies),
      .telemetry = context.telemetry,
      .event_log = log,
      .query_active_users = [sessions, accounts] { return platform::query_active_users(*sessions, *accounts); },
      .sid_to_account = [accounts](std::string sid) { return accounts->sid_to_account(sid); },
      .launch_tray = [tray](std::optional<std::string> sid) { return tray->launch(std::move(sid)); },
      .store_last_active_user_id =
          [credentials](std::optional<std::string> id) {
            // The view points into `id`, the callback's own parameter, and is good only for the
            // length of this call. An absent id is passed on as absent, not as an empty string.
            storage::store_last_active_user_id(*credentials,
                                               id ? std::optional<std::string_view>(*id) : std::nullopt);
          },
      .read_last_active_user_id = [credentials] { return storage::read_last_active_user_id(*credentials); },
      .on_stop =
          [feed] {
            if (feed) feed->stop();
          },
      .clock = context.clock,
      .executor = context.executor});
}

}  // namespace manager::machine
