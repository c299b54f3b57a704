/*
 * Drives the firewall driver's service functions against an in-memory service manager, so opening,
 * starting, stopping, querying, creating and deleting can be checked without touching a real one.
 * Each test builds its own fake, seeds it or creates the service through the code under test, and
 * then compares results, the ordered call log and the count of open handles. A handle from open or
 * create is used for the later steps and finally moved into close_service_handle, or left to go
 * out of scope. Failures are compared as a pair of call name and Win32 code.
 */
#include "firewall_driver_client/service_control.hpp"

#include <gtest/gtest.h>

#include "base/codec/diagnostic.hpp"
#include "manager/src/platform/fake/fake_service_manager.hpp"

namespace firewall_driver_client {
namespace {

namespace mp = manager::platform;
using mp::fake::FakeServiceManager;
using Op = FakeServiceManager::Operation;

// Seeds a registration without going through create_firewall_service, so the call log starts with
// the calls under test. The name has to match the one open_firewall_service asks for, or opening
// ends in 1060.
mp::ServiceConfig installed_driver() {
  mp::ServiceConfig config;
  config.name = "MarrowgateFirewall";
  config.service_type = mp::kServiceKernelDriver;
  config.binary_path = "/opt/marrowgate/ostra_wfp.sys";
  return config;
}

// The Win32 call name and code of a failed result, or ("", 0).
template <class T>
std::pair<std::string, std::uint32_t> win32_of(const base::Result<T, DeviceInterfaceError>& result) {
  if (result) return {"", 0};
  const auto* win32 = result.error().win32();
  // A failure of another kind becomes ("not Win32", 0), so it can't pass for success, which gives
  // an empty name with the same 0.
  return win32 ? std::pair{win32->name, win32->error} : std::pair{std::string("not Win32"), 0u};
}

TEST(ServiceControl, OpenFailuresNameTheCallAndCloseTheManager) {
  FakeServiceManager scm;
  EXPECT_EQ(win32_of(open_firewall_service(scm)), (std::pair{std::string("OpenServiceW"), 1060u}));
  EXPECT_EQ(scm.calls(), (std::vector<std::string>{"OpenSCManagerW 0x3", "OpenServiceW MarrowgateFirewall 0x10034",
                                                   "CloseServiceHandle manager"}));
  EXPECT_EQ(scm.open_handle_count(), 0);

  // The injected failure hits the manager call itself, so the error names OpenSCManagerW instead
  // of the later OpenServiceW.
  scm.fail_next(Op::kOpenScManager, mp::kErrorAccessDenied);
  EXPECT_EQ(win32_of(open_firewall_service(scm)), (std::pair{std::string("OpenSCManagerW"), 5u}));
}

TEST(ServiceControl, UninstallOfARunningDriverRemovesIt) {
  FakeServiceManager scm;
  scm.add_service(installed_driver(), mp::kServiceRunning);
  auto handle = open_firewall_service(scm);
  ASSERT_TRUE(handle);
  auto state = stop_service(*handle);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, ServiceState::Stopped);
  EXPECT_TRUE(delete_service(*handle));
  // Closing consumes the handle, so it has to come after the stop and the delete. The log below
  // shows the service handle released before its manager.
  close_service_handle(std::move(*handle));

  EXPECT_FALSE(scm.service("MarrowgateFirewall"));
  EXPECT_EQ(scm.calls(), (std::vector<std::string>{
                             "OpenSCManagerW 0x3",
                             "OpenServiceW MarrowgateFirewall 0x10034",
                             "ControlService MarrowgateFirewall 1",
                             "DeleteService MarrowgateFirewall",
                             "CloseServiceHandle MarrowgateFirewall",
                             "CloseServiceHandle manager",
                         }));
}

TEST(ServiceControl, StoppedDriverRefusesTheStopButIsStillDeleted) {
  FakeServiceManager scm;
  scm.add_service(installed_driver(), mp::kServiceStopped);
  auto handle = open_firewall_service(scm);
  ASSERT_TRUE(handle);
  const auto stopped = stop_service(*handle);
  EXPECT_EQ(win32_of(stopped), (std::pair{std::string("ControlService"), 1062u}));
  EXPECT_EQ(base::codec::diagnostic(stopped.error()), "Win32 { name: \"ControlService\", error: 1062 }");
  EXPECT_TRUE(delete_service(*handle));
  // The first delete only marks the service while this handle is open, so a second one reports
  // 1072. The registration is gone once the handle is closed.
  EXPECT_EQ(win32_of(delete_service(*handle)), (std::pair{std::string("DeleteService"), 1072u}));
  close_service_handle(std::move(*handle));
  EXPECT_FALSE(scm.service("MarrowgateFirewall"));
}

TEST(ServiceControl, QueryingTheDriverChangesNothing) {
  FakeServiceManager scm;
  EXPECT_EQ(win32_of(query_firewall_service(scm)), (std::pair{std::string("OpenServiceW"), 1060u}));
  scm.add_service(installed_driver(), mp::kServiceStopped);
  EXPECT_EQ(query_firewall_service(scm), ServiceState::Stopped);
  auto handle = open_firewall_service(scm);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(start_service(*handle));
  close_service_handle(std::move(*handle));
  // The call log keeps growing, so its length here marks where the next query's calls begin. The
  // signed type suits the iterator arithmetic below.
  const auto before = static_cast<std::ptrdiff_t>(scm.calls().size());
  EXPECT_EQ(query_firewall_service(scm), ServiceState::Running);
  const auto calls = scm.calls();
  // The query opens the service with mask 0x84, not the 0x10034 used by open_firewall_service, and
  // sends control 4 where a stop sends 1.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), (std::vector<std::string>{"OpenSCManagerW 0x3", "OpenServiceW MarrowgateFirewall 0x84",
                                                   "ControlService MarrowgateFirewall 4",
                                                   "CloseServiceHandle MarrowgateFirewall", "CloseServiceHandle manager"}));
  EXPECT_EQ(scm.open_handle_count(), 0);
}

TEST(ServiceControl, CreatesTheDriverServiceWithItsProperties) {
  FakeServiceManager scm;
  auto handle = create_firewall_service(scm, "/opt/marrowgate/ostra_wfp.sys");
  ASSERT_TRUE(handle);
  const auto service = scm.service("MarrowgateFirewall");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->config.display_name, "Marrowgate Firewall Service");
  EXPECT_EQ(service->config.service_type, 1u);
  EXPECT_EQ(service->config.start_type, 1u);
  EXPECT_EQ(service->config.error_control, 1u);
  EXPECT_EQ(service->config.binary_path, "/opt/marrowgate/ostra_wfp.sys");
  EXPECT_TRUE(service->config.arguments.empty());
  EXPECT_TRUE(start_service(*handle));
  EXPECT_EQ(win32_of(start_service(*handle)), (std::pair{std::string("StartServiceW"), 1056u}));

  // While the old registration is marked for deletion, a new one is refused.
  EXPECT_TRUE(delete_service(*handle));
  EXPECT_EQ(win32_of(create_firewall_service(scm, "/x")), (std::pair{std::string("CreateServiceW"), 1072u}));
  // The two are the service and manager handles still held by `handle`; a manager leaked by the
  // refused create would make three.
  EXPECT_EQ(scm.open_handle_count(), 2) << "the failed create closed its manager";
}

TEST(ServiceControl, DriverPathWithNulIsRefusedBeforeAnyCall) {
  FakeServiceManager scm;
  // The explicit length keeps the text after the NUL: 6 characters, the NUL, then 5 more make 12.
  // Without it the view would end at "/opt/a". Counting from zero, the NUL is at position 6.
  const auto created = create_firewall_service(scm, std::string_view("/opt/a\0b.sys", 12));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "invalid nul value found at position 6");
  EXPECT_TRUE(scm.calls().empty());
}

TEST(ServiceControl, StartFailureCarriesTheCode) {
  FakeServiceManager scm;
  auto handle = create_firewall_service(scm, "/opt/marrowgate/ostra_wfp.sys");
  ASSERT_TRUE(handle);
  // Set after the create, so that the service exists and only the start fails.
  scm.fail_next(Op::kStartService, mp::kErrorFileNotFound);
  const auto started = start_service(*handle);
  EXPECT_EQ(win32_of(started), (std::pair{std::string("StartServiceW"), 2u}));
  EXPECT_EQ(started.error().message(), "Win32 StartServiceW: 0x00000002");
}

}  // namespace
}  // namespace firewall_driver_client
