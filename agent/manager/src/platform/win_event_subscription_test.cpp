/*
 * Runs subscriptions against a fake event log whose deliveries the tests trigger themselves.
 * Covered are the fixed queries, the warnings for failed events, the order of records, the wait
 * for room in a full queue and the end of a subscription. Where blocking matters, a second thread
 * plays the log, and Progress tells the test thread how far it has come.
 */
#include "manager/src/platform/win_event_subscription.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/codec/utf.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_win_event_log.hpp"

namespace manager::platform {
namespace {

using testing::FakeWinEventLog;

// The smallest event the reader accepts; the id serves as a mark by which tests recognise each
// event and check the order.
std::string event_xml(std::uint32_t id) {
  return R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><EventID>)" +
         std::to_string(id) + R"(</EventID><TimeCreated SystemTime="2026-12-14T10:00:00Z"/></System></Event>)";
}

// What stands before the message in a captured line once the time is removed.
constexpr std::string_view kWarn = " WARN manager::platform::windows::win_event: ";

TEST(WinEventSubscription, FixedQueriesAndStartPositions) {
  // The checks further down compare the queries with the same constants, so these lengths are what
  // notices a changed character count in the text itself.
  EXPECT_EQ(kLogonEventsQuery.size(), 133u);
  EXPECT_EQ(kApplicationLastDayQuery.size(), 166u);
  EXPECT_EQ(kSecurityLogonsLastDayQuery.size(), 187u);

  FakeWinEventLog log;
  ASSERT_TRUE(subscribe_logon_events(log));
  ASSERT_TRUE(subscribe_application_last_day(log));
  ASSERT_TRUE(subscribe_security_logons_last_day(log));
  auto subscribed = log.subscriptions();
  ASSERT_EQ(subscribed.size(), 3u);
  // The fake still lists subscriptions that have ended, in the order they were made.
  EXPECT_EQ(subscribed[0].query, kLogonEventsQuery);
  EXPECT_FALSE(subscribed[0].start_at_oldest);
  EXPECT_EQ(subscribed[1].query, kApplicationLastDayQuery);
  EXPECT_TRUE(subscribed[1].start_at_oldest);
  EXPECT_EQ(subscribed[2].query, kSecurityLogonsLastDayQuery);
  EXPECT_TRUE(subscribed[2].start_at_oldest);
  // Each subscription above was dropped at once, which ended it.
  EXPECT_EQ(log.open_count(), 0u);
}

TEST(WinEventSubscription, SubscribeErrorCarriesTheCode) {
  FakeWinEventLog log;
  // Makes the next subscribe call fail with code 5, which must reappear in the message.
  log.fail_next_subscribe(5);
  auto subscription = subscribe_logon_events(log);
  ASSERT_FALSE(subscription);
  EXPECT_EQ(subscription.error().message(), "err subscribing 5");
  EXPECT_EQ(log.open_count(), 0u);
}

TEST(WinEventSubscription, FailuresInsideTheCallbackSkipOnlyThatEvent) {
  base::log::LogCapture capture;
  FakeWinEventLog log;
  auto subscription = subscribe_logon_events(log);
  ASSERT_TRUE(subscription);

  struct Case {
    // A plain number rather than SubscribeAction, so that a row can pass 7, which has no
    // enumerator.
    std::uint32_t action;
    RenderEvent render;
    std::string warn;  // empty: the event is queued
  };
  auto text = [](std::u16string xml) {
    // Copies the text into the closure, since the argument is gone by the time the callback
    // renders.
    return [xml]() -> base::Result<std::u16string, std::uint32_t> { return xml; };
  };
  // Only the last row is queued, and it has to stay last: the rows before it check that the queue
  // is empty. Its name holds the unpaired surrogate D800. In the mismatched row, <Event><System>
  // takes 15 characters and </ two more, which gives offset 17.
  const Case cases[] = {
      {0, text(u""), "The callback was notified that event records are missing"},
      {7, text(u""), "callback unknown action: 7"},
      {1, []() -> base::Result<std::u16string, std::uint32_t> { return std::unexpected(1234u); },
       "Error rendering winevent: EvtRender error 1234"},
      {1, text(u"<Event><System><TimeCreated SystemTime=\"t\"/></System></Event>"),
       "Error rendering winevent: custom: missing field `EventID`"},
      {1, text(u"<Event><System></Event>"), "Error rendering winevent: Syntax: Start-end tags mismatch at offset 17"},
      {1, text(u"<Event><System><EventID>4624</EventID><TimeCreated SystemTime=\"t\"/></System>"
               u"<EventData><Data Name=\"TargetUserName\">a\xD800z</Data></EventData></Event>"),
       ""},
  };
  for (const auto& c : cases) {
    // Leaves only this row's lines in the capture, so exactly one warning can be expected.
    capture.clear();
    // True means that the subscription was still there to be called, even when the callback then
    // failed to read the event.
    ASSERT_TRUE(log.deliver(c.action, c.render));
    auto lines = capture.without_time();
    if (c.warn.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.warn;
    EXPECT_EQ(lines[0], std::string(kWarn) + c.warn);
    EXPECT_FALSE(subscription->try_next()) << c.warn;
  }
  auto record = subscription->try_next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->system.event_id, 4624u);
  // The bytes EF BF BD are U+FFFD in UTF-8, put in place of the surrogate; the neighbouring
  // letters survive.
  EXPECT_EQ(find_target_user_name(*record)->value, "a\xEF\xBF\xBDz");
  EXPECT_NE(record->xml.find("a\xEF\xBF\xBDz"), std::string::npos);
  EXPECT_EQ(fmt_win_event_record(*record), record->xml);

  // The subscription goes on delivering after the failures.
  ASSERT_TRUE(log.deliver_xml(event_xml(4647)));
  auto next = subscription->try_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->xml, event_xml(4647));
}

// Counts the deliveries a thread has finished, so that the test can wait for
// a state without timers.
struct Progress {
  // Guards both counters.
  std::mutex mutex;
  std::condition_variable changed;
  // Raised while an event is being rendered, so before it is sent; returned follows once the
  // callback is over. A difference of one means that a delivery is inside the callback.
  int rendered = 0;
  int returned = 0;

  template <class Pred>
  void wait(Pred pred) {
    // The condition is tested under the lock, so a bump between test and sleep cannot be missed.
    // pred runs with the mutex held and must not lock it again.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pred(*this); });
  }
  void bump(int Progress::* field) {
    {
      std::lock_guard lock(mutex);
      ++(this->*field);
    }
    // Notifies after unlocking, so that a woken thread does not run straight into the held mutex.
    changed.notify_all();
  }
};

// Delivers events 1..count from a thread of its own, as the log does.
std::thread deliver_from_thread(FakeWinEventLog& log, Progress& progress, int count) {
  // Refers to log and progress without owning them, so the caller must join the thread before
  // either is destroyed.
  return std::thread([&log, &progress, count] {
    for (int i = 1; i <= count; ++i) {
      auto xml = base::codec::utf8_to_utf16(event_xml(static_cast<std::uint32_t>(i)));
      log.deliver(1, [&]() -> base::Result<std::u16string, std::uint32_t> {
        progress.bump(&Progress::rendered);
        return *xml;
      });
      progress.bump(&Progress::returned);
    }
  });
}

TEST(WinEventSubscription, SeventeenthDeliveryWaitsForRoomAndNothingIsLost) {
  FakeWinEventLog log;
  auto subscription = subscribe_logon_events(log);
  ASSERT_TRUE(subscription);
  Progress progress;
  // One more than kWinEventQueueCapacity, so the last delivery finds the queue full.
  auto deliverer = deliver_from_thread(log, progress, 17);

  progress.wait([](const Progress& p) { return p.rendered == 17; });
  {
    // The deliveries run one after another on one thread, so the seventeenth cannot render before
    // the sixteenth is counted as returned; the number is exact, not a matter of timing.
    std::lock_guard lock(progress.mutex);
    // Sixteen are queued; the seventeenth is inside the callback.
    EXPECT_EQ(progress.returned, 16);
  }
  for (std::uint32_t id = 1; id <= 17; ++id) {
    // Taking the first record makes room for the seventeenth. Waiting here ensures it is queued
    // before the loop asks for it, because try_next does not wait.
    if (id == 2) progress.wait([](const Progress& p) { return p.returned == 17; });
    auto record = subscription->try_next();
    ASSERT_TRUE(record) << id;
    EXPECT_EQ(record->system.event_id, id);
  }
  deliverer.join();
  EXPECT_FALSE(subscription->try_next());
}

TEST(WinEventSubscription, DroppingReleasesACallbackWaitingForRoom) {
  base::log::LogCapture capture;
  FakeWinEventLog log;
  // Optional, so that the test can destroy the subscription at a chosen moment.
  std::optional<WinEventSubscription> subscription;
  {
    // The inner scope ends the moved-from object before any delivery. Deliveries after the move
    // also rely on the context keeping its address.
    auto made = subscribe_logon_events(log);
    ASSERT_TRUE(made);
    subscription.emplace(std::move(*made));
  }
  Progress progress;
  auto deliverer = deliver_from_thread(log, progress, 17);
  progress.wait([](const Progress& p) { return p.rendered == 17; });

  subscription.reset();  // must neither hang nor leave the callback blocked
  deliverer.join();
  EXPECT_EQ(log.open_count(), 0u);
  // The released seventeenth send reports the closed queue as a warning.
  EXPECT_TRUE(capture.contains(std::string(kWarn) + "err sending winevent: channel closed"));
  // Once the subscription has ended, the log has nobody to deliver to.
  EXPECT_FALSE(log.deliver_xml(event_xml(1)));
}

TEST(WinEventSubscription, ConsumerWaitsUntilAnEventArrives) {
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  base::async::ManualClock clock;
  FakeWinEventLog log;
  auto subscription = subscribe_logon_events(log);
  ASSERT_TRUE(subscription);

  // With nobody logging on the consumer keeps waiting: only its own timeout
  // ends the wait, and the wait takes nothing from the queue.
  std::thread advancer([&] {
    // Time may move only once the timeout is asleep; advanced earlier, the 60 seconds would be
    // over before the wait began and block_on would not return.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(60));
  });
  auto waited = runtime.block_on(base::async::timeout(clock, std::chrono::seconds(60), subscription->next()));
  advancer.join();
  // No value means that the timeout won. The subscription is used again below, so an abandoned
  // next() must not harm later ones.
  EXPECT_FALSE(waited);

  std::thread deliverer([&] {
    log.deliver_xml(event_xml(4624));
    log.deliver_xml(event_xml(4647));
  });
  // The lambda is called within the block_on expression, which keeps its captures alive until the
  // coroutine has finished.
  auto ids = runtime.block_on([&]() -> base::async::Awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> got;
    for (int i = 0; i < 2; ++i) {
      auto record = co_await subscription->next();
      if (record) got.push_back(record->system.event_id);
    }
    co_return got;
  }());
  deliverer.join();
  // Both events arrive, in the order they were delivered.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{4624, 4647}));
}

}  // namespace
}  // namespace manager::platform
