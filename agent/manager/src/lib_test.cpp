/*
 * Runs `run_manager` from start to exit, and `load_device_uuid` on its own, with dependencies that
 * record what happens instead of touching the machine. The fixture builds a working `ManagerDeps`;
 * a test replaces the callbacks it looks at and then calls `run()`, which queues or closes the
 * stop channel first, so that one blocking call covers start and stop. Adapters append to vectors
 * owned by the test, and the order of those entries is what gets checked. Exit returns and fatal
 * throws here, so a test reads the outcome from `exit_code_` or from a caught `Fatal`. The
 * deadline tests swap in the manual clock and move it from a second thread, because `run()` blocks
 * the test's own.
 */
#include "manager/src/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/clock.hpp"
#include "base/log/capture.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "manager/src/tenancies/fake_deps.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/clients/telemetry/testing/fake_uploader.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "manager/src/storage/db.hpp"

namespace manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fatal error ends the process in production; here it unwinds the test.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each call is noted before it can fail, so a failed init or shutdown still shows in the order.
// The vector is borrowed and must outlive the run.
class RecordingAdapter : public adapters::Adapter {
 public:
  RecordingAdapter(std::string name, std::vector<std::string>& calls, bool fail_init = false,
                   bool fail_shutdown = false)
      : name_(std::move(name)), calls_(calls), fail_init_(fail_init), fail_shutdown_(fail_shutdown) {}

  base::async::Awaitable<base::Result<void>> init() override {
    calls_.push_back("init " + name_);
    if (fail_init_) co_return base::fail("pipe busy");
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override {
    calls_.push_back("shutdown " + name_);
    // An error with a cause, so that the logged diagnostic spans several lines: "still busy", an
    // empty line, "Caused by:" and the indented "io".
    if (fail_shutdown_) co_return base::fail("still busy", base::Error("io"));
    co_return base::Result<void>{};
  }
  base::async::Awaitable<void> stop(base::async::Deadline) override {
    calls_.push_back("stop " + name_);
    co_return;
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  bool fail_init_;
  bool fail_shutdown_;
};

// Member order matters here: `deps_` binds `clock_` while the fixture is being built, and the
// runtime is destroyed before the clocks its sleepers may use.
class ManagerTest : public ::testing::Test {
 protected:
  // An in-memory database, no tenancies, no adapters; tests replace what
  // they look at.
  ManagerDeps test_deps() {
    // `clean_after_earlier_run` and `tenancy_deps` keep their empty defaults, and the manager
    // skips both steps then.
    return ManagerDeps{
        .open_storage = [this](const RuntimeConfig&) { return storage::open_memory_database(clock_.wall_now()); },
        // Telemetry records go to a recording uploader, never to the network.
        .start_telemetry = [this](const base::async::Executor& executor, const RuntimeConfig& config, std::string,
                                  base::async::Clock& clock) -> base::Result<clients::telemetry::Telemetry> {
          // The clock is the one the manager passes on, so a test that sets `deps_.clock` to the
          // manual clock moves telemetry's time too.
          auto telemetry = clients::telemetry::spawn_telemetry(
              executor, std::make_unique<clients::telemetry::testing::FakeUploader>(uploads_),
              config.telemetry_enabled, clock);
          // Taken before the component is moved out to the manager, which stops it long before the
          // exit callback wants to look at it.
          reporter_.emplace(telemetry.handle());
          return telemetry;
        },
        .build_adapters =
            [](adapters::AdapterContext&) { return std::vector<std::unique_ptr<adapters::Adapter>>{}; },
        .exit =
            [this](int code) {
              // Unlike in production this returns, so `run_manager` runs to its end, its locals
              // are destroyed and `block_on` comes back to the test.
              exit_code_ = code;
              if (reporter_) {
                // The send is only a probe: a queued command or a full queue means that the task
                // still holds its receiver, and another error counts as ended. Without a reporter
                // the flag stays false.
                auto sent = reporter_->commands().try_send(clients::telemetry::Flush{});
                telemetry_running_at_exit_ =
                    sent ||
                    sent.error().kind == base::async::mpsc::TrySendError<clients::telemetry::TelemetryCommand>::Kind::Full;
              }
            },
        .fatal =
            [](std::string_view message, const base::Error* cause) {
              // Builds the same "message: diagnostic" text as the real fatal error. Throwing also
              // keeps the manager from going on after a fatal call, as the process end does in
              // production.
              throw Fatal(std::string(message) + (cause ? ": " + cause->diagnostic() : ""));
            },
        .clock = clock_};
  }

  // Runs the manager with a stop request already queued (or the stop channel
  // closed): it runs its whole start and stop sequence.
  void run(bool close_instead = false) {
    auto [sender, receiver] = base::async::mpsc::channel<StopRequest>(1);
    // Moving the only sender into a local of an inner block destroys it at the end of that block,
    // so the manager's `recv()` finds the channel closed and without a request.
    if (close_instead) {
      sender = ShutdownSender(std::move(sender));
      { auto dropped = std::move(sender); }
    } else {
      // A failed ASSERT leaves only this helper, not the calling test: the manager is then not run
      // and `exit_code_` stays unset.
      ASSERT_TRUE(sender.try_send(StopRequest{}));
    }
    // A copy, so that one test can run the manager several times with the same configuration. The
    // receiver is lent by reference and lives until `block_on` returns.
    RuntimeConfig config = config_;
    runtime_.block_on(run_manager(std::move(config), receiver, deps_));
  }

  RuntimeConfig config_ = [] {
    RuntimeConfig config = default_runtime_config();
    config.api = "api.example.test";
    return config;
  }();
  base::async::SystemClock clock_;
  // For the tests that need to move time; declared before the runtime, which
  // may still hold sleepers of it.
  base::async::ManualClock manual_clock_;
  // Shared with the uploader, which telemetry owns and destroys, so that the batches can still be
  // read after the run.
  std::shared_ptr<clients::telemetry::testing::UploadLog> uploads_ =
      std::make_shared<clients::telemetry::testing::UploadLog>();
  // One worker, as the service runs.
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  base::log::LogCapture log_;
  // Runs during construction, when the members below do not exist yet. That holds because the
  // callbacks only capture `this` and touch `exit_code_` and `reporter_` when the manager calls
  // them.
  ManagerDeps deps_ = test_deps();
  // Empty until the exit callback runs, so an empty value after a fatal error shows that the
  // orderly end was not reached.
  std::optional<int> exit_code_;
  // A copy of the telemetry handle, to see whether the task still ran at the exit.
  std::optional<clients::telemetry::TelemetryHandle> reporter_;
  // Written only by the exit callback; a false value says something only when `exit_code_` is set
  // as well.
  bool telemetry_running_at_exit_ = false;
};

// One adapter fails its init and another its shutdown; neither failure may keep the others, or the
// failing adapter itself, from the remaining steps.
TEST_F(ManagerTest, StartsAndStopsAdaptersInOrderAndExitsWithZero) {
  std::vector<std::string> calls;
  deps_.build_adapters = [&calls](adapters::AdapterContext& context) {
    // The text form of a uuid: 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(context.uuid.size(), 36u);
    std::vector<std::unique_ptr<adapters::Adapter>> list;
    list.push_back(std::make_unique<RecordingAdapter>("sessions", calls));
    list.push_back(std::make_unique<RecordingAdapter>("tray", calls, /*fail_init=*/true));
    list.push_back(std::make_unique<RecordingAdapter>("startup", calls, false, /*fail_shutdown=*/true));
    return list;
  };
  run();
  // Three full passes over the list: the last shutdown comes before the first stop, and "tray" is
  // shut down and stopped although its init failed.
  EXPECT_THAT(calls, ElementsAre("init sessions", "init tray", "init startup", "shutdown sessions", "shutdown tray",
                                 "shutdown startup", "stop sessions", "stop tray", "stop startup"));
  EXPECT_EQ(exit_code_, 0);
  const auto lines = log_.without_time();
  // Gives the index of the first line holding the text, or `lines.size()` when there is none. In
  // `at(a) < at(b)` the text `a` must therefore be present for the check to pass.
  auto at = [&lines](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("Mg service started"), at("Error initializing adapter pipe busy"));
  EXPECT_LT(at("Error initializing adapter pipe busy"), at("Shutting down..."));
  EXPECT_TRUE(log_.contains(" WARN manager: Error shutting down adapter still busy\n\nCaused by:\n    io"));
}

// Records the deadline it is given; with `stuck`, its stop ignores it and
// waits for ever.
class StoppingAdapter : public adapters::Adapter {
 public:
  StoppingAdapter(std::string name, std::vector<std::string>& calls,
                  std::vector<base::async::Deadline>& deadlines, base::async::Clock& clock, bool stuck)
      : name_(std::move(name)), calls_(calls), deadlines_(deadlines), clock_(clock), stuck_(stuck) {}

  base::async::Awaitable<base::Result<void>> init() override { co_return base::Result<void>{}; }
  base::async::Awaitable<base::Result<void>> shutdown() override { co_return base::Result<void>{}; }
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override {
    calls_.push_back("stop " + name_);
    // Noted before the sleep, so that a stuck stop leaves its deadline too.
    deadlines_.push_back(deadline);
    // No advance of the clock reaches this instant. Only the manager's timeout ends the wait, by
    // cancelling it, and "stopped" is then not recorded.
    if (stuck_) co_await clock_.sleep_until(base::async::Clock::Instant::max());
    calls_.push_back("stopped " + name_);
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  std::vector<base::async::Deadline>& deadlines_;
  base::async::Clock& clock_;
  bool stuck_;
};

// Traced from 0 s: the deadline is 20 s, and the stuck stop may take 20 s plus the abort grace.
// The clock jumps to 21 s, which ends it only if the grace is at most 1 s. For "probes" the
// remaining time is 20 - 21, clamped to zero, so it gets the grace alone and still finishes.
TEST_F(ManagerTest, OwnersStopUnderOneDeadlineAndAnOverrunIsGivenUp) {
  deps_.clock = manual_clock_;
  std::vector<std::string> calls;
  std::vector<base::async::Deadline> deadlines;
  deps_.build_adapters = [&](adapters::AdapterContext&) {
    std::vector<std::unique_ptr<adapters::Adapter>> list;
    list.push_back(std::make_unique<StoppingAdapter>("tray", calls, deadlines, manual_clock_, /*stuck=*/true));
    list.push_back(std::make_unique<StoppingAdapter>("probes", calls, deadlines, manual_clock_, false));
    return list;
  };
  // The stuck stop and the manager's limit on it sleep; then time runs out.
  std::thread mover([this] {
    // Both sleepers must be registered before time moves. A limit that began after the jump would
    // count from the new time, and nothing would move the clock again to end it.
    if (manual_clock_.wait_for_sleepers(2)) manual_clock_.advance(kStopTimeout + 1s);
  });
  run();
  mover.join();
  EXPECT_THAT(calls, ElementsAre("stop tray", "stop probes", "stopped probes"));
  // The manual clock stands at its zero instant until the mover acts, so the deadline is exactly
  // 20 s. The second adapter gets the same one, although its stop begins at 21 s.
  const base::async::Deadline deadline = base::async::Clock::Instant{} + kStopTimeout;
  EXPECT_THAT(deadlines, ElementsAre(deadline, deadline));
  EXPECT_TRUE(log_.contains(" WARN manager: An adapter did not stop by the deadline; given up"));
  EXPECT_FALSE(telemetry_running_at_exit_);
  EXPECT_EQ(exit_code_, 0);
}

// A shutdown that never ends on its own.
class StuckShutdownAdapter : public adapters::Adapter {
 public:
  StuckShutdownAdapter(std::vector<std::string>& calls, base::async::Clock& clock) : calls_(calls), clock_(clock) {}

  base::async::Awaitable<base::Result<void>> init() override { co_return base::Result<void>{}; }
  base::async::Awaitable<base::Result<void>> shutdown() override {
    calls_.push_back("shutdown");
    // Ends only by the manager's cancellation, so the return below is not reached.
    co_await clock_.sleep_until(base::async::Clock::Instant::max());
    co_return base::Result<void>{};
  }
  base::async::Awaitable<void> stop(base::async::Deadline) override {
    calls_.push_back("stop");
    co_return;
  }

 private:
  std::vector<std::string>& calls_;
  base::async::Clock& clock_;
};

// A shutdown gets no abort grace, so advancing by exactly 20 s is enough. The next adapter's
// shutdown then has a limit of 20 - 20 = 0 and must still be started.
TEST_F(ManagerTest, AShutdownPastTheDeadlineIsGivenUpAndTheStopsStillRun) {
  deps_.clock = manual_clock_;
  std::vector<std::string> calls;
  deps_.build_adapters = [&](adapters::AdapterContext&) {
    std::vector<std::unique_ptr<adapters::Adapter>> list;
    list.push_back(std::make_unique<StuckShutdownAdapter>(calls, manual_clock_));
    list.push_back(std::make_unique<RecordingAdapter>("tray", calls));
    return list;
  };
  // The stuck shutdown and the manager's limit on it sleep; then time runs out.
  std::thread mover([this] {
    if (manual_clock_.wait_for_sleepers(2)) manual_clock_.advance(kStopTimeout);
  });
  run();
  mover.join();
  // The stuck adapter records no init, and its entries carry no name: the plain "shutdown" and
  // "stop" are its own.
  EXPECT_THAT(calls, ElementsAre("init tray", "shutdown", "shutdown tray", "stop", "stop tray"));
  EXPECT_TRUE(log_.contains(" WARN manager: An adapter did not shut down by the deadline; given up"));
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(ManagerTest, StartLineCarriesVersionUuidAndApi) {
  run();
  bool found = false;
  for (const auto& line : log_.without_time()) {
    // The uuid is new in each run, so only the text around it is compared. The version is spelled
    // out and has to change together with `kAgentVersion`.
    if (line.starts_with(" INFO manager: Mg service started version=2.6.0 uuid=") &&
        line.ends_with(" api=api.example.test")) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The key derivation keeps one core busy for most of the start: the
// tenancies' machine dependencies, which need no database, are built while
// it runs, and the tenancies themselves only once the database is open. The
// adapters measure the device with the same posture sources.
TEST_F(ManagerTest, TenanciesMachineDependenciesAreBuiltWhileTheDatabaseOpens) {
  wireguard::fake::FakeTunnelFactory tunnels;
  // The two promises make each side wait for the other: the open announces itself and waits for
  // the build, the build waits for the open and then announces itself. If the manager ran them one
  // after the other, one wait would time out and leave its flag false. A promise can be set only
  // once, so each callback may run only once per test.
  std::promise<void> built;
  std::shared_future<void> built_seen = built.get_future().share();
  std::promise<void> open_began;
  std::shared_future<void> open_began_seen = open_began.get_future().share();
  // Atomic because the open runs on the blocking pool while the build runs in the manager's
  // coroutine.
  std::atomic<bool> open_saw_them{false};
  std::atomic<bool> build_saw_the_open{false};
  std::atomic<bool> opened{false};
  deps_.open_storage = [&](const RuntimeConfig&) {
    // Must come before the wait below; the build blocks until it sees this, so the reverse order
    // would leave both sides waiting until their time is up.
    open_began.set_value();
    // Bounded, so that a manager that builds them only afterwards fails
    // here instead of hanging.
    open_saw_them = built_seen.wait_for(30s) == std::future_status::ready;
    auto storage = storage::open_memory_database(clock_.wall_now());
    opened = true;
    return storage;
  };
  deps_.tenancy_deps = [&](const base::async::Executor& executor, base::async::Clock& clock) {
    // The same the other way round: an open that starts only once the
    // runtime's thread is free again (one worker) would not overlap.
    build_saw_the_open = open_began_seen.wait_for(30s) == std::future_status::ready;
    // Checked before `built` is set: until then the open is still held in its wait, whereas
    // afterwards it could finish at any moment and make this check a race.
    EXPECT_FALSE(opened.load());
    built.set_value();
    tenancies::TenancyDeps deps = tenancies::testing::fake_tenancy_deps(executor, clock, tunnels.factory());
    // Returns a recognisable path, so that the collector found in the adapters' context can be
    // told to be this one. It captures nothing and can therefore be called after the run.
    deps.collect_posture = [](data_model::DevicePosturePolicy) -> base::async::Awaitable<data_model::Posture> {
      data_model::Posture posture;
      posture.files = {"C:\\measured by the tenancies' sources"};
      co_return posture;
    };
    return deps;
  };
  tenancies::PostureCollector adapters_collect;
  deps_.build_adapters = [&adapters_collect](adapters::AdapterContext& context) {
    // The context ends with the run, so the collector is copied out and called afterwards.
    adapters_collect = context.collect_posture;
    return std::vector<std::unique_ptr<adapters::Adapter>>{};
  };
  run();
  EXPECT_TRUE(open_saw_them.load());
  EXPECT_TRUE(build_saw_the_open.load());
  EXPECT_EQ(exit_code_, 0);
  // Calling an empty function would throw, so the test ends here if the context carried none.
  ASSERT_TRUE(adapters_collect);
  const auto posture = runtime_.block_on(adapters_collect(data_model::DevicePosturePolicy{}));
  EXPECT_THAT(posture.files, ElementsAre("C:\\measured by the tenancies' sources"));
}

// What an earlier run left goes once, before the tenancies are built: their
// tunnels would meet its routes and resolver files otherwise.
TEST_F(ManagerTest, WhatAnEarlierRunLeftIsRemovedOnceBeforeTheTenanciesAreBuilt) {
  wireguard::fake::FakeTunnelFactory tunnels;
  std::vector<std::string> steps;
  deps_.clean_after_earlier_run = [&steps] { steps.emplace_back("clean"); };
  deps_.tenancy_deps = [&](const base::async::Executor& executor, base::async::Clock& clock) {
    steps.emplace_back("tenancies");
    return tenancies::testing::fake_tenancy_deps(executor, clock, tunnels.factory());
  };
  run();
  EXPECT_EQ(exit_code_, 0);
  // The exact list proves the order and also that each step ran once.
  EXPECT_THAT(steps, ElementsAre("clean", "tenancies"));
}

TEST_F(ManagerTest, ClosedStopChannelCountsAsStop) {
  run(/*close_instead=*/true);
  EXPECT_TRUE(log_.contains("Shutting down..."));
  EXPECT_EQ(exit_code_, 0);
}

// The manager words only the `Connection` kind differently; `MemoryConnection` stands for its
// other branch. Both errors come before the uuid is settled, so there is no start line and no exit
// code.
TEST_F(ManagerTest, OpenFailuresAreFatalWithTheirOwnMessage) {
  struct Case {
    storage::OpenError::Kind kind;
    std::string_view message;
  } cases[] = {
      {storage::OpenError::Kind::Connection, "unable to open db: "},
      {storage::OpenError::Kind::MemoryConnection, "Error opening database connection: "},
  };
  // Each round is a complete run with a fresh channel, while the log capture is shared: the check
  // for the start line covers the earlier round too.
  for (const auto& c : cases) {
    deps_.open_storage = [&c](const RuntimeConfig&) -> base::Result<storage::Storage, storage::OpenError> {
      return std::unexpected(storage::OpenError(c.kind, base::Error("disk gone")));
    };
    try {
      run();
      // Reached only when `run()` returned without throwing.
      ADD_FAILURE() << "no fatal error for " << c.message;
    } catch (const Fatal& fatal) {
      EXPECT_THAT(fatal.what(), ::testing::StartsWith(c.message));
      EXPECT_THAT(fatal.what(), HasSubstr("disk gone"));
    }
    EXPECT_FALSE(log_.contains("Mg service started"));
    EXPECT_FALSE(exit_code_.has_value());
  }
}

// Reports one record when initialised and asks for a flush when shut down,
// as the agent's reporters and the telemetry adapter do.
class ReportingAdapter : public adapters::Adapter {
 public:
  // Without `flush`, only init reports; the shutdown asks for nothing.
  explicit ReportingAdapter(clients::telemetry::TelemetryHandle telemetry, bool flush = true)
      : telemetry_(std::move(telemetry)), flush_(flush) {}

  base::async::Awaitable<base::Result<void>> init() override {
    // Only queues the record; it is still waiting in telemetry when the stop begins.
    clients::telemetry::telemetry_client(telemetry_, 4242, "S-1-5-21-1-2-3-1000");
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override {
    // Queued during the shutdown pass, and so ahead of the `Shutdown` command that the manager
    // sends telemetry last.
    if (flush_) clients::telemetry::request_flush(telemetry_);
    co_return base::Result<void>{};
  }
  base::async::Awaitable<void> stop(base::async::Deadline) override { co_return; }

 private:
  clients::telemetry::TelemetryHandle telemetry_;
  bool flush_;
};

// Ends the telemetry task from its init, as a task that failed would.
class ShuttingDownAdapter : public adapters::Adapter {
 public:
  explicit ShuttingDownAdapter(clients::telemetry::TelemetryHandle telemetry) : telemetry_(std::move(telemetry)) {}

  // Waits for room in the queue, not for the task to end. The result is dropped because there is
  // nothing to do if the task is already gone.
  base::async::Awaitable<base::Result<void>> init() override {
    (void)co_await telemetry_.send_waiting(clients::telemetry::Shutdown{});
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override { co_return base::Result<void>{}; }
  base::async::Awaitable<void> stop(base::async::Deadline) override { co_return; }

 private:
  clients::telemetry::TelemetryHandle telemetry_;
};

TEST_F(ManagerTest, TelemetryQueuedAtStopIsUploadedBeforeExit) {
  deps_.build_adapters = [](adapters::AdapterContext& context) {
    std::vector<std::unique_ptr<adapters::Adapter>> list;
    list.push_back(std::make_unique<ReportingAdapter>(context.telemetry));
    return list;
  };
  run();
  EXPECT_EQ(exit_code_, 0);
  const auto batches = uploads_->uploaded();
  // A single batch: the flush took both records, and the end of the task uploaded no second one.
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  // The batch opens with a `Loss` record, ahead of the one the adapter reported.
  EXPECT_NE(batches[0][0].payload.get_if<clients::telemetry::Loss>(), nullptr);
  EXPECT_EQ(batches[0][1].payload, (clients::telemetry::Client{.pid = 4242,
                                                               .uid = "S-1-5-21-1-2-3-1000",
                                                               .action = clients::telemetry::ClientAction::Connect}));
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::telemetry::telemetry_handle: Shutting down"));
}

// The command sent from init ends the task while the adapters are still starting, so the manager's
// own stop of telemetry later meets a finished task and must still lead to the exit.
TEST_F(ManagerTest, TelemetryTaskEndedBeforeStopIsNotWaitedFor) {
  deps_.build_adapters = [](adapters::AdapterContext& context) {
    clients::telemetry::TelemetryHandle copy = context.telemetry;
    std::vector<std::unique_ptr<adapters::Adapter>> list;
    list.push_back(std::make_unique<ShuttingDownAdapter>(std::move(copy)));
    return list;
  };
  run();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_TRUE(log_.contains("Shutting down..."));
}

TEST_F(ManagerTest, TelemetryStartFailureIsFatalAfterTheStartLine) {
  // The real start function replaces the fixture's, so `reporter_` stays empty in this test.
  deps_.start_telemetry = clients::telemetry::start_telemetry;
  config_.telemetry_endpoint = "not a url";
  try {
    run();
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& fatal) {
    // The prefix ends where the cause begins; the wording of the URL error itself is left open.
    EXPECT_THAT(fatal.what(),
                ::testing::StartsWith("Error initializing telemetry: Invalid telemetry URL\n\nCaused by:\n    "));
  }
  EXPECT_TRUE(log_.contains("Mg service started"));
  EXPECT_FALSE(exit_code_.has_value());
}

TEST_F(ManagerTest, DeviceUuidIsCreatedOnceThenReadAsStored) {
  auto opened = storage::open_memory_database(clock_.wall_now());
  ASSERT_TRUE(opened);
  const storage::Storage storage = std::move(*opened);
  const std::string first = runtime_.block_on(load_device_uuid(storage, deps_.fatal));
  // The third group starts with 4, the version; the fourth starts with 8, 9, a or b, the digits
  // whose top two bits are 10, the variant.
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // An empty table is the normal first start and is not logged as a failed read.
  EXPECT_FALSE(log_.contains("Error fetching uuid"));
  EXPECT_EQ(runtime_.block_on(load_device_uuid(storage, deps_.fatal)), first);

  // A stored uuid in an unusual form is used unchanged.
  {
    // The guard holds the storage lock, which the next load needs as well; the block releases it
    // first.
    auto guard = storage.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch("DELETE FROM device; INSERT INTO device (uuid) VALUES ('NOT-A-UUID');"));
  }
  EXPECT_EQ(runtime_.block_on(load_device_uuid(storage, deps_.fatal)), "NOT-A-UUID");
}

// Without the table the read fails with something other than "no rows". That is logged and not
// fatal by itself: the insert is still tried, and its failure ends the start.
TEST_F(ManagerTest, UnreadableDeviceTableLogsThenFailedInsertIsFatal) {
  auto opened = storage::open_memory_database(clock_.wall_now());
  ASSERT_TRUE(opened);
  const storage::Storage storage = std::move(*opened);
  {
    auto guard = storage.try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch("DROP TABLE device;"));
  }
  try {
    runtime_.block_on(load_device_uuid(storage, deps_.fatal));
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& fatal) {
    EXPECT_THAT(fatal.what(), ::testing::StartsWith("Unable to insert uuid: "));
  }
  // Exactly one line, since the read is tried once and the failed insert is reported only through
  // the fatal error.
  int fetch_lines = 0;
  for (const auto& line : log_.without_time()) {
    if (line.starts_with("ERROR manager::storage::db: Error fetching uuid: ")) ++fetch_lines;
  }
  EXPECT_EQ(fetch_lines, 1);
}

}  // namespace
}  // namespace manager
