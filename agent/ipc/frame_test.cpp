/*
 * Checks the exact bytes of a frame and how FrameReader joins, refuses and wipes what arrives on a
 * fake pipe. Most reading tests go through read_all, which sends the chunks, closes the pipe and
 * collects payloads until the reader reports an error, so even a good run ends with "early eof".
 * The tests on allocation and wiping drive a reader themselves, because they look at single calls.
 */
#include "ipc/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/pipe_test_support.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"

namespace ipc {
namespace {

using manager::platform::fake::FakePipe;
using testing::concat;
using testing::frame_of;
using testing::hex;
using testing::raw_frame;
using Bytes = std::vector<std::uint8_t>;

// What a reader makes of the chunks a tray sends: every payload in order,
// then the error that ended it.
struct Outcome {
  std::vector<Bytes> payloads;
  std::string end;
};

Outcome read_all(base::async::Runtime& runtime, const std::vector<Bytes>& chunks) {
  FakePipe pipe;
  for (const auto& chunk : chunks) pipe.send(chunk);
  // Closed before reading starts, so the loop below ends with an error instead of waiting for more
  // bytes.
  pipe.close();
  FrameReader reader(std::move(pipe.take_agent_side().read));
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited here while the test holds it
  return runtime.block_on([](FrameReader& r) -> base::async::Awaitable<Outcome> {
    Outcome out;
    while (true) {
      auto frame = co_await r.next();
      if (!frame) {
        out.end = frame.error().message();
        co_return out;
      }
      // Copied, because the next call to next() wipes the bytes the span points to.
      out.payloads.emplace_back(frame->begin(), frame->end());
    }
  }(reader));
}

class FrameTest : public ::testing::Test {
 protected:
  base::async::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(FrameTest, FrameOfAWrapper) {
  // The frame length is big-endian but the numbers inside the payload are little-endian. Eight
  // bytes are announced: four for the message type and four for the number 4.
  EXPECT_EQ(frame_of({msg::FetchAzClientId{}, 4}), hex("00 00 00 08 | 17 00 00 00 | 04 00 00 00"));
  // 0x12 is 18: four bytes of message type, eight of text length, two of text and four of number.
  EXPECT_EQ(frame_of({msg::AzClientId{"ab"}, 0x01020304}),
            hex("00 00 00 12 | 0E 00 00 00 | 02 00 00 00 00 00 00 00 61 62 | 04 03 02 01"));
}

TEST_F(FrameTest, FramesOverAnySplitOfTheStream) {
  const Bytes a = frame_of({msg::RequestState{}, 7});
  const Bytes b = frame_of({msg::DebugLog{"hello"}, 8});
  // The first four bytes are the header, which the reader does not hand out.
  const Bytes payload_a(a.begin() + 4, a.end());
  const Bytes payload_b(b.begin() + 4, b.end());
  const Bytes both = concat({a, b});
  auto bytes = [](const Bytes& from, std::size_t begin, std::size_t end) {
    return Bytes(from.begin() + static_cast<long>(begin), from.begin() + static_cast<long>(end));
  };

  const struct {
    const char* name;
    std::vector<Bytes> chunks;
  } cases[] = {
      {"one write each", {a, b}},
      {"two frames in one write", {both}},
      {"length in four one-byte writes, payload in two",
       {bytes(a, 0, 1), bytes(a, 1, 2), bytes(a, 2, 3), bytes(a, 3, 4), bytes(a, 4, 7), bytes(a, 7, a.size()), b}},
      {"split across the frame boundary", {bytes(both, 0, a.size() + 2), bytes(both, a.size() + 2, both.size())}},
      {"one byte at a time", [&] {
         std::vector<Bytes> one;
         for (std::uint8_t byte : both) one.push_back({byte});
         return one;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = read_all(runtime_, c.chunks);
    EXPECT_THAT(out.payloads, ::testing::ElementsAre(payload_a, payload_b));
    // The stream ends between two frames here, and that is reported in the same way as an end
    // inside one.
    EXPECT_EQ(out.end, "early eof");
  }
}

TEST_F(FrameTest, TheStreamEndingInsideAFrameDeliversNothingOfIt) {
  const Bytes a = frame_of({msg::RequestState{}, 7});
  // The cuts fall inside the header (1 and 3), right after it (4) and one byte before the end of
  // the frame.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4}, a.size() - 1}) {
    SCOPED_TRACE(cut);
    const Outcome out = read_all(runtime_, {Bytes(a.begin(), a.begin() + static_cast<long>(cut))});
    EXPECT_TRUE(out.payloads.empty());
    EXPECT_EQ(out.end, "early eof");
  }
}

TEST_F(FrameTest, EmptyAndTrailingBytesArePassedOnAsTheyAre) {
  // A length of zero is a valid frame. In the second one the reader passes on the extra ff ee,
  // since it never interprets a payload.
  const Outcome out = read_all(runtime_, {raw_frame({}), raw_frame(hex("07 00 00 00 | 09 00 00 00 | ff ee"))});
  EXPECT_THAT(out.payloads, ::testing::ElementsAre(Bytes{}, hex("07 00 00 00 09 00 00 00 ff ee")));
}

TEST_F(FrameTest, ALengthAboveTheLimitIsRefusedBeforeAnyAllocation) {
  // The largest length the header can hold, and 0x00100001, which is 1048577 and so just one above
  // the limit.
  for (const Bytes& header : {hex("FF FF FF FF"), hex("00 10 00 01")}) {
    FakePipe pipe;
    pipe.send(header);
    FrameReader reader(std::move(pipe.take_agent_side().read));
    testing::AllocationStats stats;
    // The lambda limits the probe to the one call. The reader and its 4096-byte buffer already
    // exist by then and are not part of the measurement.
    auto frame = [&] {
      testing::AllocationProbe probe;
      auto result = runtime_.block_on(reader.next());
      stats = probe.stats();
      return result;
    }();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, FrameError::Kind::TooLarge);
    EXPECT_THAT(frame.error().message(), ::testing::MatchesRegex("frame of [0-9]+ bytes announced, more than 1048576"));
    // A bound instead of zero, because the coroutine itself may need small allocations.
    EXPECT_LT(stats.largest, std::size_t{4096});
  }
}

TEST_F(FrameTest, AFrameAtTheLimitIsRead) {
  Bytes payload(kMaxPayloadSize, 0x41);
  // The full payload makes the buffer grow well past its usual size; the small frame behind it
  // shows that the reader still works afterwards.
  const Outcome out = read_all(runtime_, {raw_frame(payload), frame_of({msg::Ping{}, 1})});
  ASSERT_EQ(out.payloads.size(), 2u);
  EXPECT_EQ(out.payloads[0], payload);
  EXPECT_EQ(out.payloads[1], hex("1C 00 00 00 | 01 00 00 00"));
}

// A login frame carries the password: once the frame has been used (the
// reader asks for the next one), its bytes are gone from the reader's
// buffer, where a core dump would otherwise find them.
TEST_F(FrameTest, AFramesBytesAreWipedOnceUsed) {
  const std::string password = "pw-Wiped-7Qx2Lm9Vr4";
  FakePipe pipe;
  // Sent together so that the second frame can already sit behind the first. If it were read
  // separately, it would be stored at the front of the buffer, over the bytes that are checked for
  // zeros.
  pipe.send(concat({frame_of({msg::Login{"alice@example.com", base::Secret(password)}, 2}),
                    frame_of({msg::RequestState{}, 4})}));
  pipe.close();
  FrameReader reader(std::move(pipe.take_agent_side().read));
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited here while the test holds it
  const bool wiped = runtime_.block_on([](FrameReader& r, const std::string& secret) -> base::async::Awaitable<bool> {
    auto login = co_await r.next();
    if (!login) co_return false;
    // Deliberately kept beyond the next call, to look at the same memory after the wipe.
    const std::string_view held(reinterpret_cast<const char*>(login->data()), login->size());
    // Shows that the password was in the buffer to begin with; otherwise the final check could
    // pass without proving anything.
    if (held.find(secret) == std::string_view::npos) co_return false;
    auto next = co_await r.next();
    if (!next) co_return false;
    // The buffer is the one the login frame was read into: it did not grow.
    co_return held.find(secret) == std::string_view::npos &&
              held.find_first_not_of('\0') == std::string_view::npos;
  }(reader, password));
  EXPECT_TRUE(wiped);
}

TEST_F(FrameTest, WriteAllRepeatsPartialWritesAndRefusesAZeroWrite) {
  FakePipe pipe;
  auto side = pipe.take_agent_side();
  const Bytes bytes = frame_of({msg::DebugLog{"a longer text"}, 1});
  // The frame is longer than three bytes, so one write cannot take all of it and write_all has to
  // loop.
  pipe.limit_writes(3);
  EXPECT_TRUE(runtime_.block_on(write_all(*side.write, bytes)));
  EXPECT_EQ(pipe.unreceived(), bytes);

  pipe.fail_writes(std::nullopt);
  auto refused = runtime_.block_on(write_all(*side.write, bytes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to write whole buffer");
}

}  // namespace
}  // namespace ipc
