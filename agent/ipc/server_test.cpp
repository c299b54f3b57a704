/*
 * Runs the accept loop on a fake endpoint, fake accounts and a clock that moves only when told to,
 * and checks what reaches the connection queue, the log and the fake pipes. A test prepares the
 * fakes, calls start(), lets clients connect and takes their connections from the queue. The loop
 * runs as a task beside the test, so results are looked at only after a wait: for a connection,
 * for the runtime to settle or for a sleeper on the clock. A second fixture adds serving loops, to
 * check clients served in parallel.
 */
#include "ipc/server.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/task.hpp"
#include "base/log/capture.hpp"
#include "ipc/pipe_test_support.hpp"
#include "manager/src/platform/fake/fake_accounts.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using manager::platform::PeerCredentials;
using manager::platform::PipeIoError;
using manager::platform::fake::FakeAccounts;
using manager::platform::fake::FakePipeEndpoint;

class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest() = default;
  // `runtime`: with serving loops, each connection is served on one of
  // them, as in the agent.
  explicit PipeServerTest(base::async::RuntimeOptions runtime) : runtime_(runtime) {}

  // Kept out of the constructor so that a test can prepare the fakes first: the loop opens the
  // endpoint as its first step.
  void start() {
    auto [server, connections] = PipeServer::start(runtime_.executor(), endpoint_, accounts_, clock_);
    server_.emplace(std::move(server));
    connections_.emplace(std::move(connections));
  }

  // Blocks without a time limit until a connection comes. None means that the queue is empty and
  // its sender gone; the accept loop owns that sender, so none also shows that the loop has ended.
  std::optional<PipeConnection> next_connection() {
    auto next = runtime_.block_on(connections_->recv());
    if (!next) return std::nullopt;
    return std::move(*next);
  }

  void settle() { testing::settle(runtime_); }

  base::log::LogCapture log_;
  base::async::Runtime runtime_{{.worker_threads = 1}};
  base::async::ManualClock clock_;
  std::shared_ptr<FakePipeEndpoint> endpoint_ = std::make_shared<FakePipeEndpoint>();
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::optional<PipeServer> server_;
  std::optional<ConnectionReceiver> connections_;
};

TEST_F(PipeServerTest, EachClientIsHandedOnWithItsPidAndOwnerSid) {
  start();
  // The second client carries no credentials, so it has neither pid nor SID but is handed on all
  // the same.
  endpoint_->connect(PeerCredentials{.pid = 4242, .uid = 1000});
  endpoint_->connect(std::nullopt);
  auto first = next_connection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uid(), "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(first->pid(), 4242u);
  auto second = next_connection();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->uid(), std::nullopt);
  EXPECT_EQ(second->pid(), std::nullopt);
  EXPECT_TRUE(log_.contains("DEBUG ipc: Client connected uid: Some(\"S-1-5-21-1-2-3-1000\"), pid Some(4242)"));
  EXPECT_TRUE(log_.contains("DEBUG ipc: Client connected uid: None, pid None"));
}

// One account reconnecting with undecodable frames, a few lines' worth on
// each connection: the lines come out of one budget, not one per
// connection.
TEST_F(PipeServerTest, AnAccountsConnectionsShareOneLogBudget) {
  start();
  std::vector<std::uint8_t> garbage;
  // An empty payload makes a frame of four zero bytes, a header alone, which cannot be decoded.
  // Sixteen of them just reach the reader's own limit of lines per connection (kLoggedBadFrames),
  // so that limit holds nothing back and only the account's budget can.
  for (int i = 0; i < 16; ++i) garbage = testing::concat({garbage, testing::raw_frame({})});
  SharedTrayLogBudget budget;
  constexpr std::uint32_t kConnections = 64;
  for (std::uint32_t pid = 1; pid <= kConnections; ++pid) {
    auto pipe = endpoint_->connect(PeerCredentials{.pid = pid, .uid = 1000});
    auto connection = next_connection();
    ASSERT_TRUE(connection);
    if (!budget) budget = connection->log_budget();
    EXPECT_EQ(connection->log_budget(), budget);
    pipe->send(garbage);
    pipe->close();
    // Waits for this connection to end before the next client comes, so that its lines are in the
    // log when they are counted.
    ASSERT_TRUE(testing::eventually([&] { return !connection->alive(); }));
  }
  const auto lines = log_.without_time();
  const auto logged = static_cast<std::size_t>(
      std::ranges::count(lines, " WARN ipc: Unable to deserialize message: Io(Kind(UnexpectedEof))"));
  // Without this lower bound the two below would also pass with nothing logged.
  EXPECT_GT(logged, 0u);
  // 64 connections with 16 bad frames each could give 1024 lines; fewer than 512 may appear.
  EXPECT_LT(logged, kConnections * 16 / 2);
  // The clock is never advanced in this test, so all lines together have to fit into a single
  // burst.
  EXPECT_LE(logged * kTrayLogLineCost, kTrayLogBurst);

  // Another account's budget is its own.
  endpoint_->connect(PeerCredentials{.pid = 100, .uid = 1001});
  auto other = next_connection();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->log_budget());
  EXPECT_NE(other->log_budget(), budget);
}

TEST_F(PipeServerTest, NoMachineSidMeansNoUid) {
  // Only the SID lookup fails here; the pid comes straight from the credentials and must survive.
  accounts_->set_no_machine_sid(true);
  start();
  endpoint_->connect(PeerCredentials{.pid = 1, .uid = 1000});
  auto connection = next_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->uid(), std::nullopt);
  EXPECT_EQ(connection->pid(), 1u);
}

TEST_F(PipeServerTest, AFailedAcceptIsLoggedAndTheLoopGoesOn) {
  start();
  // Set before the client connects; the other way round the loop could accept the client before it
  // meets the failure.
  endpoint_->fail_accept(PipeIoError::from_errno(EMFILE));
  endpoint_->connect(PeerCredentials{.pid = 7, .uid = 7});
  // Once the loop sleeps, the warning has been written and the advance below is sure to find a
  // sleeper to wake.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(log_.contains(" WARN ipc: Error accepting client Too many open files (os error 24)"));
  // The client is already waiting, but the loop must not accept it before the delay is over.
  EXPECT_EQ(connections_->try_recv().error().kind, base::async::mpsc::TryRecvError::Kind::Empty);
  clock_.advance(kAcceptRetryDelay);
  auto connection = next_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->pid(), 7u);
}

TEST_F(PipeServerTest, APipeOwnedByAnotherProcessEndsTheLoopAlone) {
  // Has to come before start(), as the loop opens the endpoint once and ends if that fails.
  endpoint_->fail_open(PipeIoError{.code = EADDRINUSE, .text = "another process listens on /run/x"});
  start();
  EXPECT_FALSE(next_connection());
  EXPECT_TRUE(server_->is_finished());
  EXPECT_TRUE(log_.contains(
      "ERROR ipc: failed to open new socket: another process listens on /run/x (os error 98)"));
}

TEST_F(PipeServerTest, ClientsWaitWhileFourAreQueued) {
  start();
  std::vector<std::shared_ptr<manager::platform::fake::FakePipe>> pipes;
  for (std::uint32_t pid = 1; pid <= 6; ++pid) pipes.push_back(endpoint_->connect(PeerCredentials{.pid = pid, .uid = 5}));
  settle();
  // Four in the queue, the fifth held by the loop, the sixth not accepted.
  EXPECT_EQ(log_.without_time().size(), 5u);
  // Each connection taken frees a place, which lets the loop hand on the fifth and then accept the
  // sixth, in order of arrival.
  for (std::uint32_t pid = 1; pid <= 6; ++pid) {
    auto connection = next_connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->pid(), pid);
  }
}

TEST_F(PipeServerTest, WithoutAReceiverTheLoopEndsAtTheNextClient) {
  start();
  connections_.reset();
  settle();
  // The loop notices the missing receiver only when a send fails, so it goes on waiting in accept
  // until a client comes.
  EXPECT_FALSE(server_->is_finished());
  auto pipe = endpoint_->connect(PeerCredentials{.pid = 1, .uid = 1});
  settle();
  EXPECT_TRUE(server_->is_finished());
  // The connection nobody took is closed.
  EXPECT_FALSE(pipe->read_half_alive());
  EXPECT_FALSE(pipe->write_half_alive());
}

TEST_F(PipeServerTest, StopEndsTheLoopAndRemovesTheSocket) {
  start();
  settle();
  EXPECT_TRUE(endpoint_->is_open());
  // The manual clock never reaches this deadline, so the loop has to end by the stop signal and
  // not by being aborted.
  runtime_.block_on(server_->stop(clock_.now() + 10s));
  EXPECT_TRUE(server_->is_finished());
  EXPECT_FALSE(endpoint_->is_open());
  EXPECT_EQ(endpoint_->remove_calls(), 1);
  EXPECT_FALSE(next_connection());
}

// The connections the server opened are its own to end: once its stop has
// returned, no tray is read from or written to any more, whether a handler
// still holds its connection or it still waits in the queue.
TEST_F(PipeServerTest, StopEndsTheReaderAndWriterOfEveryConnectionItOpened) {
  start();
  auto taken_pipe = endpoint_->connect(PeerCredentials{.pid = 1, .uid = 1000});
  auto taken = next_connection();
  ASSERT_TRUE(taken);
  // Never taken by the test: after settling, this connection is open but still in the queue.
  auto queued_pipe = endpoint_->connect(PeerCredentials{.pid = 2, .uid = 1000});
  settle();
  ASSERT_TRUE(taken_pipe->read_half_alive());
  ASSERT_TRUE(queued_pipe->read_half_alive());

  runtime_.block_on(server_->stop(clock_.now() + 10s));
  for (const auto& pipe : {taken_pipe, queued_pipe}) {
    EXPECT_FALSE(pipe->read_half_alive());
    EXPECT_FALSE(pipe->write_half_alive());
  }
  EXPECT_FALSE(taken->alive());
  // The writer is gone, so this message must go nowhere. The receive below comes back empty
  // instead of waiting, because the agent's write half is closed.
  pipe_send_unsolicited(*taken, msg::Ping{});
  EXPECT_THAT(runtime_.block_on(taken_pipe->receive(kFrameHeaderSize)), ::testing::IsEmpty())
      << "a frame reached the tray after the stop";
}

class ServedPipeServerTest : public PipeServerTest {
 protected:
  ServedPipeServerTest() : PipeServerTest({.worker_threads = 1, .serving_loops = 3}) {}
};

// Answers each request of `connection` with its pid, as a tray's handler
// would, beside the connection's reader and writer.
base::async::Awaitable<void> answer_with_pid(PipeConnection::Incoming incoming, PipeConnection connection) {
  while (true) {
    // None once the reader has ended and its queue is drained, which ends this handler too.
    auto request = co_await incoming.recv();
    if (!request) co_return;
    pipe_send_reply(connection, msg::AzClientId{std::to_string(connection.pid().value_or(0))}, request->id);
  }
}

// More clients than loops, each with requests in flight at once: every
// request is answered on its own pipe, in order, by the loop serving it.
TEST_F(ServedPipeServerTest, ClientsAreServedSideBySideOnLoopsOfTheirOwn) {
  start();
  // Seven clients on three loops: at least one loop has to serve three or more of them.
  constexpr std::uint32_t kClients = 7;
  std::vector<std::shared_ptr<manager::platform::fake::FakePipe>> pipes;
  std::vector<PipeConnection> connections;
  base::async::TaskSet answering(runtime_.executor());
  for (std::uint32_t pid = 1; pid <= kClients; ++pid) {
    pipes.push_back(endpoint_->connect(PeerCredentials{.pid = pid, .uid = 1000}));
    auto connection = next_connection();
    ASSERT_TRUE(connection);
    EXPECT_NE(connection->executor(), runtime_.executor());
    auto incoming = connection->take_incoming();
    ASSERT_TRUE(incoming);
    // Runs on the loop that serves the connection and gets a copy of it; the original is kept in
    // `connections`.
    answering.spawn_on(connection->executor(), "answer", answer_with_pid(std::move(*incoming), *connection));
    connections.push_back(std::move(*connection));
  }
  // Ten requests for each client, 70 in all, are sent before any reply is read.
  for (const auto& pipe : pipes) {
    for (std::uint32_t id = 2; id <= 20; id += 2) pipe->send(testing::frame_of({msg::FetchAzClientId{}, id}));
  }
  for (std::uint32_t pid = 1; pid <= kClients; ++pid) {
    for (std::uint32_t id = 2; id <= 20; id += 2) {
      // The pid in the reply would reveal an answer on the wrong pipe, and the id one out of
      // order.
      EXPECT_EQ(testing::written_message(runtime_, *pipes[pid - 1]),
                (MessageWrapper{msg::AzClientId{std::to_string(pid)}, id}));
    }
  }
}

}  // namespace
}  // namespace ipc
