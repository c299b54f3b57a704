/*
 * Checks the queue without a pipe: messages are pushed by hand, then taken as the writer would
 * take them and compared as texts. The first two tests cover which messages give way, by kind and
 * by capacity, and where the count of dropped ones shows up. The last one parks a task in
 * wait_for_room and checks that both a pop and a close release it. Replies carry even ids, and the
 * capacity tests count in steps of two.
 */
#include "ipc/outgoing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/test_support.hpp"
#include "base/codec/diagnostic.hpp"

namespace ipc {
namespace {

using Kind = OutgoingQueue::Kind;

class OutgoingQueueTest : public ::testing::Test {
 protected:
  // What the writer takes, as "message id" texts, with the drops it is
  // told of as "dropped N".
  std::vector<std::string> drain(OutgoingQueue& queue) {
    // Closing comes first, so that pop gives none after the last entry and ends the loop; on an
    // open queue it would wait forever.
    queue.close();
    std::vector<std::string> out;
    while (auto next = runtime_.block_on(queue.pop())) {
      if (next->dropped > 0) out.push_back("dropped " + std::to_string(next->dropped));
      out.push_back(base::codec::diagnostic(next->message.msg) + " " + std::to_string(next->message.id));
    }
    return out;
  }

  base::async::Runtime runtime_{{.worker_threads = 1}};
};

// The username tells two States apart in the printed text, which shows whether the older or the
// newer one was kept.
MessageWrapper state(std::uint32_t id, std::string user) {
  ipc::State value;
  value.identity.username = std::move(user);
  return {msg::State{Box<ipc::State>(std::move(value))}, id};
}

std::string state_text(std::uint32_t id, std::string user) {
  return base::codec::diagnostic(state(id, std::move(user)).msg) + " " + std::to_string(id);
}

std::string text(const MessageWrapper& wrapper) {
  return base::codec::diagnostic(wrapper.msg) + " " + std::to_string(wrapper.id);
}

// What gives way while the writer is behind, and what never does.
TEST_F(OutgoingQueueTest, UnaskedMessagesGiveWayAndRepliesNeverDo) {
  const MessageWrapper window{msg::ShowWindow{}, 1};
  const MessageWrapper window_again{msg::ShowWindow{}, 3};
  const MessageWrapper reply{msg::AzClientId{"a"}, 2};
  const MessageWrapper traffic_old{msg::TrafficData{{.rx = 1, .tx = 1}}, 5};
  const MessageWrapper traffic_new{msg::TrafficData{{.rx = 2, .tx = 2}}, 7};
  const struct {
    const char* name;
    std::vector<std::pair<MessageWrapper, Kind>> pushed;
    std::vector<std::string> taken;
  } cases[] = {
      {"a burst of ShowWindow is shown once",
       {{window, Kind::Unsolicited}, {reply, Kind::Reply}, {window_again, Kind::Unsolicited}},
       {text(window), text(reply)}},
      {"a newer State takes the older one's turn after what came between",
       {{state(9, "old"), Kind::Unsolicited}, {reply, Kind::Reply}, {state(11, "new"), Kind::Unsolicited}},
       {text(reply), state_text(11, "new")}},
      {"newer traffic figures replace older ones",
       {{traffic_old, Kind::Unsolicited}, {traffic_new, Kind::Unsolicited}},
       {text(traffic_new)}},
      {"a reply is never folded into another",
       {{reply, Kind::Reply}, {reply, Kind::Reply}},
       {text(reply), text(reply)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingQueue queue;
    // The push must report success even for a message that is joined to a queued one, as the
    // second ShowWindow is.
    for (const auto& [message, kind] : c.pushed) EXPECT_TRUE(queue.push(message, kind));
    EXPECT_EQ(drain(queue), c.taken);
  }
}

// Past its capacity the queue lets the oldest unasked message go, but
// neither a reply nor the State that answers a RequestState.
TEST_F(OutgoingQueueTest, PastItsCapacityTheOldestUnaskedMessageGoes) {
  OutgoingQueue queue;
  ASSERT_TRUE(queue.push(state(1, "shown"), Kind::Unsolicited));
  ASSERT_TRUE(queue.push({msg::AzClientId{"a"}, 2}, Kind::Reply));
  std::vector<std::string> expected = {state_text(1, "shown"), text({msg::AzClientId{"a"}, 2})};
  // The ids run 3, 5, ... 33, which makes 16 Pings on top of the State. The last push finds 16
  // unasked messages queued, the State and 15 Pings, so the oldest Ping, id 3, goes. The State is
  // older but is passed over, and the reply does not count.
  for (std::uint32_t id = 3; id < 3 + 2 * kUnsolicitedCapacity; id += 2) {
    ASSERT_TRUE(queue.push({msg::Ping{}, id}, Kind::Unsolicited));
    if (id > 3) expected.push_back(text({msg::Ping{}, id}));
  }
  // The drop is reported with the first entry taken afterwards, here the State, so its line stands
  // before all the others.
  expected.insert(expected.begin(), "dropped 1");
  EXPECT_EQ(drain(queue), expected);
}

// A tray that does not read what it is answered is asked nothing more until
// its replies leave room; closing ends the wait.
TEST_F(OutgoingQueueTest, RoomForAnotherRequestOnceTheRepliesAreWritten) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "written");
    OutgoingQueue queue;
    // The ids 2, 4, ... 32 make exactly 16 replies, the number at which wait_for_room starts to
    // wait.
    for (std::uint32_t id = 2; id < 2 + 2 * kReplyCapacity; id += 2) {
      ASSERT_TRUE(queue.push({msg::AzClientId{"a"}, id}, Kind::Reply));
    }
    auto waiting = base::async::spawn(runtime_.executor(), "room", queue.wait_for_room());
    // Lets the new task run until it is parked. Without this the next check could pass merely
    // because the task had not started.
    runtime_.block_on(base::async::testing::settle());
    EXPECT_FALSE(waiting.is_finished());
    if (closed) {
      queue.close();
      EXPECT_FALSE(queue.push({msg::AzClientId{"late"}, 100}, Kind::Reply));
    } else {
      // One reply taken leaves 15, which is below the capacity and ends the wait.
      ASSERT_TRUE(runtime_.block_on(queue.pop()));
    }
    EXPECT_TRUE(base::async::testing::eventually([&] { return waiting.is_finished(); }));
    // Closing discards nothing, so all 16 replies are still queued, and the refused late one was
    // not counted.
    EXPECT_EQ(queue.replies_waiting(), kReplyCapacity - (closed ? 0 : 1));
  }
}

}  // namespace
}  // namespace ipc
