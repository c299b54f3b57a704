/*
 * Checks the driver and system firewall functions against in-process fakes of the service manager,
 * device files, COM and system firewall, then the whole switch through a tenancy. The tests work
 * largely from tables: a case scripts its faults into fresh `Fakes`, the call runs, and the
 * outcome is read back from the fakes' recorded writes, calls and states and from the captured
 * log. Handle counts are checked after the driver calls, since the code under test closes its
 * service handles by hand. The last test keeps one tenancy through its whole table, so there the
 * order of the cases matters.
 */
#include "manager/src/wifi_protection/firewall.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_device_sources.hpp"
#include "manager/src/platform/fake/fake_firewall.hpp"
#include "manager/src/platform/fake/fake_service_manager.hpp"
#include "manager/src/tenancies/test_fixture.hpp"
#include "manager/src/wifi_protection/wifi_protection_switch.hpp"

namespace manager::wifi_protection {
namespace {

namespace mp = manager::platform;
using mp::fake::FakeServiceManager;
using Op = FakeServiceManager::Operation;

constexpr const char* kDeviceOpenText = "Error opening device (\\\\.\\OstraWfpDevice\\filenamedoesntmatter): 0x2";

struct Fakes {
  std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>();
  std::shared_ptr<mp::fake::FakeDeviceFiles> devices = std::make_shared<mp::fake::FakeDeviceFiles>();
  std::shared_ptr<mp::fake::FakeCom> com = std::make_shared<mp::fake::FakeCom>();
  std::shared_ptr<mp::fake::FakeSystemFirewall> system = std::make_shared<mp::fake::FakeSystemFirewall>();
  std::optional<std::string> executable_failure;

  // The executable failure is copied into the callback here, so a case's script has to run before
  // this is called; the other fakes are shared and may be scripted later.
  FirewallPlatform platform() {
    return {.scm = scm,
            .devices = devices,
            .com = com,
            .system_firewall = system,
            .executable_path = [failure = executable_failure]() -> base::Result<std::filesystem::path> {
              if (failure) return base::fail(*failure);
              return std::filesystem::path("/opt/marrowgate/marrowgate-service");
            }};
  }

  // Registers the driver under an old path: after a switch on, the path beside the executable
  // proves that the service was registered anew and not merely restarted.
  void install_driver(std::uint32_t state) {
    mp::ServiceConfig config;
    config.name = "MarrowgateFirewall";
    config.service_type = mp::kServiceKernelDriver;
    config.binary_path = "/old/ostra_wfp.sys";
    scm->add_service(config, state);
  }
};

// Keeps the lines that mention the firewall, so that unrelated log output does not upset the exact
// comparisons. The match is on the whole line, target included.
std::vector<std::string> logged(const base::log::LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.without_time()) {
    if (line.find("firewall") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Removal succeeds from each starting state, and the log tells the states apart: stopping a
// service that is not running fails with 1062 and leaves a warning, but the deletion still
// follows. An absent service returns before the stop and so logs nothing beyond the opening line.
TEST(ConfigureFirewallDriver, SwitchingOffRemovesWhatIsThereAndNeverFails) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> installed;  // the driver service's state, if any
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no service", std::nullopt,
       {"DEBUG manager::platform_impl::platform::firewall: Opening handle to firewall..."}},
      {"running", mp::kServiceRunning,
       {"DEBUG manager::platform_impl::platform::firewall: Opening handle to firewall..."}},
      {"stopped", mp::kServiceStopped,
       {"DEBUG manager::platform_impl::platform::firewall: Opening handle to firewall...",
        " WARN manager::platform_impl::platform::firewall: Unable to stop Marrowgate firewall "
        "Win32 { name: \"ControlService\", error: 1062 }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::LogCapture log;
    Fakes fakes;
    if (c.installed) fakes.install_driver(*c.installed);
    EXPECT_TRUE(configure_firewall_driver(fakes.platform(), false));
    EXPECT_FALSE(fakes.scm->service("MarrowgateFirewall"));
    EXPECT_EQ(fakes.scm->open_handle_count(), 0);
    // Switching off works through the service manager alone; the device is not opened to send a
    // disabling request.
    EXPECT_TRUE(fakes.devices->opened().empty());
    EXPECT_EQ(logged(log), c.lines);
  }
}

// Starts from a running driver with the old path, so the stop, delete, create and start steps run
// in one call. The single two-byte write shows that the request is sent once, and the lone log
// line that neither the stop nor the deletion failed.
TEST(ConfigureFirewallDriver, SwitchingOnRegistersStartsAndEnables) {
  base::log::LogCapture log;
  Fakes fakes;
  fakes.install_driver(mp::kServiceRunning);
  ASSERT_TRUE(configure_firewall_driver(fakes.platform(), true));

  const auto service = fakes.scm->service("MarrowgateFirewall");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->config.binary_path, "/opt/marrowgate/ostra_wfp.sys");
  EXPECT_EQ(service->config.service_type, mp::kServiceKernelDriver);
  EXPECT_EQ(service->config.start_type, mp::kServiceSystemStart);
  EXPECT_EQ(service->state, mp::kServiceRunning);
  EXPECT_EQ(fakes.devices->writes(), (std::vector<std::vector<std::uint8_t>>{{0x06, 0x01}}));
  EXPECT_EQ(fakes.devices->open_handles(), 0);
  EXPECT_EQ(fakes.scm->open_handle_count(), 0);
  EXPECT_EQ(logged(log).size(), 1u);  // the DEBUG line only
}

// Covers the steps that can end a switch on. Just the creation and start failures carry a system
// code (0x430 is 1072, 0x6BA is 1722); device and path failures report 0 even where their text
// holds a code, as 232 does in 0xE8.
TEST(ConfigureFirewallDriver, SwitchingOnFailures) {
  struct Case {
    const char* name;
    std::function<void(Fakes&)> script;
    std::string message;
    std::vector<std::string> causes;
    std::uint32_t os_code;
  };
  // No service is installed in these cases, so the removal finds nothing and the scripted fault
  // meets the step it is meant for. With no manager the fault has to be permanent: the removal's
  // own attempt to open the manager would use up a one-time fault and pass silently.
  const Case cases[] = {
      {"driver file missing", [](Fakes& f) { f.scm->fail_next(Op::kStartService, mp::kErrorFileNotFound); },
       "start service", {"Win32 StartServiceW: 0x00000002"}, 2},
      {"old registration still marked for deletion",
       [](Fakes& f) { f.scm->fail_next(Op::kCreateService, mp::kErrorServiceMarkedForDelete); }, "service handle",
       {"Win32 CreateServiceW: 0x00000430"}, 1072},
      {"no manager", [](Fakes& f) { f.scm->fail_always(Op::kOpenScManager, mp::kRpcServerUnavailable); },
       "service handle", {"Win32 OpenSCManagerW: 0x000006BA"}, 1722},
      {"device cannot be opened", [](Fakes& f) { f.devices->fail_open(2); }, kDeviceOpenText, {}, 0},
      {"short write", [](Fakes& f) { f.devices->limit_write(1); }, "writing message",
       {"Error incomplete write (1/2)"}, 0},
      {"failed write", [](Fakes& f) { f.devices->fail_write(232); }, "writing message",
       {"Error writing to device 0xE8"}, 0},
      {"executable path unknown", [](Fakes& f) { f.executable_failure = "No such file or directory (os error 2)"; },
       "No such file or directory (os error 2)", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    c.script(fakes);
    auto result = configure_firewall_driver(fakes.platform(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().error.causes(), c.causes);
    EXPECT_EQ(result.error().os_code, c.os_code);
    EXPECT_EQ(fakes.scm->open_handle_count(), 0);
    EXPECT_EQ(fakes.devices->open_handles(), 0);
  }
}

// Protection kept on: a running driver is never stopped; one that is not
// running (or whose device is gone) is brought up as a switch on does.
TEST(EnsureFirewallDriver, ARunningDriverIsNeverStoppedAndAStoppedOneIsBroughtUp) {
  const std::vector<std::vector<std::uint8_t>> enabling{{0x06, 0x01}};
  struct Case {
    const char* name;
    std::optional<std::uint32_t> installed;
    bool resend;
    std::function<void(Fakes&)> script;
    bool brought_up;
    std::vector<std::vector<std::uint8_t>> writes;
  };
  // In the third case the resend finds the service running, fails to open the device and goes on
  // to a full bring-up, which registers and starts the service and then fails at the same open:
  // hence no write and an error. A plain look at a running driver ends at the service query, so it
  // writes nothing either.
  const Case cases[] = {
      {"running, a look", mp::kServiceRunning, false, [](Fakes&) {}, false, {}},
      {"running, told again", mp::kServiceRunning, true, [](Fakes&) {}, false, enabling},
      {"running, its device gone", mp::kServiceRunning, true, [](Fakes& f) { f.devices->fail_open(2); }, true, {}},
      {"stopped by another program", mp::kServiceStopped, false, [](Fakes&) {}, true, enabling},
      {"not registered", std::nullopt, true, [](Fakes&) {}, true, enabling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    if (c.installed) fakes.install_driver(*c.installed);
    c.script(fakes);
    const auto ensured = ensure_firewall_driver(fakes.platform(), c.resend);
    if (c.name == std::string_view("running, its device gone")) {
      // Brought up anew, its device still cannot be opened: the driver fails.
      ASSERT_FALSE(ensured);
      EXPECT_EQ(ensured.error().message(), kDeviceOpenText);
    } else {
      ASSERT_TRUE(ensured) << ensured.error().message();
      EXPECT_EQ(*ensured, c.brought_up);
    }
    const auto calls = fakes.scm->calls();
    const bool stopped = std::find(calls.begin(), calls.end(), "ControlService MarrowgateFirewall 1") != calls.end();
    // Cases that bring the driver up are left out: configuring removes the old registration first,
    // which asks a registered service to stop.
    if (!c.brought_up) EXPECT_FALSE(stopped);
    EXPECT_EQ(fakes.devices->writes(), c.writes);
    const auto service = fakes.scm->service("MarrowgateFirewall");
    ASSERT_TRUE(service);
    // This holds for the failed case too, as a device that cannot be opened does not undo the
    // started service.
    EXPECT_EQ(service->state, mp::kServiceRunning);
    EXPECT_EQ(fakes.scm->open_handle_count(), 0);
    EXPECT_EQ(fakes.devices->open_handles(), 0);
  }
}

// `profiles` is sorted by key and shows the end state; `calls` shows the order. When profile 1
// fails, 4 stays set and 2 is not attempted, yet the policy object is released. A COM failure ends
// the call before anything is created, so both are empty.
TEST(SetWindowsFirewallBlockInbound, ProfilesInOrderAndTheFirstFailureStops) {
  struct Case {
    const char* name;
    std::function<void(Fakes&)> script;
    bool block;
    std::optional<std::string> error;
    std::map<std::int32_t, bool> profiles;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"on", [](Fakes&) {}, true, std::nullopt, {{1, true}, {2, true}, {4, true}},
       {"create", "put 4 true", "put 1 true", "put 2 true", "release"}},
      {"off", [](Fakes&) {}, false, std::nullopt, {{1, false}, {2, false}, {4, false}},
       {"create", "put 4 false", "put 1 false", "put 2 false", "release"}},
      {"profile 1 fails", [](Fakes& f) { f.system->fail_profile(1, mp::kEFail); }, true,
       mp::OsError::of(mp::kEFail).message(), {{4, true}}, {"create", "put 4 true", "put 1 true", "release"}},
      {"object cannot be created", [](Fakes& f) { f.system->fail_create(0x80040154); }, true,
       mp::OsError::of(0x80040154).message(), {}, {"create"}},
      {"COM cannot be initialised",
       [](Fakes& f) { f.com->apartment_result = static_cast<std::int32_t>(0x8007000E); }, true,
       "Unable to initialize COM", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    c.script(fakes);
    auto result = set_windows_firewall_block_inbound(fakes.platform(), c.block);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().diagnostic();
    }
    EXPECT_EQ(fakes.system->profiles(), c.profiles);
    EXPECT_EQ(fakes.system->calls(), c.calls);
  }
}

// The outer text is the same whatever COM answered, so the cause is where the reason survives.
// Cast to a signed 32-bit value, 0x8007000E is negative, which is how COM marks a failure.
TEST(SetWindowsFirewallBlockInbound, ComFailureKeepsItsCause) {
  Fakes fakes;
  fakes.com->apartment_result = static_cast<std::int32_t>(0x8007000E);
  auto result = set_windows_firewall_block_inbound(fakes.platform(), true);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().causes().size(), 1u);
  EXPECT_TRUE(result.error().causes()[0].starts_with("CoInitializeEx failed: ")) << result.error().diagnostic();
}

// Lets a test put fresh fakes behind the switch a tenancy already holds.
class SwappableWifiProtection final : public WifiProtection {
 public:
  // Null until a test sets it, and it has to be set before the switch makes a call. Replacing it
  // redirects later calls, while the tenancy keeps holding this wrapper.
  std::shared_ptr<WifiProtection> current;

  base::async::Awaitable<base::Result<void, DriverError>> configure_firewall_driver(bool protect) override {
    return current->configure_firewall_driver(protect);
  }
  base::async::Awaitable<base::Result<bool, DriverError>> ensure_firewall_driver(bool resend) override {
    return current->ensure_firewall_driver(resend);
  }
  base::async::Awaitable<base::Result<void>> set_system_firewall_block_inbound(bool block) override {
    return current->set_system_firewall_block_inbound(block);
  }
};

// The whole switch as a tenancy runs it after its settings changed: the
// driver first, the system firewall as the fall-back, StateUpdate always.
class WifiProtectionTest : public tenancies::testing::TenancyTest {};

// Runs the cases in sequence through one tenancy, with new fakes each time, so the stored setting
// and the switch's memory carry over from case to case while the machine appears fresh. Reordering
// the table changes which cases produce a state event.
TEST_F(WifiProtectionTest, FallBackMatrix) {
  using clients::telemetry::ErrorCode;
  using clients::telemetry::ErrorEvent;
  struct Case {
    const char* name;
    bool protect;
    std::function<void(Fakes&)> script;
    std::optional<std::string> fallback_warn;  // after "falling back to windows "
    std::vector<ErrorEvent> telemetry;
    std::map<std::int32_t, bool> profiles;
    std::optional<std::string> setting_warn;  // after "Error setting wifi protection to "
    bool driver_running;
  };
  const std::map<std::int32_t, bool> all_off{{1, false}, {2, false}, {4, false}};
  const std::map<std::int32_t, bool> all_on{{1, true}, {2, true}, {4, true}};
  // With a working driver the system firewall is still written, to false, which leaves the driver
  // as the one mechanism in force. With a device that cannot be opened the fall-back takes over
  // while the driver service keeps running, because configuring leaves it started.
  const Case cases[] = {
      {"off", false, [](Fakes& f) { f.install_driver(mp::kServiceRunning); }, std::nullopt, {}, all_off,
       std::nullopt, false},
      {"on with a working driver", true, [](Fakes&) {}, std::nullopt, {}, all_off, std::nullopt, true},
      {"driver file missing", true,
       [](Fakes& f) { f.scm->fail_next(Op::kStartService, mp::kErrorFileNotFound); }, "start service",
       {ErrorEvent{ErrorCode::DriverLoad, "start service", 2}}, all_on, std::nullopt, false},
      {"device cannot be opened", true, [](Fakes& f) { f.devices->fail_open(2); }, kDeviceOpenText,
       {ErrorEvent{ErrorCode::DriverLoad, kDeviceOpenText, 0}}, all_on, std::nullopt, true},
      {"profile 1 fails", true,
       [](Fakes& f) {
         f.devices->fail_open(2);
         f.system->fail_profile(1, mp::kEFail);
       },
       kDeviceOpenText,
       // Neither mechanism is in force: the second failure is reported too.
       {ErrorEvent{ErrorCode::DriverLoad, kDeviceOpenText, 0},
        ErrorEvent{ErrorCode::DriverLoad,
                   "Error setting wifi protection to true: " + mp::OsError::of(mp::kEFail).message(), 0}},
       {{4, true}}, "true: " + mp::OsError::of(mp::kEFail).message(), true},
      {"COM cannot be initialised", false,
       [](Fakes& f) { f.com->apartment_result = static_cast<std::int32_t>(0x8007000E); }, std::nullopt, {}, {},
       "false: Unable to initialize COM", false},
  };
  auto swappable = std::make_shared<SwappableWifiProtection>();
  wifi_override_ = swappable;
  // The user at the machine, signed in: their settings decide.
  run(tenancies::push_active_users(collection(), {{1, tenancies::testing::kAlice}}));
  store_session(tenancies::testing::kAlice.sid);
  const auto handle = add(tenancies::testing::kAlice);
  auto events = run(tenancies::tenancy_subscribe(handle)).value();
  // Every case's fakes live to the end: the switch's handles point into them.
  std::vector<std::unique_ptr<Fakes>> kept;
  // Follows what the tenancy has stored, starting from off. The table goes off, on, on, on, on,
  // off, so an event is expected in the second and the sixth case and in no other.
  bool stored_protection = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes& fakes = *kept.emplace_back(std::make_unique<Fakes>());
    c.script(fakes);
    swappable->current = std::make_shared<PlatformWifiProtection>(fakes.platform());
    (void)telemetry_records();
    const auto before = log_.without_time().size();
    // Each case a while after the last: the switch's look at the driver it
    // kept on is stale, so a kept decision looks at the new fakes.
    clock_.advance(WifiProtectionSwitch::kFreshLook);

    ipc::Settings settings;
    settings.wifi_protection = c.protect;
    tenancies::TenancyCommand command = tenancies::cmd::ApplySettings{settings};
    send(handle, std::move(command));
    sync(handle);

    // A switch that changed is stored and told to the trays; one asked for
    // again only has the machine brought back in line.
    if (c.protect != stored_protection) {
      auto event = next_event(events);
      ASSERT_TRUE(event);
      EXPECT_TRUE(std::holds_alternative<tenancies::event::StateUpdate>(*event));
      stored_protection = c.protect;
    }

    std::vector<std::string> warns;
    const auto lines = log_.without_time();
    for (auto i = before; i < lines.size(); ++i) {
      if (lines[i].starts_with(" WARN")) warns.push_back(lines[i]);
    }
    // Serves as both the count of warnings expected and the index of the next one to match. The
    // fall-back warning comes first, since the system firewall's turn comes after the driver's;
    // the equality at the end rejects extra warnings. For "profile 1 fails" it ends at 2.
    std::size_t expected_warns = 0;
    if (c.fallback_warn) {
      ASSERT_GT(warns.size(), expected_warns);
      EXPECT_EQ(warns[expected_warns++],
                " WARN manager::platform_impl::platform::firewall: Unable to use mg firewall, falling back to windows " +
                    *c.fallback_warn);
    }
    if (c.setting_warn) {
      ASSERT_GT(warns.size(), expected_warns);
      const std::string& line = warns[expected_warns++];
      EXPECT_TRUE(line.starts_with(" WARN manager::tenancies::tenancy: Error setting wifi protection to " +
                                   *c.setting_warn))
          << line;
      EXPECT_NE(line.find("tenancy="), std::string::npos) << line;
    }
    EXPECT_EQ(warns.size(), expected_warns);

    std::vector<ErrorEvent> error_events;
    for (const auto& record : telemetry_records()) {
      if (const auto* error = std::get_if<ErrorEvent>(&record.kind())) error_events.push_back(*error);
    }
    EXPECT_EQ(error_events, c.telemetry);
    EXPECT_EQ(fakes.system->profiles(), c.profiles);
    const auto service = fakes.scm->service("MarrowgateFirewall");
    // An absent service counts as not running, which covers both cases that switch off: one had
    // its service removed, the other had none.
    EXPECT_EQ(service && service->state == mp::kServiceRunning, c.driver_running);
  }
}

}  // namespace
}  // namespace manager::wifi_protection
