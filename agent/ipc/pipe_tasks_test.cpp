/*
 * Runs the reader and the writer task against a fake pipe and checks the bytes, the messages and
 * the log lines they produce. Reader tests send frames first, let the task run to its end and then
 * empty the channel. Writer tests fill an OutgoingQueue, before or after the task starts, and read
 * the frames back from the tray's side. A bad frame or an oversized message costs only itself,
 * whereas a read error, an oversized announcement or a failed write ends the task, and the tests
 * check both outcomes.
 */
#include "ipc/pipe_tasks.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/task.hpp"
#include "base/log/capture.hpp"
#include "ipc/pipe_test_support.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"

namespace ipc {
namespace {

using Kind = OutgoingQueue::Kind;
using manager::platform::PipeIoError;
using manager::platform::fake::FakePipe;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::concat;
using testing::frame_of;
using testing::hex;
using testing::raw_frame;

class PipeTasksTest : public ::testing::Test {
 protected:
  // Runs a reader over what the tray sent (then closed) and gives every
  // message it published.
  std::vector<MessageWrapper> read_all(FakePipe& pipe) {
    // Room for all: the reader would wait for a taker otherwise.
    auto [tx, rx] = base::async::mpsc::channel<MessageWrapper>(1024);
    // The reader owns the only sender, which goes away with it. The loop below therefore gets the
    // buffered messages and then none, instead of waiting for more.
    runtime_.block_on(client_reader_task(std::move(pipe.take_agent_side().read), std::move(tx)));
    std::vector<MessageWrapper> out;
    while (true) {
      auto next = runtime_.block_on(rx.recv());
      if (!next) return out;
      out.push_back(std::move(*next));
    }
  }

  // Declared before the runtime and so destroyed after it: the capture is still there while the
  // runtime shuts down.
  base::log::LogCapture log_;
  base::async::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(PipeTasksTest, ReaderSkipsFramesThatDoNotDecodeAndGoesOn) {
  FakePipe pipe;
  // The first frame has no payload, so decoding runs out of bytes at once. The second has variant
  // index 0x1F, or 31, one above the highest. The third is valid and must still arrive, in a
  // payload of 8 bytes: 4 for the index and 4 for the id.
  pipe.send(concat({raw_frame({}), raw_frame(hex("1F 00 00 00 | 01 00 00 00")), frame_of({msg::RequestState{}, 9})}));
  pipe.close();
  EXPECT_THAT(read_all(pipe), ElementsAre(MessageWrapper{msg::RequestState{}, 9}));
  EXPECT_THAT(log_.without_time(),
              ElementsAre(" WARN ipc: Unable to deserialize message: Io(Kind(UnexpectedEof))",
                          " WARN ipc: Unable to deserialize message: Custom(\"invalid value: integer `31`, expected "
                          "variant index 0 <= i < 31\")",
                          "TRACE ipc: read(8) MessageWrapper { msg: RequestState, id: 9 }",
                          "DEBUG ipc: Client disconnected - early eof"));
}

TEST_F(PipeTasksTest, AFloodOfBadFramesWritesAFewLines) {
  FakePipe pipe;
  std::vector<std::uint8_t> bytes;
  const auto empty = raw_frame({});
  for (int i = 0; i < 10000; ++i) bytes.insert(bytes.end(), empty.begin(), empty.end());
  pipe.send(concat({bytes, frame_of({msg::RequestState{}, 9})}));
  pipe.close();
  EXPECT_THAT(read_all(pipe), ElementsAre(MessageWrapper{msg::RequestState{}, 9}));
  const auto lines = log_.without_time();
  EXPECT_EQ(std::ranges::count(lines, " WARN ipc: Unable to deserialize message: Io(Kind(UnexpectedEof))"), 16);
  EXPECT_THAT(lines, Contains(" WARN ipc: Further undecodable frames of this client are counted, not logged"));
  EXPECT_THAT(lines, Contains(" WARN ipc: 10000 undecodable frames of this client in all"));
  // Besides the 16 warnings there are four lines: the notice that further frames are only counted,
  // the total of 10000, the trace of the valid message and the disconnect.
  EXPECT_EQ(lines.size(), 16u + 4u);
}

TEST_F(PipeTasksTest, ReaderIgnoresBytesAfterTheWrapperAndAcceptsAnyId) {
  FakePipe pipe;
  // The first payload is a RequestState, index 7, with id 4 and three bytes left over, which are
  // ignored. The two Connect frames show that the reader accepts a repeated id as well as the id
  // 0.
  pipe.send(concat({raw_frame(hex("07 00 00 00 | 04 00 00 00 | 01 02 03")), frame_of({msg::Connect{}, 4}),
                    frame_of({msg::Connect{}, 0})}));
  pipe.close();
  EXPECT_THAT(read_all(pipe), ElementsAre(MessageWrapper{msg::RequestState{}, 4}, MessageWrapper{msg::Connect{}, 4},
                                          MessageWrapper{msg::Connect{}, 0}));
}

TEST_F(PipeTasksTest, ReaderLogsRequestsWithTheirSecretsRedacted) {
  FakePipe pipe;
  pipe.send(frame_of({msg::Login{"alice", "hunter2"}, 3}));
  pipe.close();
  ASSERT_EQ(read_all(pipe).size(), 1u);
  // The payload of 36 bytes is the index (4), a length and "alice" (8 + 5), a length and "hunter2"
  // (8 + 7), and the id (4). The size in the log counts the real password, though its text is
  // redacted.
  EXPECT_THAT(log_.without_time(),
              Contains("TRACE ipc: read(36) MessageWrapper { msg: Login { username: \"alice\", password: redacted }, "
                       "id: 3 }"));
  EXPECT_THAT(log_.lines(), Not(Contains(HasSubstr("hunter2"))));
}

TEST_F(PipeTasksTest, ReaderEndsOnAReadError) {
  FakePipe pipe;
  pipe.send(frame_of({msg::Ping{}, 1}));
  // The frame sent before the failure is still delivered; the error ends the reader only after it.
  pipe.fail_read(PipeIoError::from_errno(ECONNRESET));
  EXPECT_EQ(read_all(pipe).size(), 1u);
  EXPECT_TRUE(log_.contains("DEBUG ipc: Client disconnected - Connection reset by peer (os error 104)"));
}

TEST_F(PipeTasksTest, ReaderEndsTheConnectionOnAnOversizedFrame) {
  FakePipe pipe;
  // The four FF bytes announce a payload of 4294967295 bytes. The valid frame behind them must not
  // be read, and as the pipe is never closed here, the reader has to end on its own for read_all
  // to return.
  pipe.send(concat({frame_of({msg::Ping{}, 1}), hex("FF FF FF FF"), frame_of({msg::RequestState{}, 2})}));
  EXPECT_THAT(read_all(pipe), ElementsAre(MessageWrapper{msg::Ping{}, 1}));
  EXPECT_TRUE(pipe.shut_down());
  EXPECT_TRUE(log_.contains(
      " WARN ipc: Closing client connection: frame of 4294967295 bytes announced, more than 1048576"));
  // The warning replaces the usual disconnect line, so this ending is logged once.
  EXPECT_FALSE(log_.contains("Client disconnected"));
}

TEST_F(PipeTasksTest, WriterWritesFramesInOrderAndLogsThem) {
  FakePipe pipe;
  auto outgoing = std::make_shared<OutgoingQueue>();
  auto writer = base::async::spawn(runtime_.executor(), "writer",
                                   client_writer_task(std::move(pipe.take_agent_side().write), outgoing));
  (void)outgoing->push({msg::AzClientId{"client-id"}, 4}, Kind::Reply);
  (void)outgoing->push({msg::Ping{}, 5}, Kind::Unsolicited);
  // The frame length is big-endian, 0x19 or 25, while the numbers in the payload are
  // little-endian. The 25 bytes are the index (4), the text length (8), "client-id" (9) and the
  // message id (4).
  const auto expected = concat({hex("00 00 00 19 | 0E 00 00 00 | 09 00 00 00 00 00 00 00"),
                                {'c', 'l', 'i', 'e', 'n', 't', '-', 'i', 'd'}, hex("04 00 00 00"),
                                frame_of({msg::Ping{}, 5})});
  EXPECT_EQ(runtime_.block_on(pipe.receive(expected.size())), expected);
  EXPECT_TRUE(log_.contains("TRACE ipc: write(25) MessageWrapper { msg: AzClientId(\"client-id\"), id: 4 }"));

  // The last sender gone ends the writer abnormally.
  outgoing->close();
  auto ended = runtime_.block_on(writer.join());
  // The outer value tells that the task ran to its end, the inner one is the writer's own result,
  // which must be an error here.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), "All senders closed");
}

TEST_F(PipeTasksTest, WriterDropsAMessageTheTrayWouldRefuseAndWritesTheNext) {
  FakePipe pipe;
  auto outgoing = std::make_shared<OutgoingQueue>();
  auto writer = base::async::spawn(runtime_.executor(), "writer",
                                   client_writer_task(std::move(pipe.take_agent_side().write), outgoing));
  // The largest payload a frame holds, and one byte more.
  const MessageWrapper fits{msg::AzClientId{std::string(kMaxPayloadSize - 16, 'a')}, 2};
  const MessageWrapper too_long{msg::AzClientId{std::string(kMaxPayloadSize - 15, 'a')}, 4};
  // An AzClientId needs 16 bytes besides its text: 4 for the index, 8 for the length and 4 for the
  // id. A text of kMaxPayloadSize - 16 bytes thus fills the payload to exactly 1048576, and one
  // more byte gives the 1048577 in the warning.
  ASSERT_EQ(message_wrapper_size(fits), kMaxPayloadSize);
  (void)outgoing->push(too_long, Kind::Reply);
  (void)outgoing->push(fits, Kind::Reply);
  (void)outgoing->push({msg::Ping{}, 5}, Kind::Unsolicited);
  const auto expected = concat({frame_of(fits), frame_of({msg::Ping{}, 5})});
  EXPECT_EQ(runtime_.block_on(pipe.receive(expected.size())), expected);
  EXPECT_TRUE(log_.contains(" WARN ipc: Unable to serialize message: payload of 1048577 bytes is more than a frame "
                            "holds (1048576)"));
  EXPECT_TRUE(pipe.write_half_alive());
  // The queue is still open, so the writer would wait for more messages; it is aborted because
  // nothing here closes the queue.
  writer.abort();
}

TEST_F(PipeTasksTest, WriterThatLagsLosesTheOldestAndWritesTheRest) {
  FakePipe pipe;
  auto outgoing = std::make_shared<OutgoingQueue>();
  // All 17 are pushed before the writer exists, so the result does not depend on timing: the 17th
  // finds 16 queued and pushes out id 1. The frames expected below start at id 2.
  for (std::uint32_t id = 1; id <= 17; ++id) (void)outgoing->push({msg::Ping{}, id}, Kind::Unsolicited);
  auto writer = base::async::spawn(runtime_.executor(), "writer",
                                   client_writer_task(std::move(pipe.take_agent_side().write), outgoing));
  std::vector<std::uint8_t> expected;
  for (std::uint32_t id = 2; id <= 17; ++id) expected = concat({expected, frame_of({msg::Ping{}, id})});
  EXPECT_EQ(runtime_.block_on(pipe.receive(expected.size())), expected);
  EXPECT_TRUE(log_.contains(" WARN ipc: Writer dropped 1 message(s)"));
  writer.abort();
}

TEST_F(PipeTasksTest, WriterEndsOnAFailedWrite) {
  const struct {
    // Without an error code the writer reports that the whole buffer could not be written.
    std::optional<PipeIoError> failure;
    const char* line;
  } cases[] = {
      {PipeIoError::from_errno(EPIPE), " INFO ipc: Client disconnected: Broken pipe (os error 32)"},
      {std::nullopt, " INFO ipc: Client disconnected: failed to write whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    FakePipe pipe;
    pipe.fail_writes(c.failure);
    auto outgoing = std::make_shared<OutgoingQueue>();
    (void)outgoing->push({msg::Ping{}, 1}, Kind::Unsolicited);
    auto ended = runtime_.block_on(client_writer_task(std::move(pipe.take_agent_side().write), outgoing));
    // A failed write is an ordinary end and gives a success value, unlike the error returned once
    // the queue is closed and written out.
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log_.contains(c.line));
    // The writer must let go of its half of the pipe when it ends.
    EXPECT_FALSE(pipe.write_half_alive());
  }
}

}  // namespace
}  // namespace ipc
