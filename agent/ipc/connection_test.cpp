#include "ipc/connection.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "ipc/pipe_test_support.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"

namespace ipc {
namespace {

using manager::platform::PipeIoError;
using manager::platform::fake::FakePipe;
using testing::frame_of;

class ConnectionTest : public ::testing::Test {
 protected:
  PipeConnection open(FakePipe& pipe, std::optional<std::string> uid = "S-1-5-21-1-2-3-1000",
                      std::optional<std::uint32_t> pid = 42) {
    return open_pipe_connection(tasks_, runtime_.executor(), pipe.take_agent_side(), std::move(uid), pid);
  }

  MessageWrapper written(FakePipe& pipe) {
    auto wrapper = testing::written_message(runtime_, pipe);
    EXPECT_TRUE(wrapper);
    return wrapper ? std::move(*wrapper) : MessageWrapper{};
  }

  void settle() { testing::settle(runtime_); }

  base::log::LogCapture log_;
  base::async::Runtime runtime_{{.worker_threads = 1}};
  base::async::TaskSet tasks_{runtime_.executor()};
};

TEST_F(ConnectionTest, RepliesKeepTheRequestIdAndEverythingElseGetsAFreshOddOne) {
  FakePipe pipe;
  PipeConnection connection = open(pipe);
  EXPECT_EQ(connection.uid(), "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(connection.pid(), 42u);

  pipe_send_reply(connection, msg::AzClientId{"x"}, 4);
  pipe_send_reply(connection, msg::AzClientId{"y"}, 6);
  EXPECT_EQ(written(pipe), (MessageWrapper{msg::AzClientId{"x"}, 4}));
  EXPECT_EQ(written(pipe), (MessageWrapper{msg::AzClientId{"y"}, 6}));

  for (int i = 0; i < 8; ++i) {
    pipe_send_unsolicited(connection, msg::ShowWindow{});
    const MessageWrapper sent = written(pipe);
    EXPECT_EQ(sent.msg, Message(msg::ShowWindow{}));
    EXPECT_EQ(sent.id % 2, 1u);
  }
  Connection record;
  record.state = ConnectionState::Connected;
  send_to_client(connection, record);
  const MessageWrapper sent = written(pipe);
  EXPECT_EQ(sent.msg, Message(msg::Connection{record}));
  EXPECT_EQ(sent.id % 2, 1u);
}

// A tray that reads slowly while other trays of its tenancy make the agent
// show the window again and again: every reply to its own requests comes,
// in order, and the burst of ShowWindow comes as one.
TEST_F(ConnectionTest, RepliesSurviveAFloodOfUnaskedMessages) {
  FakePipe pipe;
  PipeConnection connection = open(pipe);
  pipe.hold_writes();
  pipe_send_reply(connection, msg::AzClientId{"first"}, 2);
  settle();
  std::vector<std::uint32_t> sent = {2};
  for (std::uint32_t id = 4; id < 4 + 2 * 40; id += 2) {
    for (int i = 0; i < 8; ++i) pipe_send_unsolicited(connection, msg::ShowWindow{});
    pipe_send_reply(connection, msg::AzClientId{"x"}, id);
    sent.push_back(id);
  }
  pipe.release_writes();
  std::vector<std::uint32_t> replies;
  int windows = 0;
  while (replies.empty() || replies.back() != sent.back()) {
    auto wrapper = testing::written_message(runtime_, pipe);
    ASSERT_TRUE(wrapper) << replies.size() << " replies came";
    if (std::holds_alternative<msg::ShowWindow>(wrapper->msg)) {
      ++windows;
    } else {
      replies.push_back(wrapper->id);
    }
  }
  EXPECT_EQ(replies, sent) << replies.size() << " of " << sent.size() << " replies came";
  EXPECT_EQ(windows, 1);
}

// A tray whose requests wait (its handler is busy with one) is not read
// further: what it sends meanwhile stays in its own pipe rather than in the
// agent's memory, and comes in full, in order, once it is taken.
TEST_F(ConnectionTest, ATrayWhoseRequestsWaitIsNotReadFurther) {
  FakePipe pipe;
  PipeConnection connection = open(pipe);
  const std::string text(64 * 1024, 'x');
  constexpr std::uint32_t kFrames = 40;
  for (std::uint32_t id = 1; id <= kFrames; ++id) pipe.send(frame_of({msg::DebugLog{text}, id}));
  settle();
  const auto lines = log_.lines();
  const auto reads = std::ranges::count_if(lines, [](const std::string& line) { return line.find("TRACE ipc: read(") != std::string::npos; });
  EXPECT_LE(reads, 4) << reads << " of " << kFrames << " frames read while none was taken";
  auto incoming = connection.take_incoming();
  ASSERT_TRUE(incoming);
  for (std::uint32_t id = 1; id <= kFrames; ++id) {
    auto next = runtime_.block_on(incoming->recv());
    ASSERT_TRUE(next) << "frame " << id;
    EXPECT_EQ(next->id, id);
  }
}

TEST_F(ConnectionTest, FramesThatArriveBeforeAHandlerWaitForIt) {
  FakePipe pipe;
  PipeConnection connection = open(pipe);
  for (std::uint32_t id = 1; id <= 3; ++id) pipe.send(frame_of({msg::RequestState{}, id}));
  settle();

  PipeConnection copy = connection;
  EXPECT_FALSE(copy.take_incoming());
  auto incoming = connection.take_incoming();
  ASSERT_TRUE(incoming);
  EXPECT_FALSE(connection.take_incoming());
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto next = runtime_.block_on(incoming->recv());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, id);
  }
}

// The tray's handler learns that the tray hung up as soon as the reader
// has ended, with requests still unread: those are no one's any more.
TEST_F(ConnectionTest, TheHangUpIsToldOnceTheReaderEnds) {
  for (const bool closed_here : {false, true}) {
    FakePipe pipe;
    PipeConnection connection = open(pipe);
    PipeConnection copy = connection;
    EXPECT_FALSE(copy.take_hang_up());
    auto hang_up = connection.take_hang_up();
    ASSERT_TRUE(hang_up);
    EXPECT_FALSE(connection.take_hang_up());
    for (std::uint32_t id = 1; id <= 3; ++id) pipe.send(frame_of({msg::RequestState{}, id}));
    if (closed_here) {
      connection.close();
    } else {
      pipe.close();
      // The end of the stream comes after the requests, which the reader
      // hands on one at a time.
      auto incoming = connection.take_incoming();
      ASSERT_TRUE(incoming);
      for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(runtime_.block_on(incoming->recv()));
    }
    EXPECT_FALSE(runtime_.block_on(hang_up->recv()));
    EXPECT_FALSE(pipe_connection_alive(connection));
  }
}

TEST_F(ConnectionTest, AliveWhileNeitherTaskHasEnded) {
  {
    FakePipe pipe;
    PipeConnection connection = open(pipe);
    settle();
    EXPECT_TRUE(pipe_connection_alive(connection));
    pipe.close();  // the tray goes: the reader ends, the writer stays
    settle();
    EXPECT_FALSE(pipe_connection_alive(connection));
    EXPECT_FALSE(pipe.read_half_alive());
    EXPECT_TRUE(pipe.write_half_alive());
  }
  {
    FakePipe pipe;
    PipeConnection connection = open(pipe);
    pipe.fail_writes(PipeIoError::from_errno(EPIPE));
    pipe_send_unsolicited(connection, msg::Ping{});
    settle();
    EXPECT_FALSE(pipe_connection_alive(connection));
    EXPECT_TRUE(pipe.read_half_alive());

    log_.clear();
    pipe_send_unsolicited(connection, msg::Ping{});
    EXPECT_TRUE(log_.contains("TRACE ipc: Error sending message channel closed"));
  }
}

// Whoever sees the tray's half of the pipe closed (the accept loop pruning
// ended handlers) must not find the connection alive any more, however soon
// it looks: the check spins rather than sleeps, to look within the moment
// between the reader letting go of the pipe and its task being finished.
TEST_F(ConnectionTest, EndedAsSoonAsTheReaderLetGoOfThePipe) {
  for (int round = 0; round < 200; ++round) {
    FakePipe pipe;
    PipeConnection connection = open(pipe);
    settle();
    pipe.close();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipe.read_half_alive() && std::chrono::steady_clock::now() < limit) {
    }
    ASSERT_FALSE(pipe.read_half_alive());
    ASSERT_FALSE(pipe_connection_alive(connection)) << "round " << round;
  }
}

TEST_F(ConnectionTest, TheLastCopyGoneClosesThePipe) {
  FakePipe pipe;
  std::optional<PipeConnection> connection = open(pipe);
  std::optional<PipeConnection> copy = connection;
  settle();
  connection.reset();
  settle();
  EXPECT_TRUE(pipe.read_half_alive());
  EXPECT_TRUE(pipe.write_half_alive());
  copy.reset();
  settle();
  EXPECT_FALSE(pipe.read_half_alive());
  EXPECT_FALSE(pipe.write_half_alive());
}

}  // namespace
}  // namespace ipc
