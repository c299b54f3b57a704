#include "manager/src/clients/telemetry/telemetry_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/log/capture.hpp"
#include "manager/src/clients/telemetry/testing/fake_uploader.hpp"

namespace manager::clients::telemetry {
namespace {

using namespace std::chrono_literals;
using base::async::ManualClock;

const ManualClock::WallTime kStart = ManualClock::WallTime(1700000000s);

using testing::FakeUploader;
using testing::UploadLog;

Timestamp at(ManualClock::WallTime wall) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(wall); }

Identity logout(LogoutReason reason) {
  Identity identity;
  identity.reason = reason;
  return identity;
}

TelemetryEvent traffic(std::uint64_t peer) { return Traffic{.data = {.tx = peer, .rx = 0}, .peer = peer}; }

TelemetryEvent state(ipc::ConnectionState s, std::string tenant = "default") {
  return ConnectionState{.state = s, .tenant = std::move(tenant), .peer = std::nullopt};
}

class TelemetryTaskTest : public ::testing::Test {
 protected:
  void start(bool enabled = true) {
    telemetry_.emplace(
        spawn_telemetry(runtime_.executor(), std::make_unique<FakeUploader>(uploads_), enabled, clock_));
  }

  const TelemetryHandle& handle() { return telemetry_->handle(); }

  // A stop with a deadline far away: it ends by the task ending.
  void stop() { runtime_.block_on(telemetry_->stop(clock_.now() + 3600s)); }

  // Queues a command, waiting for room: reporters never wait, but a test
  // must not lose its commands.
  void send(TelemetryCommand command) {
    ASSERT_TRUE(runtime_.block_on(handle().send_waiting(std::move(command))));
  }
  void record(TelemetryEvent event, std::optional<Timestamp> ts = std::nullopt) {
    send(Buffer{TelemetryMessage{.payload = std::move(event), .ts = ts.value_or(handle().now())}});
  }
  void flush() { send(Flush{}); }

  // The task inside an upload that sleeps `stall` on the clock, its command
  // queue filled by reports.
  void fill_queue_during_upload(base::async::Clock::Duration stall) {
    uploads_->stall_clock = &clock_;
    uploads_->stall = stall;
    record(traffic(1));
    flush();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the task is inside the upload
    for (std::uint64_t i = 0; i < kCommandQueueCapacity; ++i) telemetry_traffic(handle(), i, i, i);
  }

  // Returns once the task has served every command queued before: commands
  // are served in order, and GetBlast is answered (or dropped) in its turn.
  // Clears the blast flag.
  void sync() { (void)runtime_.block_on(get_blast(handle())); }

  // For effects that another task (the delayed flush) sets off: a bounded
  // number of rounds through the queue.
  bool sync_until(const std::function<bool()>& done) {
    for (int round = 0; round < 2000; ++round) {
      sync();
      if (done()) return true;
      std::this_thread::yield();
    }
    return done();
  }

  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log_.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // The clock outlives the runtime: sleepers are destroyed with the runtime.
  ManualClock clock_{ManualClock::Instant{}, kStart};
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  base::log::LogCapture log_;
  std::shared_ptr<UploadLog> uploads_ = std::make_shared<UploadLog>();
  std::optional<Telemetry> telemetry_;
};

TEST_F(TelemetryTaskTest, FirstFlushBeginsWithLossStampedAtStartThenNoMore) {
  start();
  clock_.advance(2s);
  record(traffic(1));
  flush();
  sync();
  auto batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0], (TelemetryMessage{.payload = Loss{}, .ts = at(kStart)}));
  EXPECT_EQ(batches[0][1].payload, traffic(1));
  EXPECT_EQ(batches[0][1].ts, at(kStart + 2s));
  EXPECT_EQ(count("DEBUG manager::clients::telemetry::telemetry_handle: Uploaded 2 messages"), 1u);

  // An empty queue uploads nothing and adds no Loss record.
  flush();
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 1u);

  record(traffic(2));
  flush();
  sync();
  batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].payload, traffic(2));
}

TEST_F(TelemetryTaskTest, RetriesOnceThenKeepsRecordsAndLossMarker) {
  start();
  // One failure, then success: the same batch again at once, no warning.
  uploads_->script = {false};
  record(traffic(1));
  flush();
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 2u);
  EXPECT_EQ(uploads_->uploaded().size(), 1u);
  EXPECT_EQ(count("Upload failed"), 0u);

  // Records dropped since then would set the marker again; here two failures
  // keep everything for the next flush.
  record(traffic(2));
  record(traffic(3));
  uploads_->script = {false, false};
  flush();
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 4u);
  EXPECT_EQ(uploads_->uploaded().size(), 1u);
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: Upload failed "
                  "Request(HttpError { kind: Status, "
                  "url: \"https://telemetry.test/\", status: 500 })"),
            1u);

  flush();
  sync();
  const auto batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].size(), 2u);
  EXPECT_EQ(batches[1][0].payload, traffic(2));
  EXPECT_EQ(batches[1][1].payload, traffic(3));
}

TEST_F(TelemetryTaskTest, FailedUploadsKeepTheLossRecordOfStart) {
  start();
  uploads_->fail_always = true;
  record(traffic(1));
  record(traffic(2));
  flush();
  sync();
  // Both attempts sent the Loss record in front; it is taken off again.
  EXPECT_EQ(uploads_->attempt_count(), 2u);

  uploads_->fail_always = false;
  flush();
  sync();
  const auto batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 3u);
  EXPECT_EQ(batches[0][0], (TelemetryMessage{.payload = Loss{}, .ts = at(kStart)}));
  EXPECT_EQ(count("Uploaded 3 messages"), 1u);
}

TEST_F(TelemetryTaskTest, The513thRecordDropsTheOldestAndMarksTheLoss) {
  start();
  // Failing uploads keep every record, so the queue fills up despite the
  // flushes that more than 256 records request.
  uploads_->fail_always = true;
  const Timestamp first = at(kStart + 1s);
  for (std::uint64_t i = 1; i <= 512; ++i) record(traffic(i), first + std::chrono::milliseconds(i - 1));
  sync();
  EXPECT_EQ(count("Dropped telemetry msg"), 0u);
  EXPECT_EQ(count("DEBUG manager::clients::telemetry::telemetry_handle: Requesting flush at 257"), 1u);
  EXPECT_EQ(count("Requesting flush at 512"), 1u);
  EXPECT_EQ(count("Requesting flush at "), 256u);

  record(traffic(513), first + 512ms);
  sync();
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: Dropped telemetry msg"), 1u);

  uploads_->fail_always = false;
  flush();
  sync();
  const auto batches = uploads_->uploaded();
  ASSERT_GE(batches.size(), 1u);
  const auto& batch = batches[0];
  ASSERT_EQ(batch.size(), 513u);
  // The marker holds the dropped record's time, not the time of start.
  EXPECT_EQ(batch[0], (TelemetryMessage{.payload = Loss{}, .ts = first}));
  EXPECT_EQ(batch[1].payload, traffic(2));
  EXPECT_EQ(batch[512].payload, traffic(513));
  EXPECT_EQ(count("Uploaded 513 messages"), 1u);
}

TEST_F(TelemetryTaskTest, MoreThan256RecordsRequestAFlush) {
  start();
  for (std::uint64_t i = 1; i <= 256; ++i) record(traffic(i));
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 0u);
  record(traffic(257));
  sync();
  const auto batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 258u);  // the Loss record included
  EXPECT_EQ(count("Requesting flush at 257"), 1u);
}

TEST_F(TelemetryTaskTest, StateChangesAreDebouncedIntoOneFlush) {
  start();
  record(state(ipc::ConnectionState::Connected, "a"));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The same state from another tenancy changes nothing.
  record(state(ipc::ConnectionState::Connected, "b"));
  clock_.advance(3s);
  record(state(ipc::ConnectionState::Disconnected, "a"));
  sync();
  // The first delayed flush was aborted; the second sleeps from now.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(clock_.sleepers(), 1u);
  clock_.advance(4s);
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(sync_until([&] { return uploads_->attempt_count() == 1; }));
  EXPECT_EQ(count("DEBUG manager::clients::telemetry::telemetry_handle: "
                  "Requesting flush due to state change 5 secs ago"),
            1u);
  const auto batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 4u);
  EXPECT_EQ(clock_.sleepers(), 0u);

  // The last state is one value for all tenancies: Disconnected again is no change.
  record(state(ipc::ConnectionState::Disconnected, "b"));
  sync();
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(TelemetryTaskTest, FifteenMinuteRuleFlushesOnceAndNeverFeedsItself) {
  start();
  record(traffic(1));
  clock_.advance(900s);
  record(traffic(2));  // exactly 900 s: not more
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 0u);
  clock_.advance(1s);
  record(traffic(3));
  sync();
  sync();
  EXPECT_EQ(count("DEBUG manager::clients::telemetry::telemetry_handle: Flushing because it's been 15 minutes"), 1u);
  ASSERT_EQ(uploads_->uploaded().size(), 1u);
  EXPECT_EQ(uploads_->uploaded()[0].size(), 4u);

  // Nothing held: after 15 minutes one empty Flush restarts the period.
  clock_.advance(901s);
  set_blast(handle(), true);
  for (int i = 0; i < 5; ++i) sync();
  EXPECT_EQ(count("Flushing because it's been 15 minutes"), 2u);
  EXPECT_EQ(uploads_->attempt_count(), 1u);

  // A failed flush waits a full period again before the rule fires.
  uploads_->fail_always = true;
  clock_.advance(901s);
  record(traffic(4));
  for (int i = 0; i < 5; ++i) sync();
  EXPECT_EQ(count("Flushing because it's been 15 minutes"), 3u);
  EXPECT_EQ(uploads_->attempt_count(), 3u);
  clock_.advance(899s);
  record(traffic(5));
  for (int i = 0; i < 5; ++i) sync();
  EXPECT_EQ(count("Flushing because it's been 15 minutes"), 3u);
  EXPECT_EQ(uploads_->attempt_count(), 3u);
}

TEST_F(TelemetryTaskTest, ShutdownAfterFlushWaitsForTheUpload) {
  start();
  uploads_->stall_clock = &clock_;
  uploads_->stall = 2s;
  record(traffic(1));
  request_flush(handle());
  // The upload sleeps on the manual clock; the test's own thread is blocked
  // in the stop, so another one moves the clock. The stop's own deadline
  // timer is the other sleeper: of any two, one is the upload.
  std::thread mover([this] {
    if (clock_.wait_for_sleepers(2)) clock_.advance(2s);
  });
  stop();
  mover.join();
  EXPECT_EQ(uploads_->uploaded().size(), 1u);
  EXPECT_FALSE(telemetry_->running());
  const auto lines = log_.without_time();
  const auto uploaded = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("Uploaded 2 messages") != l.npos; });
  const auto shut = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.ends_with("telemetry_handle: Shutting down"); });
  EXPECT_LT(uploaded, shut);
  EXPECT_NE(shut, lines.end());

  // The task has ended: reports are dropped with a warning; another stop
  // returns at once.
  send_record(handle(), traffic(2));
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: Unable to process telemetry Closed(..)"), 1u);
  stop();
  EXPECT_EQ(count("aborted"), 0u);
}

TEST_F(TelemetryTaskTest, StopAbortsAnUploadThatOutlastsTheDeadline) {
  start();
  uploads_->stall_clock = &clock_;
  uploads_->stall = 3600s;
  record(traffic(1));
  request_flush(handle());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // inside the upload
  std::thread mover([this] {
    // The upload, then the stop's deadline timer.
    if (clock_.wait_for_sleepers(2)) clock_.advance(5s);
  });
  runtime_.block_on(telemetry_->stop(clock_.now() + 5s));
  mover.join();
  EXPECT_FALSE(telemetry_->running());
  EXPECT_EQ(uploads_->attempt_count(), 0u);
  EXPECT_EQ(count(" WARN base::async::component: telemetry: 1 task(s) still running at the stop deadline, aborted"),
            1u);
  EXPECT_EQ(count("Shutting down"), 0u);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(TelemetryTaskTest, PendingStateFlushEndsWithTheTask) {
  start();
  record(state(ipc::ConnectionState::Connected));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  stop();
  EXPECT_EQ(clock_.sleepers(), 0u);
  clock_.advance(10s);
  EXPECT_EQ(count("Requesting flush due to state change"), 0u);
}

TEST_F(TelemetryTaskTest, ShutdownAloneDiscardsHeldRecords) {
  start();
  record(traffic(1));
  stop();
  EXPECT_EQ(uploads_->attempt_count(), 0u);
  EXPECT_EQ(count("DEBUG manager::clients::telemetry::telemetry_handle: Shutting down"), 1u);
}

TEST_F(TelemetryTaskTest, FullQueueDropsReportsWithoutWaiting) {
  start();
  ASSERT_NO_FATAL_FAILURE(fill_queue_during_upload(1s));
  EXPECT_EQ(count("Unable to process telemetry"), 0u);
  telemetry_traffic(handle(), 99, 99, 99);
  request_flush(handle());
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: Unable to process telemetry Full(..)"), 1u);
  clock_.advance(1s);
  sync();
}

// Reporters such as trays that connect and hang up decide how often the
// queue overflows: the log hears of it once per interval, with a count of
// the rest, however many there are.
TEST_F(TelemetryTaskTest, DroppedReportsAreToldOncePerIntervalWithTheirCount) {
  start();
  ASSERT_NO_FATAL_FAILURE(fill_queue_during_upload(3600s));
  for (int i = 0; i < 1000; ++i) telemetry_traffic(handle(), 99, 99, 99);
  EXPECT_EQ(count("Unable to process telemetry Full(..)"), 1u);
  EXPECT_EQ(count("telemetry records dropped"), 0u);

  // The first drop after the interval tells the count and itself; the
  // drops after it are counted again.
  clock_.advance(kDropReportInterval - 1s);
  telemetry_traffic(handle(), 99, 99, 99);
  EXPECT_EQ(count("telemetry records dropped"), 0u);
  clock_.advance(1s);
  telemetry_traffic(handle(), 99, 99, 99);
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: 1000 telemetry records dropped"), 1u);
  EXPECT_EQ(count("Unable to process telemetry Full(..)"), 2u);
  telemetry_traffic(handle(), 99, 99, 99);
  EXPECT_EQ(count("telemetry records dropped"), 1u);
  EXPECT_EQ(count("Unable to process telemetry Full(..)"), 2u);

  // Once the queue has room again, the first report queued after the
  // interval tells the count.
  uploads_->stall = {};
  clock_.advance(3600s);
  sync();
  telemetry_traffic(handle(), 99, 99, 99);
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: 1 telemetry records dropped"), 1u);
  EXPECT_EQ(count("Unable to process telemetry Full(..)"), 2u);
  sync();
}

TEST_F(TelemetryTaskTest, BlastFlagIsAnsweredOnceThenCleared) {
  start();
  EXPECT_FALSE(runtime_.block_on(get_blast(handle())));
  set_blast(handle(), true);
  EXPECT_TRUE(runtime_.block_on(get_blast(handle())));
  EXPECT_FALSE(runtime_.block_on(get_blast(handle())));
  set_blast(handle(), true);
  set_blast(handle(), false);
  EXPECT_FALSE(runtime_.block_on(get_blast(handle())));
}

TEST_F(TelemetryTaskTest, DisabledTelemetryIgnoresAllButShutdown) {
  start(/*enabled=*/false);
  record(state(ipc::ConnectionState::Connected));
  set_blast(handle(), true);
  EXPECT_FALSE(runtime_.block_on(get_blast(handle())));
  flush();
  clock_.advance(3600s);
  record(traffic(1));
  for (std::uint64_t i = 1; i <= 300; ++i) record(traffic(i));
  sync();
  EXPECT_EQ(uploads_->attempt_count(), 0u);
  EXPECT_EQ(clock_.sleepers(), 0u);  // no delayed state flush either
  EXPECT_EQ(count("Flushing because"), 0u);
  EXPECT_EQ(count("msg "), 0u);
  stop();
  EXPECT_EQ(count("DEBUG manager::clients::telemetry::telemetry_handle: Shutting down"), 1u);
}

TEST_F(TelemetryTaskTest, RecordConstructorsStampAndBuildTheirKinds) {
  start();
  clock_.advance(5ms);
  const pinginator::PingResult ping{.target = boost::asio::ip::make_address("10.0.0.1"), .samples = 5};
  pinginator::HttpResult http;
  http.target = "https://x.test/";
  http.status_code = 200;
  ipc::Connection connection;
  connection.state = ipc::ConnectionState::Connecting;
  connection.peer_id = 77;  // only the state is taken from the record
  telemetry_ping_result(handle(), 1, ProbeTarget::PrivateProbe, ping);
  telemetry_http_success(handle(), std::nullopt, ProbeTarget::PublicProbe, http);
  telemetry_http_failure(handle(), 2, ProbeTarget::Custom, "Timeout", http);
  telemetry_connection_state(handle(), connection, 3, "S-1");
  telemetry_client(handle(), 42, "S-2");
  telemetry_identity(handle(), logout(LogoutReason::User));
  telemetry_win_event(handle(), WinEvent{.event_id = 4647, .target_user = "u"});
  telemetry_traffic(handle(), 10, 20, 4);
  telemetry_error_event(handle(), ErrorEvent{.error = "gone", .os_code = 2});
  flush();
  sync();
  const auto batches = uploads_->uploaded();
  ASSERT_EQ(batches.size(), 1u);
  const auto& b = batches[0];
  ASSERT_EQ(b.size(), 10u);
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i].ts, at(kStart + 5ms));
  EXPECT_EQ(b[1].payload, (PingResult{.peer = 1, .target_type = ProbeTarget::PrivateProbe, .ping = ping}));
  EXPECT_EQ(b[2].payload, (HttpSuccess{.peer = std::nullopt, .target_type = ProbeTarget::PublicProbe, .http = http}));
  EXPECT_EQ(b[3].payload,
            (HttpFailure{.error = "Timeout", .http = {.peer = 2, .target_type = ProbeTarget::Custom, .http = http}}));
  EXPECT_EQ(b[4].payload,
            (ConnectionState{.state = ipc::ConnectionState::Connecting, .tenant = "S-1", .peer = 3}));
  EXPECT_EQ(b[5].payload, (Client{.pid = 42, .uid = "S-2", .action = ClientAction::Connect}));
  EXPECT_EQ(b[6].payload, (logout(LogoutReason::User)));
  EXPECT_EQ(b[7].payload, (WinEvent{.event_id = 4647, .target_user = "u"}));
  EXPECT_EQ(b[8].payload, (Traffic{.data = {.tx = 10, .rx = 20}, .peer = 4}));
  EXPECT_EQ(b[9].payload, (ErrorEvent{.code = ErrorCode::DriverLoad, .error = "gone", .os_code = 2}));
}

TEST_F(TelemetryTaskTest, HandleCopiesAreEqualAndOnlyTheOwnerEndsTheTask) {
  start();
  TelemetryHandle copy = handle();
  send_record(copy, traffic(1));
  {
    TelemetryHandle dropped = copy;
    TelemetryHandle assigned = copy;
    assigned = handle();  // assigning onto a copy stops nothing either
  }
  flush();
  sync();
  ASSERT_EQ(uploads_->uploaded().size(), 1u);
  EXPECT_TRUE(telemetry_->running());

  // Dropping the owner aborts the task; the copies then find it closed.
  telemetry_.reset();
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    closed = !runtime_.block_on(copy.send_waiting(Flush{}));
    if (!closed) std::this_thread::yield();
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace manager::clients::telemetry
