// mg-scm's manager, run in-process on a manual clock, driven through the
// agent's own client (ScmServiceManager) and a small test service.

#include "server.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/async/eventually.hpp"
#include "manager/src/platform/linux/scm_service_manager.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"

namespace mg_scm {
namespace {

using namespace manager::platform;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace wire = manager::platform::scm_wire;

// Bound on waiting for a child process to get somewhere.
constexpr auto kPatience = 20s;

// Runs a real server on its own thread, with its socket in a fresh temporary directory and a clock
// that moves only when a test calls advance. Deadlines therefore never pass by themselves, while
// waits for real processes are bounded by the real clock.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mg-scm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = (dir_ / "scm.sock").string();
    // The timeouts keep their defaults of 30 seconds, which the 31-second steps of
    // advance_until_ready are meant to exceed.
    ServerOptions options;
    options.socket_path = socket_;
    options.now = [this] { return base_time_ + std::chrono::nanoseconds(offset_.load()); };
    // Called on the server's thread while a test may be reading the lines, hence the lock.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    // The socket is listening once create returns, so a client can connect even before the thread
    // below has entered run.
    auto server = Server::create(std::move(options));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    running_ = std::async(std::launch::async, [this] { server_->run(); });
    scm_ = std::make_unique<ScmServiceManager>(socket_);
  }

  // The order matters: the client goes first, then the server's loop ends, and only then is the
  // server destroyed, since the other thread is still inside it until the wait returns.
  void TearDown() override {
    scm_.reset();
    // Stays null if SetUp failed before the server existed; there is then no thread to wait for.
    if (server_) {
      // Two requests kill what is still running at once, so a test may leave services behind
      // without waiting for the clock.
      server_->request_shutdown();
      server_->request_shutdown();
      // Also works after a test has waited for the shutdown itself, because waiting does not
      // consume the future.
      running_.wait();
      server_.reset();
    }
    std::filesystem::remove_all(dir_);
  }

  void advance(std::chrono::nanoseconds by) {
    // The clock moves before the wake, so the loop works out its deadlines with the new time.
    offset_ += by.count();
    server_->wake();
  }

  // Advances the clock past `timeout` until `future` is ready (the request
  // may reach the manager after any one advance).
  template <class T>
  bool advance_until_ready(std::future<T>& future) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (future.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // One step may not be enough: a start that arrives when the clock stands at 31 seconds gets
      // a deadline of 61, and the next step, to 62, passes it.
      advance(31s);
    }
    return true;
  }

  // A failure is recorded without ending the test, and an empty handle is returned.
  ScHandle manager(std::uint32_t access = kScManagerAllAccess) {
    auto handle = scm_->open_sc_manager(access);
    EXPECT_TRUE(handle) << handle.error().message();
    return handle ? std::move(*handle) : ScHandle();
  }

  ScHandle create(std::string name, std::string path, std::vector<std::string> arguments = {},
                  std::uint32_t type = kServiceWin32OwnProcess) {
    ServiceConfig config;
    config.name = std::move(name);
    config.display_name = config.name;
    config.service_type = type;
    config.binary_path = std::move(path);
    config.arguments = std::move(arguments);
    // This manager handle lasts only for the call; the service handle that is returned keeps
    // working without it.
    auto m = manager();
    auto handle = scm_->create_service(m, config, kServiceAllAccess);
    EXPECT_TRUE(handle) << handle.error().message();
    return handle ? std::move(*handle) : ScHandle();
  }

  std::vector<std::string> query(std::string_view name) {
    auto m = manager();
    auto lines = scm_->query_lines(m, name);
    // An error becomes a line of its own, such as "error 1060", so tests can wait for a service to
    // vanish just as they wait for a state.
    return lines ? *lines : std::vector<std::string>{"error " + std::to_string(lines.error().code)};
  }

  // Waits (bounded) until the first line of `query` starts with `prefix`.
  bool wait_for(std::string_view name, std::string_view prefix) {
    return base::async::testing::eventually([&] { return query(name).front().starts_with(prefix); },
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  }

  // Returns a copy made under the lock, as the server may add lines while the caller looks at the
  // result.
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Turns a result into a plain number, 0 for success, so that success and failure are compared in
  // the same way.
  static std::uint32_t code_of(const auto& result) { return result ? 0u : result.error().code; }

  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<Server> server_;
  std::future<void> running_;
  std::unique_ptr<ScmServiceManager> scm_;
  const std::chrono::steady_clock::time_point base_time_ = std::chrono::steady_clock::now();
  // Nanoseconds added to base_time_. Atomic because the test's thread writes it while the server's
  // thread reads the clock.
  std::atomic<std::int64_t> offset_{0};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ServerTest, DriverServiceFollowsTheManagersRules) {
  const auto driver_file = dir_ / "ostra_wfp.sys";
  auto m = manager();
  ServiceConfig config;
  config.name = "MarrowgateFirewall";
  config.service_type = kServiceKernelDriver;
  config.binary_path = driver_file.string();
  auto service = scm_->create_service(m, config, 0x10034);
  ASSERT_TRUE(service);
  EXPECT_EQ(code_of(scm_->create_service(m, config, 0x10034)), kErrorServiceExists);
  EXPECT_EQ(code_of(scm_->open_service(m, "nothing", 0x10034)), kErrorServiceDoesNotExist);
  EXPECT_TRUE(scm_->open_service(m, "MARROWGATEFIREWALL", 0x10034)) << "names ignore letter case";

  // Creating the service did not need the file; only the start looks for it.
  EXPECT_EQ(code_of(scm_->start_service(*service, {})), kErrorFileNotFound) << "driver file missing";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next start. It is plain text without execute permission, and the driver still counts as
  // running.
  std::ofstream(driver_file) << "driver";
  EXPECT_EQ(code_of(scm_->start_service(*service, {})), 0u);
  EXPECT_EQ(code_of(scm_->start_service(*service, {})), kErrorServiceAlreadyRunning);
  EXPECT_EQ(query("MarrowgateFirewall").front(), "state=RUNNING exit=-");

  auto stopped = scm_->control_service(*service, kServiceControlStop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->current_state, kServiceStopped);
  EXPECT_EQ(code_of(scm_->control_service(*service, kServiceControlStop)), kErrorServiceNotActive);

  // The open handle keeps the service in the table, only marked. From here on its name can be
  // neither opened nor created again, and it cannot be started.
  EXPECT_EQ(code_of(scm_->delete_service(*service)), 0u);
  EXPECT_EQ(code_of(scm_->delete_service(*service)), kErrorServiceMarkedForDelete);
  EXPECT_EQ(code_of(scm_->open_service(m, "MarrowgateFirewall", 0x10034)), kErrorServiceMarkedForDelete);
  EXPECT_EQ(code_of(scm_->create_service(m, config, 0x10034)), kErrorServiceMarkedForDelete);
  EXPECT_EQ(code_of(scm_->start_service(*service, {})), kErrorServiceMarkedForDelete);

  // The handle opened above under the upper-case name was a temporary and is gone, so this closes
  // the last one.
  service->close();
  EXPECT_EQ(query("MarrowgateFirewall").front(), "error 1060") << "gone with its last handle";
  EXPECT_TRUE(scm_->create_service(m, config, 0x10034)) << "the name is free again";
}

// A driver's stand-in program that runs `body` (which says when it is
// loaded). Run with `--unload`, it leaves a line in `unloaded_marker` of its
// path instead.
std::filesystem::path driver_program(const std::filesystem::path& path, std::string_view body) {
  // The marker's path comes from $0, so each program leaves its own file beside itself. The
  // --unload check precedes the body, so such a run never reaches it.
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ \"$1\" = --unload ]; then echo unloaded >> \"$0.unloaded\"; exit 0; fi\n"
                      << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::filesystem::path unloaded_marker(const std::filesystem::path& driver) { return driver.string() + ".unloaded"; }

// One that ignores SIGTERM, as one busy with its filter would for a while.
std::filesystem::path slow_to_unload_driver(const std::filesystem::path& dir) {
  // An ignored signal stays ignored across exec, so the sleep ignores TERM as well. The trap comes
  // before the byte on descriptor 3, so the program does not report itself loaded while TERM could
  // still end it. With exec the sleep keeps the shell's pid, and a kill reaches it directly.
  return driver_program(dir / "slow.sys", "trap '' TERM\nprintf x >&3\nexec sleep 600\n");
}

// One that ends as soon as it is asked to (within the tenth of a second its
// sleep lasts).
std::filesystem::path quick_to_unload_driver(const std::filesystem::path& dir) {
  // A shell runs a trap only after its foreground command returns, so the short sleeps bound how
  // long TERM goes unnoticed.
  return driver_program(dir / "quick.sys", "trap 'exit 0' TERM\nprintf x >&3\nwhile :; do sleep 0.1; done\n");
}

class SlowDriverTest : public ServerTest {
 protected:
  // The driver "MarrowgateFirewall" of that program and the service "svc",
  // both running.
  void start_driver_and_service() {
    // The assertions below return from this helper alone, so a test has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    driver_ = create("MarrowgateFirewall", slow_to_unload_driver(dir_).string(), {}, kServiceKernelDriver);
    ASSERT_TRUE(scm_->start_service(driver_, {}));
    service_ = create("svc", MG_SCM_TEST_SERVICE);
    ASSERT_TRUE(scm_->start_service(service_, {}));
    ASSERT_TRUE(wait_for("svc", "state=RUNNING"));
  }

  // The handles go before the client they belong to.
  void TearDown() override {
    driver_ = ScHandle();
    service_ = ScHandle();
    ServerTest::TearDown();
  }

  ScHandle driver_;
  ScHandle service_;
};

// The stop of a driver whose program takes its time is answered once the
// program has ended (killed when it overstays); the manager serves everyone
// else meanwhile, also the stop of a service.
TEST_F(SlowDriverTest, ADriverSlowToUnloadDoesNotStallTheManager) {
  ASSERT_NO_FATAL_FAILURE(start_driver_and_service());
  auto& driver = driver_;

  // The call blocks until the driver has ended, so it needs a thread of its own.
  auto stop = std::async(std::launch::async, [&] { return scm_->control_service(driver, kServiceControlStop); });
  // Meanwhile, through a client of its own: the manager answers at once.
  ScmServiceManager other(socket_);
  auto m = other.open_sc_manager(kScManagerAllAccess);
  ASSERT_TRUE(m);
  // Asks through the second client, because the first is still waiting for its stop to be
  // answered.
  const auto state_of = [&](std::string_view name) {
    const auto lines = other.query_lines(*m, name);
    return lines ? lines->front() : "error " + std::to_string(lines.error().code);
  };
  const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
  // Seeing STOP_PENDING proves that the manager has taken the driver's stop before the service's
  // stop is tried.
  EXPECT_TRUE(base::async::testing::eventually(
      [&] { return state_of("MarrowgateFirewall").starts_with("state=STOP_PENDING"); }, patience))
      << state_of("MarrowgateFirewall");
  auto other_service = other.open_service(*m, "svc", kServiceAllAccess);
  ASSERT_TRUE(other_service);
  ASSERT_TRUE(other.control_service(*other_service, kServiceControlStop));
  EXPECT_TRUE(
      base::async::testing::eventually([&] { return state_of("svc").starts_with("state=STOPPED exit=0"); }, patience));
  // The clock has not moved, so the driver's time cannot have run out yet.
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "answered before the program ended";

  ASSERT_TRUE(advance_until_ready(stop));
  const auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->current_state, kServiceStopped);
  // 137 is 128 plus 9, the number of SIGKILL: the program was killed and did not end by itself.
  EXPECT_EQ(query("MarrowgateFirewall").front(), "state=STOPPED exit=137");
  EXPECT_THAT(log(), Contains(HasSubstr("mg-scm: killing MarrowgateFirewall")));
}

// A driver's program that was killed had no chance to remove what it put in
// place (the firewall driver's table): deleting its service runs it once more
// with `--unload`. One that ended when asked has done so itself.
TEST_F(ServerTest, ADriverKilledInItsUnloadIsUnloadedOnceMoreWhenItsServiceGoes) {
  // The quick program exits with 0 on TERM and leaves nothing for the manager to do. The slow one
  // has to be killed, which sets left_behind in reap.
  const struct {
    const char* name;
    std::filesystem::path program;
    bool overstays;
    const char* stopped;
  } cases[] = {
      {"quick", quick_to_unload_driver(dir_), false, "state=STOPPED exit=0"},
      {"slow", slow_to_unload_driver(dir_), true, "state=STOPPED exit=137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = create(c.name, c.program.string(), {}, kServiceKernelDriver);
    ASSERT_TRUE(scm_->start_service(driver, {}));
    auto stop = std::async(std::launch::async, [&] { return scm_->control_service(driver, kServiceControlStop); });
    // Only the one that overstays sees its time run out.
    ASSERT_TRUE(c.overstays ? advance_until_ready(stop) : stop.wait_for(kPatience) == std::future_status::ready);
    ASSERT_TRUE(stop.get());
    ASSERT_EQ(query(c.name).front(), c.stopped);

    ASSERT_TRUE(scm_->delete_service(driver));
    // Looks right after the delete has been answered, so the extra run must be finished by then.
    // For the quick driver no marker may exist.
    EXPECT_EQ(std::filesystem::exists(unloaded_marker(c.program)), c.overstays);
    const std::string unloaded = "mg-scm: " + std::string(c.name) + " unloaded after it had ended, with code 0";
    // Counts whole lines, so a second extra run would fail the test as much as a missing one.
    EXPECT_EQ(std::ranges::count(log(), unloaded), c.overstays ? 1 : 0);
  }
}

// At shutdown the services are asked to stop while a driver's program is
// still ending, not after it.
TEST_F(SlowDriverTest, ShutdownStopsTheServicesWithoutWaitingForADriversUnload) {
  ASSERT_NO_FATAL_FAILURE(start_driver_and_service());
  server_->request_shutdown();
  // The clock stands still here, so the service can only have ended because of its STOP, not by a
  // kill after a timeout.
  EXPECT_TRUE(base::async::testing::eventually(
      [&] {
        const auto lines = log();
        return std::ranges::find(lines, "mg-scm: svc exited with code 0") != lines.end();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
  EXPECT_THAT(log(), Not(Contains(HasSubstr("MarrowgateFirewall exited"))));
  // Moving the clock lets the driver's time run out; it is killed, and run returns once no process
  // is left.
  ASSERT_TRUE(advance_until_ready(running_));
  EXPECT_THAT(log(), Contains("mg-scm: MarrowgateFirewall exited with code 137"));
}

TEST_F(ServerTest, ChecksAccessRightsAndParameters) {
  create("svc", MG_SCM_TEST_SERVICE);
  // This handle may connect but not create. Opening a service through it still works, as the
  // rights to a service are those asked for in its own open.
  auto connect_only = manager(kScManagerConnect);
  ServiceConfig config;
  config.name = "other";
  config.binary_path = "/bin/true";
  EXPECT_EQ(code_of(scm_->create_service(connect_only, config, kServiceAllAccess)), kErrorAccessDenied);

  auto query_only = scm_->open_service(connect_only, "svc", kServiceQueryStatus);
  ASSERT_TRUE(query_only);
  // The handle was opened for queries alone, so each of the three verbs that change something is
  // refused.
  EXPECT_EQ(code_of(scm_->start_service(*query_only, {})), kErrorAccessDenied);
  EXPECT_EQ(code_of(scm_->control_service(*query_only, kServiceControlStop)), kErrorAccessDenied);
  EXPECT_EQ(code_of(scm_->delete_service(*query_only)), kErrorAccessDenied);

  auto m = manager();
  for (const char* bad : {"", "a/b", "a\\b"}) {
    EXPECT_EQ(code_of(scm_->open_service(m, bad, kServiceAllAccess)), kErrorInvalidName) << bad;
  }
  // The space in the name is allowed, as other tests show, so the refusal comes from the type.
  config.name = "odd type";
  config.service_type = 0x20;
  EXPECT_EQ(code_of(scm_->create_service(m, config, kServiceAllAccess)), kErrorInvalidParameter);
}

TEST_F(ServerTest, RunsAServiceProcessThroughItsLife) {
  // The three cases differ in how the process ends and must all look alike to a client until then.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* exit_line;
  };
  const Case cases[] = {
      {"returns through the dispatcher", {}, "state=STOPPED exit=0"},
      {"exit code", {"--exit-code", "3"}, "state=STOPPED exit=3"},
      // Ends the process while its STOP answer may still be on the way.
      {"exits from the service thread", {"--exit-in-service"}, "state=STOPPED exit=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = create(c.name, MG_SCM_TEST_SERVICE, c.arguments);
    // A dash stands for a service that has not ended yet, here because it was never started.
    EXPECT_EQ(query(c.name).front(), "state=STOPPED exit=-");
    ASSERT_TRUE(scm_->start_service(service, {}));
    EXPECT_EQ(code_of(scm_->start_service(service, {})), kErrorServiceAlreadyRunning);
    // A start succeeds once the dispatcher has connected, which may be before the service reports
    // RUNNING, hence the wait.
    ASSERT_TRUE(wait_for(c.name, "state=RUNNING"));
    // Here accepts=0x01 covers STOP alone, which is why the pause further down is refused without
    // reaching the handler.
    EXPECT_EQ(query(c.name), (std::vector<std::string>{
                                 "state=RUNNING exit=-",
                                 "status type=0x10 state=4 accepts=0x01 win32=0 specific=0 checkpoint=0 wait=0",
                             }));

    auto interrogate = scm_->send_control(service, kServiceControlInterrogate);
    ASSERT_TRUE(interrogate);
    EXPECT_EQ(interrogate->answer, 0u);
    EXPECT_EQ(interrogate->status.current_state, kServiceRunning);
    // The handler declines this code. send_control succeeds and hands the refusal over as the
    // answer, while control_service turns the same answer into an error.
    auto own_code = scm_->send_control(service, 200);
    ASSERT_TRUE(own_code);
    EXPECT_EQ(own_code->answer, kErrorCallNotImplemented);
    EXPECT_EQ(code_of(scm_->control_service(service, 200)), kErrorCallNotImplemented);
    EXPECT_EQ(code_of(scm_->control_service(service, kServiceControlPause)), kErrorInvalidServiceControl)
        << "not accepted: refused by the manager";
    EXPECT_EQ(code_of(scm_->control_service(service, 999)), kErrorInvalidParameter);

    // In the third case the process may be gone before its answer is read; reap then answers the
    // STOP as a success.
    auto stopped = scm_->control_service(service, kServiceControlStop);
    ASSERT_TRUE(stopped) << stopped.error().message();
    // The STOP may be answered while the process is still ending, and its exit code is known only
    // after it has been reaped.
    ASSERT_TRUE(wait_for(c.name, "state=STOPPED"));
    EXPECT_EQ(query(c.name).front(), c.exit_line);
    EXPECT_EQ(code_of(scm_->control_service(service, kServiceControlStop)), kErrorServiceNotActive);
  }
}

TEST_F(ServerTest, StartFailsWhenTheProcessCannotServe) {
  auto missing = create("missing", (dir_ / "no-such-program").string());
  EXPECT_EQ(code_of(scm_->start_service(missing, {})), kErrorFileNotFound);

  // The program exits with 1 before it connects, so reap answers the start at once and the clock
  // need not move.
  auto quits = create("quits", "/bin/false");
  EXPECT_EQ(code_of(scm_->start_service(quits, {})), kErrorProcessAborted);
  EXPECT_EQ(query("quits").front(), "state=STOPPED exit=1");

  // A process that never connects its dispatcher: the start gives up and
  // the process is ended.
  auto silent = create("silent", "/bin/sleep", {"1000"});
  // The start stays unanswered until the clock passes its deadline, so it waits on another thread
  // while this one advances the clock.
  auto started = std::async(std::launch::async, [&] { return scm_->start_service(silent, {}); });
  ASSERT_TRUE(advance_until_ready(started));
  EXPECT_EQ(code_of(started.get()), kErrorServiceRequestTimeout);
  // The start is answered before the killed process has been reaped, so the final state needs a
  // wait.
  ASSERT_TRUE(wait_for("silent", "state=STOPPED exit=137"));

  // The process connects, so its start succeeds, but it never reports RUNNING. A STOP is refused
  // in that state, and TearDown kills the process.
  auto pending = create("pending", MG_SCM_TEST_SERVICE, {"--no-running"});
  ASSERT_TRUE(scm_->start_service(pending, {}));
  EXPECT_EQ(code_of(scm_->control_service(pending, kServiceControlStop)), kErrorServiceCannotAcceptCtrl);
}

TEST_F(ServerTest, HangingStopHandlerDoesNotStallTheManager) {
  auto service = create("hangs", MG_SCM_TEST_SERVICE, {"--hang-on-stop"});
  ASSERT_TRUE(scm_->start_service(service, {}));
  ASSERT_TRUE(wait_for("hangs", "state=RUNNING"));

  auto stop = std::async(std::launch::async, [&] { return scm_->control_service(service, kServiceControlStop); });
  // Meanwhile the manager answers everyone else.
  ScmServiceManager other(socket_);
  // Each round needs answers from the manager while the first client's stop is still open.
  for (int i = 0; i < 3; ++i) {
    auto m = other.open_sc_manager(kScManagerConnect);
    ASSERT_TRUE(m);
    auto lines = other.list_lines(*m);
    ASSERT_TRUE(lines);
    EXPECT_THAT(*lines, Contains(HasSubstr("state=RUNNING")));
  }
  ASSERT_TRUE(advance_until_ready(stop));
  // Unlike a driver, a service that misses the deadline is not killed: its client gets the timeout
  // and the process runs on until TearDown.
  EXPECT_EQ(code_of(stop.get()), kErrorServiceRequestTimeout);
}

TEST_F(ServerTest, OnlyAProcessItStartedMayConnectAsAService) {
  bool ran = false;
  // The test's own process was not started by the manager, so it is turned away and the callback
  // must not run.
  auto result = scm_->run_service_dispatcher("svc", [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

TEST_F(ServerTest, RunningServiceMarkedForDeletionGoesWhenStopped) {
  auto service = create("doomed", MG_SCM_TEST_SERVICE);
  ASSERT_TRUE(scm_->start_service(service, {}));
  ASSERT_TRUE(wait_for("doomed", "state=RUNNING"));
  auto m = manager();
  // Opened before the deletion, since a marked service cannot be opened any more. It carries the
  // stop right alone, which is enough for the STOP below.
  auto earlier = scm_->open_service(m, "doomed", kServiceStop);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(scm_->delete_service(service));
  EXPECT_EQ(code_of(scm_->open_service(m, "doomed", kServiceAllAccess)), kErrorServiceMarkedForDelete);
  EXPECT_THAT(*scm_->list_lines(m), Contains(AllOf(StartsWith("doomed\tstate=RUNNING exit=- type=0x10 pid="),
                                                   EndsWith(" marked_for_delete=yes"))));
  service.close();
  EXPECT_EQ(query("doomed").front(), "state=RUNNING exit=-") << "still running";

  // A handle opened before the deletion can still stop it.
  ASSERT_TRUE(scm_->control_service(*earlier, kServiceControlStop));
  ASSERT_TRUE(wait_for("doomed", "state=STOPPED"));
  // Two things keep a marked service in the table, its process and its open handles. The process
  // has gone, so only this handle is left.
  EXPECT_EQ(query("doomed").front(), "state=STOPPED exit=0") << "its last handle is still open";
  earlier->close();
  EXPECT_EQ(query("doomed").front(), "error 1060");
}

TEST_F(ServerTest, HandlesOfAVanishedClientAreReleased) {
  auto m = manager();
  ServiceConfig config;
  config.name = "held";
  config.service_type = kServiceKernelDriver;
  // The file need not exist, because the service is never started.
  config.binary_path = "/x.sys";
  auto service = scm_->create_service(m, config, kServiceAllAccess);
  ASSERT_TRUE(service);

  // Another client opens a handle and vanishes without closing it.
  auto raw = wire::connect_unix(socket_);
  ASSERT_TRUE(raw);
  wire::Decoder decoder;
  ASSERT_TRUE(wire::write_message(raw->get(), {"manager", "1"}));
  // Reading this reply first shows that the connection has been accepted as a manager's before the
  // open is sent.
  ASSERT_EQ(*wire::read_message(raw->get(), decoder), wire::ok_reply());
  ASSERT_TRUE(wire::write_message(raw->get(), {"open", "held", "4"}));
  ASSERT_EQ(wire::read_message(raw->get(), decoder)->at(0), "ok");

  ASSERT_TRUE(scm_->delete_service(*service));
  service->close();
  EXPECT_EQ(query("held").front(), "state=STOPPED exit=-") << "the other handle keeps it";
  // The manager learns of this only when its loop sees the hang-up and drops the connection, hence
  // the wait on the next line.
  raw->reset();
  ASSERT_TRUE(wait_for("held", "error 1060"));
}

TEST_F(ServerTest, AnotherUsersPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Even with the socket opened up, the peer's user is checked.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);
  // Encoded before the fork: the child of a process with several threads must not allocate, as
  // another thread may have held the allocator's lock.
  const std::string request = wire::encode({"manager", "1"});
  const std::string refusal = wire::encode(wire::error_reply(kErrorAccessDenied));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  const pid_t child = ::fork();
  // The child gives up its group before its user, as it could not change the group afterwards. Its
  // exit code tells which step failed: 2 the change of user, 3 the connect, 5 a reply cut short, 6
  // a different reply.
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // The refusal may come (and the connection close) before the request is out.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char reply[64];
    std::size_t got = 0;
    // A stream may deliver the reply in pieces, so the child reads until it has the full length.
    while (got < refusal.size()) {
      const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
      if (n <= 0) ::_exit(5);
      got += static_cast<std::size_t>(n);
    }
    ::_exit(std::memcmp(reply, refusal.data(), refusal.size()) == 0 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServerTest, ShutdownStopsEveryServiceAndWaitsForThem) {
  for (const char* name : {"one", "two"}) {
    // The handle is closed at the end of each round; the service stays registered and running
    // without it. The differing exit codes tell the two processes apart in the log.
    auto service = create(name, MG_SCM_TEST_SERVICE, {"--exit-code", name == std::string("one") ? "0" : "5"});
    ASSERT_TRUE(scm_->start_service(service, {}));
  }
  ASSERT_TRUE(wait_for("one", "state=RUNNING"));
  ASSERT_TRUE(wait_for("two", "state=RUNNING"));
  server_->request_shutdown();
  // The clock is not advanced, so run can only return because both processes ended after their
  // STOP.
  ASSERT_EQ(running_.wait_for(kPatience), std::future_status::ready);
  EXPECT_THAT(log(), Contains("mg-scm: one exited with code 0"));
  EXPECT_THAT(log(), Contains("mg-scm: two exited with code 5"));
  EXPECT_THAT(log(), Not(Contains(HasSubstr("killing"))));
}

TEST_F(ServerTest, ShutdownKillsWhatDoesNotStopInTime) {
  auto service = create("stubborn", MG_SCM_TEST_SERVICE, {"--hang-on-stop"});
  ASSERT_TRUE(scm_->start_service(service, {}));
  ASSERT_TRUE(wait_for("stubborn", "state=RUNNING"));
  // Registered before the shutdown, so that the only thing tried afterwards is the start.
  auto late = create("late", MG_SCM_TEST_SERVICE);
  server_->request_shutdown();
  // The request is counted before this start is sent, and the loop looks at the count before it
  // serves requests, so the start is refused reliably.
  EXPECT_EQ(code_of(scm_->start_service(late, {})), kErrorShutdownInProgress);
  // The first step past 30 seconds reaches the shutdown's deadline; the process is killed, and run
  // returns once it has been reaped.
  ASSERT_TRUE(advance_until_ready(running_));
  EXPECT_THAT(log(), Contains(HasSubstr("mg-scm: killing stubborn")));
  EXPECT_THAT(log(), Contains("mg-scm: stubborn exited with code 137"));
}

}  // namespace
}  // namespace mg_scm
