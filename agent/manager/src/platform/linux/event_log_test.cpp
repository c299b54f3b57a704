/*
 * Tests the event log in memory and on disk, its last-day export and the socket feed that writes
 * into it. Events go in through `write` or as JSON lines on a Unix socket and come out through
 * subscriptions that deliver on other threads, so most tests collect them by polling with `take`.
 * The logs run on a `ManualClock` that starts at `kDay`, so events age only when a test calls
 * `advance`.
 */
#include "manager/src/platform/linux/event_log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/linux/event_feed.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace manager::platform {
namespace {

using namespace std::chrono_literals;

// Holds little more than the event id, which is what `take` reads back. `SystemTime` is the same
// in each event, so it cannot be what ages them; the log's own clock is.
std::string event(std::uint32_t id) {
  return R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><EventID>)" +
         std::to_string(id) + R"(</EventID><TimeCreated SystemTime="2026-12-14T13:00:00Z"/></System></Event>)";
}

bool wait_for(const std::function<bool()>& done) { return base::async::testing::eventually(done); }

// The event ids that arrive on `subscription`, waiting until `count` did.
std::vector<std::uint32_t> take(WinEventSubscription& subscription, std::size_t count) {
  // Gathered across polls, since one poll drains what has arrived so far and the rest may follow
  // later.
  std::vector<std::uint32_t> ids;
  wait_for([&] {
    while (auto record = subscription.try_next()) ids.push_back(record->system.event_id);
    return ids.size() >= count;
  });
  // If the wait gave up, this is a shorter list, so a missing event shows as a mismatch in the
  // caller.
  return ids;
}

// The calendar day the tests' clocks start on.
constexpr std::chrono::system_clock::time_point kDay = std::chrono::sys_days{std::chrono::December / 14 / 2026};

TEST(LinuxEventLog, EachQuerySeesItsChannelAndEvents) {
  base::async::ManualClock clock({}, kDay);
  LinuxEventLog log({.clock = clock});
  auto logons = subscribe_logon_events(log);
  auto application = subscribe_application_last_day(log);
  ASSERT_TRUE(logons && application);
  ASSERT_TRUE(log.write("Security", event(4624)));
  // In the right channel but not among the ids the query names, so `take` below must not show it.
  ASSERT_TRUE(log.write("Security", event(4625)));
  ASSERT_TRUE(log.write("Application", event(1000)));
  // `write` accepts a text that does not parse; the subscription must get past it to reach 4647.
  ASSERT_TRUE(log.write("Security", "<not xml"));
  ASSERT_TRUE(log.write("Security", event(4647)));
  EXPECT_EQ(take(*logons, 2), (std::vector<std::uint32_t>{4624, 4647}));
  EXPECT_EQ(take(*application, 1), std::vector<std::uint32_t>{1000});

  EXPECT_FALSE(log.write("", event(4624)));
  // One byte past the limit, the smallest size that must be refused.
  EXPECT_FALSE(log.write("Security", std::string(LinuxEventLog::kMaxEventSize + 1, 'x')));
  // The call must fail on its query, so the context just fills the parameter and its receiver may
  // already be gone.
  WinEventCallbackContext context{base::async::mpsc::channel<WinEventRecord>(1).first};
  EXPECT_EQ(log.subscribe("<QueryList/>", false, &context).error(), kEvtInvalidQuery);
}

TEST(LinuxEventLog, KeepsTheLastDayAcrossRestarts) {
  testing::TempDir dir;
  base::async::ManualClock clock({}, kDay);
  // Both logs below use this store and clock, so the second finds the first one's events at their
  // true age.
  const LinuxEventLog::Options options{.store = dir.path() / kEventStoreFile, .clock = clock};
  {
    // The scope destroys this log before the second one opens the same store, which stands for a
    // restart.
    LinuxEventLog log(options);
    ASSERT_TRUE(log.write("Security", event(4624)));
    clock.advance(23h);
    ASSERT_TRUE(log.write("Security", event(4647)));
    ASSERT_TRUE(log.write("Application", event(1000)));
  }
  struct stat st {};
  ASSERT_EQ(::stat(options.store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clock.advance(2h);  // the first event is now 25 hours old
  LinuxEventLog log(options);
  auto security = subscribe_security_logons_last_day(log);
  ASSERT_TRUE(security);
  // 4647 was written at hour 23 and is 2 hours old now, inside the window.
  EXPECT_EQ(take(*security, 1), std::vector<std::uint32_t>{4647});
  auto application = subscribe_application_last_day(log);
  EXPECT_EQ(take(*application, 1), std::vector<std::uint32_t>{1000});
  // The live subscription sees only what comes after it.
  auto live = subscribe_logon_events(log);
  ASSERT_TRUE(log.write("Security", event(4624)));
  EXPECT_EQ(take(*live, 1), std::vector<std::uint32_t>{4624});
  // A last-day subscription goes on after the stored events, so it gets the new 4624 too.
  EXPECT_EQ(take(*security, 1), std::vector<std::uint32_t>{4624});
}

TEST(LinuxEventLog, FullQueueLosesNothingAndDroppingReleasesTheBlockedThread) {
  base::log::LogCapture capture;
  base::async::ManualClock clock({}, kDay);
  LinuxEventLog log({.clock = clock});
  {
    auto subscription = subscribe_logon_events(log);
    // Twenty events are more than the queue of 16 holds, so delivery depends on `take` making
    // room. The alternating ids make a loss or a swap visible.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(log.write("Security", event(i % 2 == 0 ? 4624 : 4647)));
    const auto ids = take(*subscription, 20);
    ASSERT_EQ(ids.size(), 20u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i % 2 == 0 ? 4624u : 4647u) << i;
  }
  {
    auto subscription = subscribe_logon_events(log);
    // Nothing reads this time: 16 events fill the queue and the 17th finds no place.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(log.write("Security", event(4624)));
    // Give the delivering thread time to fill the queue and block on the
    // 17th; dropping must release it either way.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(capture.contains("WARN manager::platform::windows::win_event: err sending winevent: channel closed"));
}

TEST(LinuxEventLog, ExportsTheLastDaysXml) {
  base::async::ManualClock clock({}, kDay);
  auto log = std::make_shared<LinuxEventLog>(LinuxEventLog::Options{.clock = clock});
  ASSERT_TRUE(log->write("Security", event(4624)));
  ASSERT_TRUE(log->write("Application", event(1000)));
  auto source = make_event_export_source(log);
  // Both events were written before these subscriptions exist, so they arrive only because the
  // streams start at the oldest event.
  auto security = source->subscribe_security_logons_last_day();
  auto application = source->subscribe_application_last_day();
  ASSERT_TRUE(security && application);
  // `next_xml` is asynchronous; the runtime drives it to its result from this plain thread.
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  EXPECT_EQ(runtime.block_on((*security)->next_xml()), event(4624));
  EXPECT_EQ(runtime.block_on((*application)->next_xml()), event(1000));
}

// Runs a feed server on a socket in a temporary folder, over a log kept in memory. The order of
// the members matters: `clock_` must exist before `log_` is built on it, and destruction in
// reverse takes the server down before the log, the clock and the folder.
class EventFeedTest : public ::testing::Test {
 protected:
  void start(EventFeedServer::PeerCheck check = EventFeedServer::trusted_peer) {
    auto started = EventFeedServer::start(socket_path(), log_, std::move(check));
    // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(started) << started.error().diagnostic();
    server_ = std::move(*started);
  }
  std::filesystem::path socket_path() const { return dir_.path() / kEventFeedSocket; }

  int connect_client() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Sends the lines together, then reads until `answers` newlines came, since one read may bring
  // part of an answer or several. End of stream or an error ends the loop early, so a refused
  // client gets an empty string.
  static std::string exchange(int fd, const std::string& lines, std::size_t answers) {
    // The server may have closed the connection already: no SIGPIPE.
    (void)::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < answers) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  testing::TempDir dir_;
  base::async::ManualClock clock_{{}, kDay};
  std::shared_ptr<LinuxEventLog> log_ = std::make_shared<LinuxEventLog>(LinuxEventLog::Options{.clock = clock_});
  std::unique_ptr<EventFeedServer> server_;
};

TEST_F(EventFeedTest, WritesOneEventPerLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Subscribed before the event is sent, since a live subscription sees just what comes after it.
  auto subscription = subscribe_logon_events(*log_);
  const int fd = connect_client();
  std::string escaped = event(4624);
  // Escapes the quotes for a JSON string. The step of 2 passes the backslash and the quote: in
  // `a"b` the quote moves from 1 to 2 and the search resumes at 3, where a step of 1 would find
  // the same quote again.
  for (std::size_t at = 0; (at = escaped.find('"', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
  // One good line, one without `xml` and one with an empty channel: a bad line gets an error
  // answer and the next is still served.
  const std::string answers = exchange(fd,
                                       R"({"channel":"Security","xml":")" + escaped + "\"}\n" +
                                           "{\"channel\":\"Security\"}\n" + R"({"channel":"","xml":"x"})" + "\n",
                                       3);
  ::close(fd);
  EXPECT_EQ(answers.substr(0, 3), "ok\n");
  EXPECT_NE(answers.find("error: missing field `xml`"), std::string::npos) << answers;
  EXPECT_NE(answers.find("error: event without a channel"), std::string::npos) << answers;
  auto record = take(*subscription, 1);
  EXPECT_EQ(record, std::vector<std::uint32_t>{4624});

  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(EventFeedTest, RefusesAnUntrustedPeer) {
  base::log::LogCapture capture;
  // This check refuses everyone, so even the test's own uid is turned away.
  ASSERT_NO_FATAL_FAILURE(start([](uid_t) { return false; }));
  auto subscription = subscribe_logon_events(*log_);
  const int fd = connect_client();
  std::string escaped = event(4624);
  for (std::size_t at = 0; (at = escaped.find('"', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
  const std::string answers = exchange(fd, R"({"channel":"Security","xml":")" + escaped + "\"}\n", 1);
  ::close(fd);
  EXPECT_EQ(answers, "") << "the connection is closed unanswered";
  EXPECT_TRUE(capture.contains("Event feed refused a writer (uid " + std::to_string(::geteuid()) + ")"));
  EXPECT_FALSE(subscription->try_next());
  EXPECT_TRUE(EventFeedServer::trusted_peer(0));
  EXPECT_TRUE(EventFeedServer::trusted_peer(::geteuid()));
  // Picks a uid that is neither root nor our own: 1000 gives 1001, and root gives 65534.
  EXPECT_FALSE(EventFeedServer::trusted_peer(::geteuid() == 0 ? 65534 : ::geteuid() + 1));
}

}  // namespace
}  // namespace manager::platform
