// Local accounts against the tray pipe of the built agent, each attacker an
// unprivileged account of its own: one opens connections without end, one
// queues work and hangs up, one writes the agent's log through its trays,
// however often it reconnects. Everyone else is still served, and the agent
// keeps neither the work nor the lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "ipc/frame.hpp"
#include "support/connection_flood.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"
#include "support/world.hpp"

namespace {

using acceptance::kPatience;
using acceptance::Tray;
using ::testing::HasSubstr;
using tests::support::wait_until;

// daemon, an account with no business on the pipe.
constexpr uid_t kFloodUid = 1;
constexpr gid_t kFloodGid = 1;
// The trays one account may keep at once.
constexpr int kTraysPerAccount = 8;

class TrayBoundsTest : public acceptance::AcceptanceTest {
 protected:
  // The tray answers a request of its own.
  static bool answers(Tray& tray) { return tray.ask<ipc::msg::AzClientId>(ipc::msg::FetchAzClientId{}).has_value(); }

  std::size_t log_bytes() {
    std::size_t n = 0;
    for (const auto& line : world().log_lines()) n += line.size();
    return n;
  }

  std::filesystem::path socket() { return world().dir() / "pipes" / "com.zelkorin.mg"; }

  // `count` frames of `message`, ids from 1001 on.
  static std::vector<std::uint8_t> frames(const ipc::Message& message, int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(ipc::append_frame({message, static_cast<std::uint32_t>(1001 + 2 * i)}, bytes));
    }
    return bytes;
  }
};

TEST_F(TrayBoundsTest, AThousandConnectionsOfOneAccountLeaveEveryoneElseServed) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  auto bystander = world().tray();
  ASSERT_TRUE(bystander);
  const pid_t agent = world().harness().agent_pid();
  ASSERT_NE(agent, 0);

  std::size_t most = 0;
  {
    tests::support::ConnectionFlood flood(socket(), kFloodUid, kFloodGid, 1000);
    const auto watch = [&](auto done) {
      return tests::support::wait_until(
          [&] {
            most = std::max(most, tests::support::open_descriptors(agent));
            return done();
          },
          kPatience * 4);
    };
    ASSERT_TRUE(watch([&] { return flood.connected() == 1000; })) << flood.connected() << " connected";
    // A tray that connects now is served after every one of them.
    ASSERT_TRUE(world().tray(0, 0));
    EXPECT_TRUE(answers(*root));
    EXPECT_TRUE(answers(*bystander));
    for (const auto& line : world().log_lines()) {
      if (line.find("Dropped connection") != std::string::npos) {
        ASSERT_THAT(line, HasSubstr("-1 pid=" + std::to_string(flood.pid())));
      }
    }
  }
  std::cout << "the agent held at most " << most << " descriptors\n";
  EXPECT_LT(most, 300u);

  // The flood is over: the account's own trays work, as many as it may keep.
  std::vector<Tray> own;
  for (int i = 0; i < kTraysPerAccount; ++i) {
    auto tray = world().tray(kFloodUid, kFloodGid);
    ASSERT_TRUE(tray);
    own.push_back(std::move(*tray));
  }
  for (auto& tray : own) EXPECT_TRUE(answers(tray));
  EXPECT_TRUE(answers(*root));
}

TEST_F(TrayBoundsTest, SixtyFourMegabytesOfTrayLogLinesGrowTheLogByAFewMegabytes) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const std::size_t before = log_bytes();

  // 64 lines as large as a frame holds, each a terminal escape repeated.
  const std::string text(ipc::kMaxPayloadSize - 64, '\x1b');
  std::vector<std::uint8_t> frame;
  for (std::uint32_t id = 1001; id < 1001 + 2 * 64; id += 2) {
    frame.clear();
    ASSERT_TRUE(ipc::append_frame({ipc::msg::DebugLog{text}, id}, frame));
    ASSERT_TRUE(tray->client().send_bytes(frame));
  }
  // Requests are handled in order: the answer comes after every line.
  EXPECT_TRUE(answers(*tray));
  EXPECT_TRUE(answers(*root));
  const std::size_t grown = log_bytes() - before;
  std::cout << "the log grew by " << grown << " bytes\n";
  EXPECT_LT(grown, 4u << 20);
  EXPECT_GE(world().count_log("client-log-proxy: \\u{1b}\\u{1b}"), 1u);
  EXPECT_EQ(world().count_log("\x1b"), 0u);
}

TEST_F(TrayBoundsTest, ConnectionsThatQueuePackageBuildsAndHangUpLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const pid_t agent = world().harness().agent_pid();
  ASSERT_NE(agent, 0);
  const std::size_t resident = tests::support::resident_bytes(agent);

  constexpr int kConnections = 1000;
  {
    tests::support::ConnectionFlood flood(
        socket(), kFloodUid, kFloodGid, kConnections,
        {.bytes = frames(ipc::msg::UploadDiagnosticPackage{}, 6), .close = true});
    ASSERT_TRUE(wait_until([&] { return flood.connected() == kConnections; }, kPatience * 4))
        << flood.connected() << " connected";
  }
  // Served after every connection of the flood.
  auto own = world().tray(kFloodUid, kFloodGid);
  ASSERT_TRUE(own);
  EXPECT_TRUE(answers(*root));

  // Nothing of theirs is left to do: a State asked of the account's tenancy
  // comes back with no package built while it waited.
  const auto builds = [&] { return world().count_log("Compiling diagnostics package"); };
  std::size_t built = 0;
  const bool settled = wait_until(
      [&] {
        built = builds();
        return own->send(ipc::msg::RequestState{}) &&
               own->receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }) &&
               builds() == built;
      },
      kPatience);
  std::cout << built << " packages built for " << 6 * kConnections << " requests\n";
  EXPECT_TRUE(settled) << "the account's tenancy is still building packages for closed connections";

  const std::size_t now = tests::support::resident_bytes(agent);
  std::cout << "the agent's resident memory went from " << resident << " to " << now << " bytes\n";
  if (!tests::support::kAddressSanitizer) EXPECT_LT(now, resident + (64u << 20));
}

TEST_F(TrayBoundsTest, ReconnectingBetweenTrayLogLinesDoesNotRenewTheBudget) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  const std::size_t before = log_bytes();

  // 64 connections, each writing 16 lines of 4 KB and waiting until they
  // are handled before it hangs up.
  const std::string text(4000, 'x');
  for (int i = 0; i < 64; ++i) {
    auto tray = world().tray();
    ASSERT_TRUE(tray);
    for (int line = 0; line < 16; ++line) ASSERT_TRUE(tray->send(ipc::msg::DebugLog{text}));
    ASSERT_TRUE(answers(*tray));
  }
  const std::size_t grown = log_bytes() - before;
  std::cout << "the log grew by " << grown << " bytes\n";
  EXPECT_LT(grown, 1u << 20);
  // The gap shows once the budget lets a line through again.
  EXPECT_TRUE(wait_until([&] { return world().tray() && world().count_log("Left out ") > 0; }, kPatience));
}

// One tray sends a request whose handling writes a line, again and again.
struct LineFlood {
  const char* what;
  ipc::Message request;
  int count;
  // Sent at once, then an answer is waited for; more than the pipe keeps
  // (16 unread, 5 queued) and the agent drops some, each time.
  int batch;
};

class TrayLineFloodTest : public TrayBoundsTest, public ::testing::WithParamInterface<LineFlood> {};

TEST_P(TrayLineFloodTest, GrowsTheLogByAFewMegabytesAtMost) {
  const LineFlood& flood = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const std::size_t before = log_bytes();

  const std::vector<std::uint8_t> bytes = frames(flood.request, flood.batch);
  for (int sent = 0; sent < flood.count; sent += flood.batch) {
    ASSERT_TRUE(tray->client().send_bytes(bytes));
    ASSERT_TRUE(answers(*tray));
  }
  EXPECT_TRUE(answers(*root));
  const std::size_t grown = log_bytes() - before;
  std::cout << flood.count << " " << flood.what << " grew the log by " << grown << " bytes\n";
  EXPECT_LT(grown, 2u << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TrayLineFloodTest,
    ::testing::Values(
        LineFlood{"logins without a look-up", ipc::msg::Login{"someone@example.com", base::Secret("not-a-password")},
                  40'000, 16},
        LineFlood{"teleports to a 4 KB zone", ipc::msg::PeerTeleport{std::string(4000, 'z'), "", {}, {}}, 2'000, 16},
        LineFlood{"pings, 64 at a time", ipc::msg::Ping{}, 200'000, 64}));

}  // namespace
