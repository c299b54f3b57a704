/*
 * Checks the ping series at three levels. The fixture tests run it against a scripted echo client
 * and a manual clock, so round-trip times and timeouts are exact and nothing waits in real time.
 * The loopback tests use the operating system's sockets for both address families, and the last
 * test forces a datagram socket inside a network namespace of its own. Tests that depend on the
 * machine's permissions skip themselves when the socket cannot be had.
 */
#include "pinginator/src/ping.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/codec/fake_random.hpp"
#include "pinginator/testing/fake_echo.hpp"

namespace pinginator {
namespace {

using namespace std::chrono_literals;
using testing::FakeEchoLog;

const boost::asio::ip::address kTarget = boost::asio::ip::make_address("192.0.2.1");

// Holds what a series borrows. `PingOptions` keeps references to the clock and the random source,
// so both are members that outlive each run. `runtime_` is declared last and therefore destroyed
// first, while the objects its tasks may refer to still exist.
class PingSeriesTest : public ::testing::Test {
 protected:
  // Runs one series to its end on the calling thread. Each call builds a new opener over the
  // shared `echoes_`, so a test can set the script before the call and read the log after it.
  base::Result<PingResult, PingError> series(std::uint16_t count, boost::asio::ip::address target = kTarget) {
    PingOptions options{.clock = clock_, .open_client = testing::fake_echo_opener(echoes_), .random = random_};
    return runtime_.block_on(icmp_ping_series(target, count, options));
  }

  base::async::ManualClock clock_;
  base::codec::FakeRandom random_;
  std::shared_ptr<FakeEchoLog> echoes_ = std::make_shared<FakeEchoLog>();
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
};

TEST_F(PingSeriesTest, AverageAndJitterOfTheAnsweredEchoes) {
  using std::chrono::microseconds;
  // `replies` maps a sequence number to the round-trip time of its answer; a sequence number that
  // is absent stays unanswered.
  struct Case {
    std::string_view name;
    std::map<std::uint16_t, std::chrono::nanoseconds> replies;
    std::uint32_t successful;
    std::uint64_t avg_rtt;
    std::uint64_t jitter;
  } cases[] = {
      // 34.1 / 3 = 11.37; (1.3 + 1.2) / 3 = 0.83.
      {"three of five", {{0, microseconds(10900)}, {1, microseconds(12200)}, {2, microseconds(11000)}}, 3, 11, 0},
      {"one answer", {{3, microseconds(10900)}}, 1, 10, 0},
      // A lost echo does not break the pair: |16 - 10| / 2.
      {"first and third", {{0, 10ms}, {2, 16ms}}, 2, 13, 3},
      // Whole milliseconds only after the division: 31.5 / 3 = 10.5; (1.5 + 1.5) / 3 = 1.
      {"jitter below a millisecond per gap", {{0, 10ms}, {1, microseconds(11500)}, {4, 10ms}}, 3, 10, 1},
      {"no answer", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole script, so no answers of the previous case remain.
    echoes_->replies = c.replies;
    // Five echoes cover sequence numbers 0 to 4, the range the scripts draw from.
    auto result = series(5);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (PingResult{.target = kTarget, .avg_rtt = c.avg_rtt, .jitter = c.jitter, .samples = 5,
                                   .successful = c.successful}));
  }
}

TEST_F(PingSeriesTest, SendsCountRequestsWithOneIdentifierAndSequenceNumbers) {
  // The value fits in 16 bits, so the narrowing in the series leaves it unchanged and the requests
  // must show exactly 0xbeef.
  random_.push_u32(0xbeef);
  ASSERT_TRUE(series(4));
  const auto requests = echoes_->requests();
  // Asserted rather than expected, because the loop below indexes four entries.
  ASSERT_EQ(requests.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].sequence, i);
    EXPECT_EQ(requests[i].identifier, 0xbeef);
    EXPECT_EQ(requests[i].payload_size, 32u);
    EXPECT_EQ(requests[i].wait, 5s);
    EXPECT_EQ(requests[i].target, kTarget);
  }
  // One client serves all four requests and is released when the series ends.
  EXPECT_EQ(echoes_->opened(), 1);
  EXPECT_EQ(echoes_->closed(), 1);
}

TEST_F(PingSeriesTest, CountZeroOpensAndClosesWithoutSending) {
  auto result = series(0);
  ASSERT_TRUE(result);
  // The fields not named stay 0, so this also checks that a series without answers gets past the
  // division.
  EXPECT_EQ(*result, (PingResult{.target = kTarget}));
  EXPECT_TRUE(echoes_->requests().empty());
  EXPECT_EQ(echoes_->opened(), 1);
  EXPECT_EQ(echoes_->closed(), 1);
}

TEST_F(PingSeriesTest, UnopenableClientIsIo) {
  echoes_->open_error = base::Error("Operation not permitted (os error 1)");
  auto result = series(5);
  ASSERT_FALSE(result);
  // The opener's error must come through with its text unchanged, wrapped as `PingError::io`.
  EXPECT_EQ(result.error(), PingError::io(base::Error("Operation not permitted (os error 1)")));
  EXPECT_TRUE(echoes_->requests().empty());
}

// Of the sequence numbers 0, 1 and 2 only 1 has an answer, so the series has to sit through two
// timeouts. It runs as a spawned task because the test itself must move the clock meanwhile.
TEST_F(PingSeriesTest, UnansweredEchoesWaitFiveSecondsEach) {
  echoes_->wait_out_timeouts = true;
  echoes_->replies = {{1, 2ms}};
  PingOptions options{.clock = clock_, .open_client = testing::fake_echo_opener(echoes_), .random = random_};
  auto task = base::async::spawn(runtime_.executor(), "series", icmp_ping_series(kTarget, 3, options));
  for (int waits = 0; waits < 2; ++waits) {
    // The clock may be advanced only once the series is asleep on it; an earlier advance would
    // pass before the sleep began and the series would then wait for time that never comes.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_FALSE(task.is_finished());
    clock_.advance(5s);
  }
  auto result = runtime_.block_on(task.join());
  // Two layers: the outer result tells whether the task ran to its end, the inner one whether the
  // series succeeded.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->successful, 1u);
  // The mean covers the single answer of 2 ms; the two 5 s waits do not enter it.
  EXPECT_EQ((*result)->avg_rtt, 2u);
}

// The operating system's ICMP sockets against this machine's own loopback.
class IcmpLoopbackTest : public ::testing::TestWithParam<std::string_view> {};

TEST_P(IcmpLoopbackTest, EveryEchoAnswered) {
  const auto target = boost::asio::ip::make_address(GetParam());
  base::async::SystemClock clock;
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  // Opens a client only to learn whether the system permits it. The temporary is destroyed at
  // once, and the series below opens its own.
  if (!open_icmp_echo_client(runtime.executor(), clock, target)) {
    GTEST_SKIP() << "no ICMP socket for " << GetParam() << " (needs root or an open ping_group_range)";
  }
  auto result = runtime.block_on(icmp_ping_series(
      target, 3, {.clock = clock, .open_client = &open_icmp_echo_client, .random = base::codec::system_random()}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->target, target);
  EXPECT_EQ(result->samples, 3);
  EXPECT_EQ(result->successful, 3u);
}

INSTANTIATE_TEST_SUITE_P(Families, IcmpLoopbackTest, ::testing::Values("127.0.0.1", "::1"));

// A datagram ICMP socket, opened in a network namespace of a thread of its
// own, where loopback is brought up and ping sockets are allowed to every
// group: the machine's own settings are left alone.
base::Result<int> datagram_socket_in_private_namespace() {
  // This value stays only if the thread body never assigns `out`.
  base::Result<int> out = base::fail("not run");
  std::thread([&out] {
    // `unshare` moves just the calling thread to the new namespace, which is why the work is done
    // on a thread that ends afterwards.
    if (::unshare(CLONE_NEWNET) != 0) {
      out = base::fail(std::string("unshare: ") + std::strerror(errno));
      return;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // `request` is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    const bool up = control >= 0 && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    if (control >= 0) ::close(control);
    const int range = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
    // The text is 12 characters long; a shorter write counts as failure.
    const bool opened = range >= 0 && ::write(range, "0 2147483647", 12) == 12;
    if (range >= 0) ::close(range);
    if (!up || !opened) {
      out = base::fail("cannot set up the namespace");
      return;
    }
    // Must be opened on this thread: a socket belongs to the namespace it was created in and stays
    // there, so it remains usable from other threads after this one has ended.
    out = open_icmp_socket(boost::asio::ip::make_address("127.0.0.1"), IcmpSocketKind::Datagram);
  }).join();
  // `join` has returned by now, so the thread no longer touches `out`.
  return out;
}

// The series asks for a random identifier, but on a datagram socket the kernel puts in its own.
// Both echoes can count as answered only if the matching copes with that difference.
TEST(IcmpDatagramTest, KernelChosenIdentifierStillMatchesReplies) {
  auto fd = datagram_socket_in_private_namespace();
  if (!fd) GTEST_SKIP() << "no private network namespace: " << fd.error().message();
  base::async::SystemClock clock;
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  const auto target = boost::asio::ip::make_address("127.0.0.1");
  PingOptions options{.clock = clock,
                      .open_client = [&](const base::async::Executor& executor, base::async::Clock& c,
                                         const boost::asio::ip::address& to)
                          -> base::Result<std::unique_ptr<EchoClient>> {
                        // The client takes over the descriptor. That works because a series calls
                        // its opener exactly once; a second call would hand out the same
                        // descriptor again.
                        return make_icmp_echo_client(executor, c, to, *fd, IcmpSocketKind::Datagram);
                      },
                      .random = base::codec::system_random()};
  auto result = runtime.block_on(icmp_ping_series(target, 2, options));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->successful, 2u);
}

}  // namespace
}  // namespace pinginator
