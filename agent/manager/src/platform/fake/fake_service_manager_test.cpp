/*
 * Checks the fake service manager from three sides: the error codes over a service's life,
 * scripted failures together with the call log, and the dispatcher with its control handler. The
 * first two tests work on a driver entry through handles, and closing those handles is part of
 * what they check. The third runs the service main on a second thread while the test thread
 * delivers controls to it.
 */
#include "manager/src/platform/fake/fake_service_manager.hpp"

#include <gtest/gtest.h>

#include <future>

namespace manager::platform::fake {
namespace {

using Op = FakeServiceManager::Operation;

// Only the name varies between callers; the type and path are fixed and the remaining fields keep
// their defaults.
ServiceConfig driver(std::string name) {
  ServiceConfig config;
  config.name = std::move(name);
  config.service_type = kServiceKernelDriver;
  config.binary_path = "/x.sys";
  return config;
}

TEST(FakeServiceManager, FollowsTheManagersErrorCodesAndRemovesOnLastClose) {
  FakeServiceManager scm;
  auto manager = scm.open_sc_manager(0x3);
  ASSERT_TRUE(manager);
  EXPECT_EQ(scm.open_service(*manager, "Nope", 0x10034).error().code, kErrorServiceDoesNotExist);

  auto service = scm.create_service(*manager, driver("MarrowgateFirewall"), 0x10034);
  ASSERT_TRUE(service);
  // The name differs from the first only in case, so this also checks that names are compared
  // without regard to case.
  EXPECT_EQ(scm.create_service(*manager, driver("marrowgatefirewall"), 0x10034).error().code, kErrorServiceExists);
  EXPECT_EQ(scm.control_service(*service, kServiceControlStop).error().code, kErrorServiceNotActive);
  ASSERT_TRUE(scm.start_service(*service, {}));
  EXPECT_EQ(scm.start_service(*service, {}).error().code, kErrorServiceAlreadyRunning);
  ASSERT_TRUE(scm.delete_service(*service));
  // The service is still running and has an open handle, so the delete above only marked it. From
  // here a second delete, an open and a create all meet the same code.
  EXPECT_EQ(scm.delete_service(*service).error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(scm.open_service(*manager, "MarrowgateFirewall", 0x10034).error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(scm.create_service(*manager, driver("MarrowgateFirewall"), 0x10034).error().code,
            kErrorServiceMarkedForDelete);
  // A marked service still takes controls through a handle opened earlier. Stopping it is one of
  // the two conditions for removal, closing the last handle is the other.
  auto stopped = scm.control_service(*service, kServiceControlStop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->current_state, kServiceStopped);
  EXPECT_TRUE(scm.service("MarrowgateFirewall"));  // its handle is still open
  service->close();
  EXPECT_FALSE(scm.service("MarrowgateFirewall"));
  manager->close();
  EXPECT_EQ(scm.open_handle_count(), 0);
}

TEST(FakeServiceManager, ScriptedFailuresAndCallLog) {
  FakeServiceManager scm;
  scm.add_service(driver("MarrowgateFirewall"), kServiceRunning);
  scm.fail_next(Op::kControlService, 5);
  scm.fail_always(Op::kDeleteService, 1072);
  {
    // The block ends the handles' lives before the log is read. They are destroyed in reverse
    // order of declaration, so the service's close is logged ahead of the manager's.
    auto manager = scm.open_sc_manager(0x3);
    auto service = scm.open_service(*manager, "MarrowgateFirewall", 0x10034);
    ASSERT_TRUE(service);
    EXPECT_EQ(scm.control_service(*service, kServiceControlStop).error().code, 5u);
    EXPECT_TRUE(scm.control_service(*service, kServiceControlStop));  // the script was used up
    EXPECT_EQ(scm.delete_service(*service).error().code, 1072u);
    EXPECT_EQ(scm.delete_service(*service).error().code, 1072u);
  }
  // Calls that failed by script are logged as well: two control lines stand for one failure and
  // one success, two delete lines for two failures.
  EXPECT_EQ(scm.calls(), (std::vector<std::string>{
                             "OpenSCManagerW 0x3",
                             "OpenServiceW MarrowgateFirewall 0x10034",
                             "ControlService MarrowgateFirewall 1",
                             "ControlService MarrowgateFirewall 1",
                             "DeleteService MarrowgateFirewall",
                             "DeleteService MarrowgateFirewall",
                             "CloseServiceHandle MarrowgateFirewall",
                             "CloseServiceHandle manager",
                         }));
}

TEST(FakeServiceManager, DispatcherRunsTheServiceAndDeliversControls) {
  FakeServiceManager scm;
  scm.set_start_arguments({"a"});
  std::promise<void> stop;
  std::vector<std::string> arguments;
  // The service main blocks until it is told to stop, so the dispatcher needs a thread of its own.
  auto dispatched = std::async(std::launch::async, [&] {
    return scm.run_service_dispatcher("Marrowgate Service", [&](std::vector<std::string> args) {
      arguments = args;
      auto handle = scm.register_service_ctrl_handler("Marrowgate Service", [&](std::uint32_t control, std::uint32_t) {
        if (control == kServiceControlStop) stop.set_value();
        return control == kServiceControlStop ? kErrorSuccess : kErrorCallNotImplemented;
      });
      (void)scm.set_service_status(*handle, ServiceStatus{.current_state = kServiceRunning});
      // Keeps the service main from returning until the stop control arrives. The promise can be
      // set only once, so the test may deliver just one stop.
      stop.get_future().wait();
    });
  });
  // The main registers its handler before it reports a status, so once one report is in, a control
  // finds a handler instead of failing with 1061.
  ASSERT_TRUE(scm.wait_for_status_reports(1, std::chrono::seconds(10)));
  EXPECT_EQ(scm.deliver_control(200), kErrorCallNotImplemented);
  EXPECT_EQ(scm.deliver_control(kServiceControlStop), kErrorSuccess);
  // Waiting for the dispatcher to return also makes it safe to read the arguments, which the other
  // thread wrote.
  EXPECT_TRUE(dispatched.get());
  EXPECT_EQ(arguments, (std::vector<std::string>{"Marrowgate Service", "a"}));
  EXPECT_EQ(scm.status_reports().at(0).current_state, kServiceRunning);

  scm.fail_next(Op::kRunServiceDispatcher, kErrorFailedServiceControllerConnect);
  EXPECT_EQ(scm.run_service_dispatcher("x", [](std::vector<std::string>) {}).error().code,
            kErrorFailedServiceControllerConnect);
}

}  // namespace
}  // namespace manager::platform::fake
