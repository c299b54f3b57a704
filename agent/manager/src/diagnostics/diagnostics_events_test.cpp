// The event-log export: its exact bytes, its quiet end on the manual clock,
// the error form and a failing write.
#include "manager/src/diagnostics/diagnostics_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "manager/src/platform/fake/fake_device_sources.hpp"

namespace manager::diagnostics {
namespace {

using namespace std::chrono_literals;
using base::async::ManualClock;

// What the export wrote, and a write that fails from a given one on.
class MemoryOutput final : public ExportOutput {
 public:
  // Writes are counted from 0, and a refused one neither counts nor adds text. So `writes_` stays
  // at `fail_at` and later writes fail as well.
  base::async::Awaitable<base::Result<void, platform::OsError>> write_all(std::string text) override {
    std::lock_guard lock(mutex_);
    if (writes_ == fail_at) co_return std::unexpected(platform::OsError::of(platform::OsError::kDiskFull));
    ++writes_;
    content_ += text;
    co_return base::Result<void, platform::OsError>{};
  }

  // Returns a copy under the lock, because the test thread polls it while the export's worker may
  // be appending.
  std::string content() const {
    std::lock_guard lock(mutex_);
    return content_;
  }

  // `writes_` starts at 0 and only grows, so -1 matches no write and the output accepts all of
  // them.
  int fail_at = -1;

 private:
  mutable std::mutex mutex_;
  int writes_ = 0;
  std::string content_;
};

std::string event(int id) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>" +
         std::to_string(id) + "</EventID></System></Event>";
}

class EventExportTest : public ::testing::Test {
 protected:
  // Starts the export of the application subscription.
  void start() {
    // The coroutine lambda takes the fixture as a parameter instead of capturing it: a parameter
    // is copied into the coroutine's frame, while a capture would die with the temporary closure
    // at the end of this statement.
    task_ = base::async::spawn(runtime_.executor(), "export", [](EventExportTest* self) -> base::async::Awaitable<base::Result<void, platform::OsError>> {
      co_return co_await export_event_log_xml(self->output_, self->source_.subscribe_application_last_day(),
                                              self->clock_);
    }(this));
  }

  // Waits (real time, bounded) until the export wrote `written` and waits
  // on its quiet timer again.
  void await_quiet_timer(const std::string& written) {
    (void)base::async::testing::eventually([&] { return output_.content() == written; });
    // The result of the polling is dropped on purpose; this comparison fails on a timeout and
    // prints both texts.
    ASSERT_EQ(output_.content(), written);
    // The time may be moved only once the export sleeps on its timer. Advanced earlier, the timer
    // would start from the later time and the millisecond counts in the tests would be off.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  base::Result<void, platform::OsError> finish() {
    // Two results are nested here: the outer one tells whether the task could be joined, the inner
    // one is the export's own.
    auto result = runtime_.block_on(task_.join());
    EXPECT_TRUE(result);
    return result ? *result : base::Result<void, platform::OsError>{};
  }

  void send(std::string xml) { ASSERT_TRUE(source_.application.try_send(std::move(xml))); }

  ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  platform::fake::FakeEventExportSource source_;
  MemoryOutput output_;
  base::async::Task<base::Result<void, platform::OsError>> task_;
};

TEST_F(EventExportTest, NoEventsGiveHeaderAndFooterAfterTheQuietTime) {
  start();
  await_quiet_timer(std::string(kEventsHeader));
  clock_.advance(199ms);
  EXPECT_FALSE(task_.is_finished());
  clock_.advance(1ms);
  EXPECT_TRUE(finish());
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<Events></Events>";
  EXPECT_EQ(output_.content(), expected);
  // The header is 55 characters of XML declaration, a line break and the 8 of "<Events>", 64 in
  // all; the footer's 9 make 73.
  EXPECT_EQ(expected.size(), 73u);
  EXPECT_EQ(kEventsHeader.size(), 64u);
  EXPECT_EQ(source_.open_streams(), 0);
}

TEST_F(EventExportTest, EventsAreWrittenBackToBackAndEachRestartsTheQuietTime) {
  send(event(1));
  send(event(2));
  start();
  await_quiet_timer(std::string(kEventsHeader) + event(1) + event(2));
  // A live event within 200 ms of the last one still goes in.
  clock_.advance(150ms);
  send(event(3));
  await_quiet_timer(std::string(kEventsHeader) + event(1) + event(2) + event(3));
  clock_.advance(150ms);
  // 300 ms have passed since event 2 but only 150 since event 3, so the export still runs. The
  // next 50 ms complete the 200.
  EXPECT_FALSE(task_.is_finished());
  clock_.advance(50ms);
  EXPECT_TRUE(finish());
  EXPECT_EQ(output_.content(), std::string(kEventsHeader) + event(1) + event(2) + event(3) + "</Events>");
  // A later event is not in the document.
  EXPECT_FALSE(source_.application.try_send(event(4)));
}

TEST_F(EventExportTest, APauseLongerThanTheQuietTimeEndsTheExport) {
  send(event(1));
  start();
  await_quiet_timer(std::string(kEventsHeader) + event(1));
  clock_.advance(200ms);
  EXPECT_TRUE(finish());
  EXPECT_EQ(output_.content(), std::string(kEventsHeader) + event(1) + "</Events>");
}

TEST_F(EventExportTest, AFailedSubscriptionWritesItsErrorAlone) {
  // Must be set before the start, as the spawned coroutine is what subscribes. The clock is not
  // moved in this test, so finishing also shows that the error form skips the quiet wait.
  source_.application_error = 5;
  start();
  EXPECT_TRUE(finish());
  EXPECT_EQ(output_.content(), "err subscribing 5");
}

TEST_F(EventExportTest, AFailingWriteEndsTheExportAndClosesTheSubscription) {
  // Write 0 is the header, 1 the first event and 2 the second. So 0 leaves the output empty, and 2
  // leaves the header and the first event without a footer.
  for (int fail_at : {0, 2}) {
    platform::fake::FakeEventExportSource source;
    MemoryOutput output;
    output.fail_at = fail_at;
    ASSERT_TRUE(source.application.try_send(event(1)));
    ASSERT_TRUE(source.application.try_send(event(2)));
    auto result = runtime_.block_on(export_event_log_xml(output, source.subscribe_application_last_day(), clock_));
    ASSERT_FALSE(result) << fail_at;
    EXPECT_EQ(result.error().code, platform::OsError::kDiskFull);
    EXPECT_EQ(output.content(), fail_at == 0 ? "" : std::string(kEventsHeader) + event(1));
    EXPECT_EQ(source.open_streams(), 0);
  }
}

TEST_F(EventExportTest, WritesToAFileThroughTheBlockingPool) {
  char pattern[] = "/tmp/mg-events-XXXXXX";
  // `mkdtemp` replaces the X's in place, which is why the pattern is a writable array and the path
  // is made after the call.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir(pattern);
  {
    auto file = platform::OutputFile::create_new(dir / "application.xml");
    ASSERT_TRUE(file);
    FileExportOutput output(*file);
    source_.application_error = 1722;
    EXPECT_TRUE(runtime_.block_on(export_event_log_xml(output, source_.subscribe_application_last_day(), clock_)));
    // Closed before the file is read back below, and checked because a close can report an error
    // too.
    ASSERT_TRUE(file->close());
  }
  std::ifstream in(dir / "application.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "err subscribing 1722");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace manager::diagnostics
