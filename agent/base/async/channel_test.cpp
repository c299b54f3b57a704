/*
 * Checks the three channel kinds for order, waiting, closing, handing refused values back and
 * freeing what nobody reads. Where an operation has to wait, a helper coroutine is spawned with
 * its channel end, settle() lets it reach that wait, the test body then changes the channel, and
 * joining the task shows how the wait ended. A channel end is dropped at a chosen moment by moving
 * it into a scoped local. Real threads come in where blocking sends or parallel senders are
 * tested.
 */
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/broadcast.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/test_support.hpp"

namespace base::async {
namespace {

using testing::settle;
using testing::Track;

class AsyncChannelTest : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for every test, so no test inherits another's runtime.
  Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
};

// ---- mpsc ----

TEST_F(AsyncChannelTest, MpscKeepsOrderAndSendWaitsForRoom) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    CO_ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, mpsc::TrySendError<int>::Kind::Full);
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(full.error().message(), "channel full");

    auto sender = [](mpsc::Sender<int> out) -> Awaitable<bool> { co_return (co_await out.send(3)).has_value(); };
    Task<bool> task = spawn(co_await current_executor(), "sender", sender(tx));
    // Without this pause the check below would prove little: an unfinished task might simply not
    // have started yet.
    co_await settle();
    EXPECT_FALSE(task.is_finished());  // no room yet

    // Taking 1 frees a slot, and the parked 3 moves in behind 2, so the order stays 1, 2, 3.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await task.join(), true);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    // Drained while `tx` is still alive, so the answer is Empty and not Closed.
    auto empty = rx.try_recv();
    CO_ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, mpsc::TryRecvError::Kind::Empty);
  }());
}

TEST_F(AsyncChannelTest, MpscReceiverDrainsWhatIsBufferedAfterEverySenderIsGone) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<std::string>(4);
    {
      // The copy counts as a sender of its own; its end must not close the channel while `tx`
      // remains.
      mpsc::Sender<std::string> second = tx;
      EXPECT_TRUE(second.try_send("a"));
    }
    EXPECT_TRUE(tx.try_send("b"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    auto end = co_await rx.recv();
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "channel closed");
    EXPECT_EQ(rx.try_recv().error().kind, mpsc::TryRecvError::Kind::Closed);
  }());
}

TEST_F(AsyncChannelTest, MpscLastSenderGoneWakesWaitingReceiver) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    // The result is negated: true means that the wait ended with an error instead of a value.
    auto receiver = [](mpsc::Receiver<int> in) -> Awaitable<bool> { co_return !(co_await in.recv()).has_value(); };
    Task<bool> task = spawn(co_await current_executor(), "receiver", receiver(std::move(rx)));
    co_await settle();
    // The receiver is parked on an empty channel, so only the loss of the last sender, just below,
    // can end its wait.
    EXPECT_FALSE(task.is_finished());
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await task.join(), true);
  }());
}

TEST_F(AsyncChannelTest, MpscReceiverCloseFailsSendersAndKeepsBufferedValues) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    auto sender = [](mpsc::Sender<int> out) -> Awaitable<int> {
      auto sent = co_await out.send(2);
      // -1 stands for a send that wrongly succeeded; otherwise the refused value itself is
      // returned, so 2 proves both the failure and the hand-back.
      co_return sent ? -1 : sent.error().value;
    };
    Task<int> waiting = spawn(co_await current_executor(), "sender", sender(tx));
    co_await settle();

    // Closing refuses the parked 2 and everything sent later, but leaves the buffered 1 to be read
    // further down.
    rx.close();
    EXPECT_EQ(co_await waiting.join(), 2);  // the value comes back
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error().kind, mpsc::TrySendError<int>::Kind::Closed);
    auto late = co_await tx.send(4);
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "channel closed");

    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_FALSE(co_await rx.recv());
  }());
}

TEST_F(AsyncChannelTest, MpscDroppedReceiverFreesBufferAndFailsWaitingSender) {
  // The count is static and shared between tests, so each test that uses it starts it from zero.
  Track::live = 0;
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<Track>(2);
    EXPECT_TRUE(tx.try_send(Track{}));
    EXPECT_TRUE(tx.try_send(Track{}));
    auto sender = [](mpsc::Sender<Track> out) -> Awaitable<bool> { co_return !(co_await out.send(Track{})); };
    Task<bool> waiting = spawn(co_await current_executor(), "sender", sender(tx));
    co_await settle();
    // The parked send holds a Track besides the two buffered ones, so the drop is measured against
    // a baseline instead of a fixed number.
    const int before = Track::live;
    { auto gone = std::move(rx); }
    EXPECT_EQ(Track::live, before - 2);  // the buffer goes with the receiver
    EXPECT_EQ(co_await waiting.join(), true);
    EXPECT_EQ(Track::live, 0);
  }());
}

// The count a reader compares with what the receiver has taken: a value is
// counted once it is in the channel (buffered or handed to the receiver),
// never while its sender waits for room, never when refused.
TEST_F(AsyncChannelTest, MpscCountsTheValuesItHasTaken) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_EQ(tx.accepted(), 0u);
    // Handed to a waiting receiver.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): joined below while the receiver lives
    auto receive = [](mpsc::Receiver<int>& in) -> Awaitable<int> { co_return (co_await in.recv()).value_or(-1); };
    Task<int> waiting = spawn(co_await current_executor(), "receiver", receive(rx));
    co_await settle();
    CO_ASSERT_TRUE(co_await tx.send(1));
    EXPECT_EQ(co_await waiting.join(), 1);
    EXPECT_EQ(tx.accepted(), 1u);
    // Buffered, then refused while full.
    CO_ASSERT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(tx.accepted(), 2u);
    // A sender waiting for room counts once its value moves in.
    auto sender = [](mpsc::Sender<int> out) -> Awaitable<bool> { co_return (co_await out.send(4)).has_value(); };
    Task<bool> parked = spawn(co_await current_executor(), "sender", sender(tx));
    co_await settle();
    EXPECT_EQ(tx.accepted(), 2u);
    EXPECT_EQ(co_await rx.recv(), 2);
    // Expected before the sender is joined: reading 2 frees the only slot, and 4 counts as soon as
    // it moves in.
    EXPECT_EQ(tx.accepted(), 3u);
    EXPECT_EQ(co_await parked.join(), true);
    // Refused once closed.
    rx.close();
    EXPECT_FALSE(co_await tx.send(5));
    EXPECT_EQ(tx.accepted(), 3u);
  }());
}

TEST_F(AsyncChannelTest, MpscBlockingSendFromForeignThread) {
  constexpr int kCount = 200;
  auto [tx, rx] = mpsc::channel<int>(1);
  // The thread's closure owns the only sender. It goes away when the thread ends, which is what
  // finishes the receive loop below.
  std::thread producer([out = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(out.blocking_send(i));
  });
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited here while the test holds it
  std::vector<int> got = rt.block_on([](mpsc::Receiver<int>& in) -> Awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto value = co_await in.recv()) got.push_back(*value);
    co_return got;
  }(rx));
  // Joined only after the receive loop: with room for one value the producer depends on the
  // reader, and joining first would hang.
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(AsyncChannelTest, MpscBlockingSendIsReleasedWhenReceiverGoes) {
  auto [tx, rx] = mpsc::channel<int>(1);
  // Fills the only slot, so the blocking send cannot succeed. Depending on timing it waits first
  // or finds the receiver already gone; both must give the value back.
  ASSERT_TRUE(tx.try_send(0));
  bool failed = false;
  std::thread producer([&failed, out = std::move(tx)]() mutable {
    auto sent = out.blocking_send(1);
    failed = !sent && sent.error().value == 1;
  });
  { auto gone = std::move(rx); }
  // The join also orders the thread's write to `failed` before the read below, so a plain bool is
  // enough.
  producer.join();
  EXPECT_TRUE(failed);
}

TEST(AsyncChannelStress, MpscManySendersOnManyThreads) {
  // The fixture has one worker; four let the senders run in parallel.
  Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
  constexpr int kSenders = 6;
  constexpr int kEach = 2000;
  rt.block_on([]() -> Awaitable<void> {
    // Room for 3 values against 6 senders makes them compete for slots.
    auto [tx, rx] = mpsc::channel<std::pair<int, int>>(3);
    auto executor = co_await current_executor();
    TaskSet senders(executor);
    for (int s = 0; s < kSenders; ++s) {
      // The sender and `s` are parameters, not captures: the closure is a temporary that is gone
      // after this statement, while parameters live in the coroutine's frame.
      senders.spawn("sender", [](mpsc::Sender<std::pair<int, int>> out, int s) -> Awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await out.send({s, i}));
      }(tx, s));
    }
    { auto gone = std::move(tx); }
    std::map<int, int> next;
    int total = 0;
    // Ends only when every sender copy is gone, which is why `tx` is given up before the loop.
    while (auto value = co_await rx.recv()) {
      // A missing key starts at 0, so each sender must deliver 0, 1, 2 and so on, however the
      // senders interleave.
      EXPECT_EQ(next[value->first]++, value->second);  // each sender's order is kept
      ++total;
    }
    EXPECT_EQ(total, kSenders * kEach);
    // Joining before the loop would hang, as the senders need their values read to finish.
    co_await senders.join_all();
  }());
}

// ---- broadcast ----

TEST_F(AsyncChannelTest, BroadcastSlowReceiverIsToldHowManyItLost) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = broadcast::channel<int>(16);
    // Value 16 goes to slot 16 % 16 = 0 and overwrites value 0. The tail is then 17 and the oldest
    // kept value 1, so a cursor at 0 has lost 1.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(tx.send(i), 1u);
    auto lag = co_await rx.recv();
    CO_ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, broadcast::RecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().skipped, 1u);
    EXPECT_EQ(lag.error().message(), "lagged by 1");
    // Reporting the lag moved the cursor to 1, so all 16 kept values follow without a gap.
    for (int i = 1; i < 17; ++i) EXPECT_EQ(co_await rx.recv(), i);

    { auto gone = std::move(tx); }
    auto end = co_await rx.recv();
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "channel closed");
  }());
}

TEST_F(AsyncChannelTest, BroadcastSubscriberSeesOnlyLaterValuesAndEachGetsACopy) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, first] = broadcast::channel<std::string>(4);
    EXPECT_TRUE(tx.send("before"));
    // Starts at the current tail, 1, and so skips "before", which has sequence number 0.
    auto second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send("after"), 2u);
    EXPECT_EQ(co_await first.recv(), "before");
    EXPECT_EQ(co_await first.recv(), "after");
    EXPECT_EQ(co_await second.recv(), "after");
  }());
}

TEST_F(AsyncChannelTest, BroadcastWakesEveryWaitingReceiver) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = broadcast::channel<int>(2);
    auto receiver = [](broadcast::Receiver<int> in) -> Awaitable<int> { co_return (co_await in.recv()).value(); };
    auto executor = co_await current_executor();
    Task<int> a = spawn(executor, "a", receiver(tx.subscribe()));
    Task<int> b = spawn(executor, "b", receiver(std::move(rx)));
    co_await settle();
    // The send itself reads for both parked receivers: the first gets a copy, the second, as last
    // reader, takes the stored value.
    EXPECT_EQ(tx.send(7), 2u);
    EXPECT_EQ(co_await a.join(), 7);
    EXPECT_EQ(co_await b.join(), 7);
  }());
}

TEST_F(AsyncChannelTest, BroadcastWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast::channel<std::string>(2);
  { auto gone = std::move(rx); }
  auto sent = tx.send("lost");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, "lost");
  EXPECT_EQ(sent.error().message(), "channel has no receivers");
}

TEST_F(AsyncChannelTest, BroadcastFreesValuesOnceEveryReceiverHasThem) {
  Track::live = 0;
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, a] = broadcast::channel<Track>(4);
    auto b = tx.subscribe();
    EXPECT_TRUE(tx.send(Track{}));
    EXPECT_TRUE(tx.send(Track{}));
    EXPECT_EQ(Track::live, 2);
    EXPECT_TRUE(co_await a.recv());
    // The copy that `a` received is already destroyed; the stored value stays because `b` has not
    // read it.
    EXPECT_EQ(Track::live, 2);
    EXPECT_TRUE(co_await b.recv());
    EXPECT_EQ(Track::live, 1);  // the first value is read by both
    { auto gone = std::move(a); }
    EXPECT_EQ(Track::live, 1);  // b still has to read the second
    { auto gone = std::move(b); }
    // `b` never read the second value: its destructor lowers the unread count from 1 to 0, which
    // frees it.
    EXPECT_EQ(Track::live, 0);
  }());
}

// ---- oneshot ----

TEST_F(AsyncChannelTest, OneshotDeliversTheAnswerToAWaitingReceiver) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto answer = [](oneshot::Sender<std::string> out) -> Awaitable<void> {
      EXPECT_TRUE(std::move(out).send("settings"));
      co_return;
    };
    auto executor = co_await current_executor();
    Task<void> task = spawn(executor, "answer", answer(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), "settings");
    EXPECT_TRUE(co_await task.join());
  }());
}

TEST_F(AsyncChannelTest, OneshotSenderDroppedUnsentClosesWithoutAnswer) {
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    // The unnamed parameter owns the sender, so it is destroyed with the coroutine, unsent.
    auto drop = [](oneshot::Sender<int>) -> Awaitable<void> { co_return; };
    spawn(co_await current_executor(), "drop", drop(std::move(tx)));
    auto answer = co_await rx.recv();
    CO_ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "closed without answer");
    // Asking again after the close fails again instead of waiting.
    EXPECT_FALSE(co_await rx.recv());
  }());
}

TEST_F(AsyncChannelTest, OneshotSendToAGoneReceiverHandsTheValueBack) {
  Track::live = 0;
  {
    auto [tx, rx] = oneshot::channel<Track>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = std::move(tx).send(Track{});
    EXPECT_FALSE(sent);
    // The one live value is the refused one, held in the error inside `sent`.
    EXPECT_EQ(Track::live, 1);
  }
  {
    auto [tx, rx] = oneshot::channel<Track>();
    EXPECT_TRUE(std::move(tx).send(Track{}));
    EXPECT_EQ(Track::live, 1);
  }  // an answer nobody read is freed with the receiver
  EXPECT_EQ(Track::live, 0);
}

}  // namespace
}  // namespace base::async
