#include "manager/src/machine/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/codec/random.hpp"
#include "base/log/capture.hpp"
#include "base/log/clean_up.hpp"
#include "manager/src/adapters/client_interface/client_interface.hpp"
#include "manager/src/adapters/telemetry/probe_task.hpp"
#include "manager/src/adapters/websocket/websocket_adapter.hpp"
#include "manager/src/adapters/win_event/win_event.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "manager/src/clients/telemetry/testing/fake_uploader.hpp"
#include "manager/src/clients/websocket/websocket_client.hpp"
#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/diagnostics/diagnostics.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/tray_launch.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/wireguard/wg_tunnel.hpp"
#include "pinginator/src/ping.hpp"

namespace manager::machine {
namespace {

// The clock and the platform facilities are given by whoever builds a
// component: one left out does not compile, rather than the machine's being
// used behind a test's back. The real ones are built here, in machine/.
static_assert(!std::is_default_constructible_v<adapters::AdapterContext>);
static_assert(!std::is_default_constructible_v<adapters::client_interface::ClientInterfaceDeps>);
static_assert(!std::is_default_constructible_v<pinginator::PingOptions>);
static_assert(!std::is_default_constructible_v<clients::websocket::WebSocketOptions>);
static_assert(!std::is_default_constructible_v<adapters::websocket::WebSocketAdapterDeps>);
static_assert(!std::is_default_constructible_v<wireguard::TunnelPlatform>);
static_assert(!std::is_default_constructible_v<device_posture::PostureSources>);
static_assert(!std::is_default_constructible_v<diagnostics::DiagnosticsSources>);
static_assert(!std::is_default_constructible_v<base::log::CleanUpHooks>);
static_assert(!std::is_default_constructible_v<ManagerDeps>);
static_assert(!std::is_default_constructible_v<tenancies::TenancyDeps>);
static_assert(!std::is_default_constructible_v<updates::UpdaterDeps>);
static_assert(!std::is_default_constructible_v<wireguard::TunnelParts>);
static_assert(!std::is_default_constructible_v<adapters::win_event::SessionDeps>);
static_assert(!std::is_default_constructible_v<adapters::client_interface::ClientInterfaceState>);
static_assert(!std::is_default_constructible_v<wifi_protection::FirewallPlatform>);
static_assert(!std::is_default_constructible_v<conn_probe::ProbeClientOptions>);
static_assert(!std::is_default_constructible_v<platform::TrayLaunchOptions>);
// A required clock is a reference: neither a pointer nor null stands for it.
static_assert(!std::is_default_constructible_v<base::async::ClockRef>);
static_assert(!std::is_constructible_v<base::async::ClockRef, base::async::Clock*>);
static_assert(!std::is_constructible_v<base::async::ClockRef, std::nullptr_t>);
static_assert(std::is_copy_assignable_v<base::async::ClockRef>);
// Nor does one that gives its clock but leaves out another required member:
// the random source key pairs are drawn from, the updater's view of the
// processes, the session adapter's platform functions.
template <class Deps>
concept BuiltFromClockAlone = requires(base::async::Clock& clock) { Deps{.clock = clock}; };
template <class Deps>
concept BuiltWithoutRandom = requires(base::async::Executor executor, base::async::Clock& clock,
                                      wireguard::TunnelFactory tunnels) {
  Deps{.executor = executor, .clock = clock, .make_tunnel = tunnels};
};
static_assert(!BuiltFromClockAlone<tenancies::TenancyDeps>);
static_assert(!BuiltWithoutRandom<tenancies::TenancyDeps>);
static_assert(!BuiltFromClockAlone<updates::UpdaterDeps>);
static_assert(!BuiltFromClockAlone<adapters::win_event::SessionDeps>);
// The manager's start and end, the tray pipe and its accounts, a diagnostics
// package's sources, the probes of the server channel and of the probe task.
static_assert(!BuiltFromClockAlone<ManagerDeps>);
static_assert(!BuiltFromClockAlone<adapters::client_interface::ClientInterfaceDeps>);
template <class Deps>
concept BuiltFromClockAndRandom = requires(base::async::Clock& clock, base::codec::RandomSource& random) {
  Deps{.clock = clock, .random = random};
};
static_assert(!BuiltFromClockAndRandom<diagnostics::DiagnosticsSources>);
template <class Deps>
concept BuiltWithoutProbes = requires(clients::websocket::WsConnector connect, base::codec::RandomSource& random,
                                      std::function<void(std::string_view)> fatal) {
  Deps{.connect = connect, .random = random, .fatal = fatal};
};
static_assert(!BuiltWithoutProbes<adapters::websocket::WebSocketAdapterDeps>);
template <class Deps>
concept DispatchWithoutProbes = requires(std::shared_ptr<adapters::websocket::ServerTenancies> tenancies,
                                         clients::telemetry::TelemetryHandle telemetry) {
  Deps{.tenancies = tenancies, .telemetry = telemetry};
};
static_assert(!DispatchWithoutProbes<adapters::websocket::DispatchDeps>);
static_assert(!std::is_default_constructible_v<adapters::telemetry::ProbeTaskOptions>);
// Wi-Fi protection's system facilities, the tray launch's view of the
// accounts, and the tunnel probes' echo client.
template <class Deps>
concept BuiltFromServiceManagerAlone = requires(std::shared_ptr<platform::ServiceManager> scm) { Deps{.scm = scm}; };
static_assert(!BuiltFromServiceManagerAlone<wifi_protection::FirewallPlatform>);
template <class Options>
concept BuiltFromSessionsAlone = requires(std::shared_ptr<const platform::SessionSource> sessions) {
  Options{.sessions = sessions};
};
static_assert(!BuiltFromSessionsAlone<platform::TrayLaunchOptions>);
static_assert(!std::is_invocable_v<decltype(&conn_probe::probe_client_options), const RuntimeConfig&>);

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Points the platform folder at a private one for the test's life.
class PlatformFolderEnv {
 public:
  explicit PlatformFolderEnv(const std::filesystem::path& dir) {
    for (const char* name : {"MARROWGATE_PLATFORM_DIR", "MARROWGATE_BASE_DIR"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("MARROWGATE_PLATFORM_DIR", dir.c_str(), 1);
    ::setenv("MARROWGATE_BASE_DIR", dir.parent_path().c_str(), 1);
  }
  ~PlatformFolderEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  PlatformFolderEnv(const PlatformFolderEnv&) = delete;
  PlatformFolderEnv& operator=(const PlatformFolderEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The running agent's tenancies measure the device, read the machine's
// facts and build diagnostics from the platform folder's stand-ins and the
// machine itself, not from nothing.
TEST(MachineTenancyDeps, DeviceServicesReadTheMachinesSources) {
  platform::testing::TempDir temp;
  const std::filesystem::path platform_dir = temp.path() / "platform";
  std::filesystem::create_directory(platform_dir);
  std::filesystem::permissions(platform_dir, std::filesystem::perms::owner_all);
  write_text(platform_dir / "registry.json",
             R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme": {"Enabled": {"type": "REG_DWORD", "number": 1}}})");
  write_text(platform_dir / "wmi.json",
             R"({"ROOT\\CIMV2": {"SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem": )"
             R"([{"Manufacturer": "Acme", "Model": "Anvil", "Name": "host"}]}})");
  const std::string present = (temp.path() / "present").string();
  write_text(present, "x");
  const PlatformFolderEnv env(platform_dir);

  base::async::ManualClock clock;
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  const tenancies::TenancyDeps deps = tenancy_deps(runtime.executor(), clock);
  ASSERT_TRUE(deps.collect_posture);
  ASSERT_TRUE(deps.posture_loop);
  ASSERT_TRUE(deps.machine_facts);
  // A route handle needs no privilege: only reads of the routing table.
  ASSERT_TRUE(deps.build_diagnostics);

  data_model::DevicePosturePolicy policy;
  policy.file_requirements = {present, (temp.path() / "missing").string()};
  policy.registry_key_requirements = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled"};
  policy.process_requirements = {"any"};
  const data_model::Posture posture = runtime.block_on(deps.collect_posture(policy));
  EXPECT_EQ(posture.files, std::vector<std::string>{present});
  EXPECT_EQ(posture.registry,
            (std::map<std::string, std::string>{{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", "0x0000000000000001"}}));
  // This test's own process is among the running ones, its binary unsigned.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool found_self = false;
  for (const data_model::ProcessModel& process : posture.processes) {
    if (process.binary_path != self) continue;
    found_self = true;
    EXPECT_EQ(process.publisher, "");
    EXPECT_EQ(process.hash, "");
  }
  EXPECT_TRUE(found_self);

  const tenancies::MachineFacts facts = runtime.block_on(deps.machine_facts());
  EXPECT_EQ(facts.device.manufacturer, "Acme");
  EXPECT_EQ(facts.device.model, "Anvil");
}

// The telemetry adapter comes last among the default adapters: its shutdown
// has the records held at the stop uploaded, and its tasks end with the stop.
TEST(MachineAdapters, DefaultAdaptersEndWithTelemetrysWhichUploadsAtTheStop) {
  base::async::SystemClock clock;
  auto uploads = std::make_shared<clients::telemetry::testing::UploadLog>();
  // One worker, as the service runs.
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  const base::log::LogCapture log;
  RuntimeConfig config = default_runtime_config();
  config.api = "api.example.test";
  auto settings = std::make_shared<conn_probe::ProbeSettings>();
  settings->probe_task = false;
  config.probe_settings = settings;

  // The machine's own, but for the database and the uploads.
  ManagerDeps deps = default_manager_deps(clock);
  deps.open_storage = [&clock](const RuntimeConfig&) { return storage::open_memory_database(clock.wall_now()); };
  deps.start_telemetry = [uploads](const base::async::Executor& executor, const RuntimeConfig& runtime_config,
                                   std::string, base::async::Clock& telemetry_clock) {
    return base::Result<clients::telemetry::Telemetry>(clients::telemetry::spawn_telemetry(
        executor, std::make_unique<clients::telemetry::testing::FakeUploader>(uploads),
        runtime_config.telemetry_enabled, telemetry_clock));
  };
  deps.tenancy_deps = {};
  // The test's own machine is not one an earlier agent ran on.
  deps.clean_after_earlier_run = {};
  std::optional<int> exit_code;
  deps.exit = [&exit_code](int code) { exit_code = code; };
  // A fatal error ends the process in production; here it unwinds the test.
  deps.fatal = [](std::string_view message, const base::Error* cause) {
    throw std::runtime_error(std::string(message) + (cause ? ": " + cause->diagnostic() : ""));
  };
  deps.build_adapters = [](adapters::AdapterContext& context) {
    // A record the telemetry task holds until it is asked to flush.
    clients::telemetry::telemetry_client(context.telemetry, 4242, "S-1-5-21-1-2-3-1000");
    return default_adapters(context);
  };

  auto [sender, receiver] = base::async::mpsc::channel<StopRequest>(1);
  ASSERT_TRUE(sender.try_send(StopRequest{}));
  runtime.block_on(run_manager(std::move(config), receiver, std::move(deps)));
  EXPECT_EQ(exit_code, 0);
  const auto batches = uploads->uploaded();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_NE(batches[0][1].payload.get_if<clients::telemetry::Client>(), nullptr);
  EXPECT_FALSE(log.contains(" WARN ")) << "its tasks end with the stop, quietly";
}

}  // namespace
}  // namespace manager::machine
