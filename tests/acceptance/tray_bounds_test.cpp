// Local accounts against the tray pipe of the built agent, each attacker an
// unprivileged account of its own: one opens connections without end, one
// writes the agent's log through its tray. Everyone else is still served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "ipc/frame.hpp"
#include "support/connection_flood.hpp"
#include "support/world.hpp"

namespace {

using acceptance::kPatience;
using acceptance::Tray;
using ::testing::HasSubstr;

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
};

TEST_F(TrayBoundsTest, AThousandConnectionsOfOneAccountLeaveEveryoneElseServed) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  auto bystander = world().tray();
  ASSERT_TRUE(bystander);
  const pid_t agent = world().harness().agent_pid();
  ASSERT_NE(agent, 0);

  const auto socket = world().dir() / "pipes" / "com.zelkorin.mg";
  std::size_t most = 0;
  {
    tests::support::ConnectionFlood flood(socket, kFloodUid, kFloodGid, 1000);
    const auto watch = [&](auto done) {
      return tests::support::wait_until(
          [&] {
            most = std::max(most, tests::support::open_descriptors(agent));
            return done();
          },
          kPatience * 4);
    };
    ASSERT_TRUE(watch([&] { return flood.connected() == 1000; })) << flood.connected() << " connected";
    ASSERT_TRUE(watch([&] { return world().count_log("Client connected user=daemon@") >= 1000; }));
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

}  // namespace
