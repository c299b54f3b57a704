// Local accounts against the tray pipe of the built agent, each attacker an
// unprivileged account of its own: one opens connections without end, one
// queues work and hangs up, one writes the agent's log through its trays,
// however often it reconnects. Everyone else is still served, and the agent
// keeps neither the work nor the lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/repeats.hpp"
#include "ipc/frame.hpp"
#include "ipc/log_budget.hpp"
#include "manager/src/tenancies/settings_writes.hpp"
#include "support/connection_flood.hpp"
#include "support/fake_mg/tokens.hpp"
#include "support/flows.hpp"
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

  // The log as the agent writes it by default, at INFO: the DEBUG lines the
  // world asks for are the administrator's choice.
  std::size_t default_log_bytes() {
    std::size_t n = 0;
    for (const auto& line : world().log_lines()) {
      // "<time> LEVEL target: ..."; the level is right-aligned after the time.
      const auto level = line.find_first_not_of(' ', line.find(' '));
      if (level == std::string::npos || line.compare(level, 5, "DEBUG") == 0 || line.compare(level, 5, "TRACE") == 0) {
        continue;
      }
      n += line.size();
    }
    return n;
  }

  // The diagnostics packages the service was asked for or sent.
  std::size_t packages_seen() {
    std::size_t n = 0;
    for (const auto& request : world().service().requests()) {
      if (request.path.starts_with(fake_mg::paths::kDebugReport) || request.path.starts_with(fake_mg::paths::kUpload)) {
        ++n;
      }
    }
    return n;
  }

  std::filesystem::path socket() { return world().dir() / "pipes" / "com.zelkorin.mg"; }

  // All the trays daemon may keep, each after its greeting; fewer (and a
  // failure) when the agent did not take one.
  std::vector<Tray> flood_trays() {
    std::vector<Tray> trays;
    for (int i = 0; i < kTraysPerAccount; ++i) {
      auto tray = world().tray(kFloodUid, kFloodGid);
      if (!tray) break;
      trays.push_back(std::move(*tray));
    }
    return trays;
  }

  // `count` connections of the account `uid` (its group the same number),
  // each hung up at once, all made; then root's next tray is served after
  // every one of them, and `root` answers.
  void hang_up_flood(uid_t uid, int count, Tray& root) {
    {
      tests::support::ConnectionFlood flood(socket(), uid, uid, count, {.close = true});
      ASSERT_TRUE(wait_until([&] { return flood.connected() == count; }, kPatience * 4))
          << flood.connected() << " connected";
    }
    ASSERT_TRUE(world().tray(0, 0));
    EXPECT_TRUE(answers(root));
  }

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

// In single-user mode every account toggles the one tenancy. Daemon does so
// from all the trays it may keep, as fast as they are answered, while root's
// tray is signed in and connected: the service sees one peer deletion at a
// time, each after the last was answered, and the agent holds a few hundred
// descriptors at most.
TEST_F(TrayBoundsTest, AConnectAndDisconnectFloodInSingleUserModeKeepsOnePeerDeletionOnItsWay) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "single_user = true\n"}));
  // Each deletion is answered only after a while, so that overlapping ones
  // would show.
  constexpr auto kAnswerDelay = std::chrono::milliseconds(500);
  fake_mg::Reply deleted = fake_mg::Reply::json("{}");
  deleted.delay = kAnswerDelay;
  world().service().on("POST", std::string(fake_mg::paths::kPeerDisconnect), deleted);
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->login(world().email(), world().password()));
  ASSERT_TRUE(root->connect());
  ASSERT_TRUE(world().register_device_key());
  const pid_t agent = world().harness().agent_pid();
  ASSERT_NE(agent, 0);
  const std::size_t resident = tests::support::resident_bytes(agent);

  std::vector<Tray> trays = flood_trays();
  ASSERT_EQ(trays.size(), std::size_t{kTraysPerAccount});
  // Four Connect and Disconnect pairs a tray, as much as the pipe keeps.
  std::vector<std::uint8_t> toggles;
  for (std::uint32_t id = 1001; id < 1001 + 2 * 8; id += 4) {
    ASSERT_TRUE(ipc::append_frame({ipc::msg::Connect{}, id}, toggles));
    ASSERT_TRUE(ipc::append_frame({ipc::msg::Disconnect{}, id + 2}, toggles));
  }
  std::size_t most_descriptors = 0;
  std::size_t most_resident = resident;
  std::chrono::milliseconds slowest_state{0};
  // A thousand toggles at least, and on until the service has seen a few
  // deletions, each answered before the next could go out. A fast machine
  // makes many rounds within one answer's delay: the end is the deletions
  // seen, the deadline only what ends a hang.
  const auto deletions_seen = [&] { return world().service().requests_to(fake_mg::paths::kPeerDisconnect).size(); };
  constexpr int kLeastRounds = 40;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int rounds = 0;
  for (; rounds < kLeastRounds || (deletions_seen() < 4 && std::chrono::steady_clock::now() < deadline); ++rounds) {
    for (auto& tray : trays) ASSERT_TRUE(tray.client().send_bytes(toggles));
    // Root asks for its State meanwhile: answered, however long it takes.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(root->send(ipc::msg::RequestState{}));
    ASSERT_TRUE(root->receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }));
    slowest_state = std::max(slowest_state, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - asked));
    most_descriptors = std::max(most_descriptors, tests::support::open_descriptors(agent));
    most_resident = std::max(most_resident, tests::support::resident_bytes(agent));
    for (auto& tray : trays) ASSERT_TRUE(answers(tray));
  }
  const auto deletions = world().service().requests_to(fake_mg::paths::kPeerDisconnect);
  std::cout << rounds * kTraysPerAccount * 4 << " disconnects made " << deletions.size()
            << " peer deletions; the agent held at most " << most_descriptors << " descriptors and "
            << most_resident << " resident bytes (from " << resident << "); root's slowest State took "
            << slowest_state.count() << " ms\n";
  ASSERT_GE(deletions.size(), 4u);
  const auto gaps = acceptance::gaps_between(deletions);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], kAnswerDelay) << "deletion " << i + 1 << " went out while the one before was on its way";
  }
  EXPECT_LT(most_descriptors, 300u);
  if (!tests::support::kAddressSanitizer) EXPECT_LT(most_resident, resident + (64u << 20));
  EXPECT_TRUE(answers(*root));
}

// In single-user mode every account's trays share the one tenancy, and a
// ShowWindow from any of them goes to all. While daemon's trays send them in
// bursts, root's tray asks in bursts of its own and reads only then, more
// than its side of the pipe holds: every request is answered, however long
// it waited to be written. A burst of ShowWindow is worth one window, and
// no reply gives way to it.
TEST_F(TrayBoundsTest, RootsRepliesAllComeThroughAnotherAccountsShowWindowFlood) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "single_user = true\n"}));
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  std::vector<Tray> trays = flood_trays();
  ASSERT_EQ(trays.size(), std::size_t{kTraysPerAccount});
  const std::vector<std::uint8_t> burst = frames(ipc::msg::ShowWindow{}, 128);
  constexpr int kRounds = 5;
  // More answers than root's side of the pipe holds unread.
  constexpr std::uint32_t kAsks = 400;
  std::size_t answered = 0;
  int states = 0;
  int windows = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::set<std::uint32_t> waiting;
    std::vector<std::uint8_t> asks;
    for (std::uint32_t i = 0; i < kAsks; ++i) {
      const std::uint32_t id = 10'000 * (round + 1) + 2 * i;
      ASSERT_TRUE(ipc::append_frame({ipc::msg::FetchAzClientId{}, id}, asks));
      waiting.insert(id);
    }
    ASSERT_TRUE(ipc::append_frame({ipc::msg::RequestState{}, 10'000 * (round + 1) + 2 * kAsks}, asks));
    for (auto& tray : trays) ASSERT_TRUE(tray.client().send_bytes(burst));
    ASSERT_TRUE(root->client().send_bytes(asks));
    for (auto& tray : trays) ASSERT_TRUE(tray.client().send_bytes(burst));
    bool stated = false;
    const auto last = root->receive([&](const ipc::MessageWrapper& w) {
      windows += std::holds_alternative<ipc::msg::ShowWindow>(w.msg) ? 1 : 0;
      if (std::holds_alternative<ipc::msg::AzClientId>(w.msg) && waiting.erase(w.id) == 1) ++answered;
      stated = stated || std::holds_alternative<ipc::msg::State>(w.msg);
      return waiting.empty() && stated;
    });
    states += stated ? 1 : 0;
    // A request left unanswered would be waited for as long again.
    if (!last) break;
  }
  std::cout << answered << " of " << kRounds * kAsks << " FetchAzClientId and " << states << " of " << kRounds
            << " RequestState answered; " << windows << " ShowWindow shown of "
            << 2 * kRounds * kTraysPerAccount * 128 << " asked for\n";
  EXPECT_EQ(answered, std::size_t{kRounds} * kAsks);
  EXPECT_EQ(states, kRounds);
  for (auto& tray : trays) EXPECT_TRUE(answers(tray));
}

// In single-user mode daemon's trays share root's tenancy, and a ShowWindow
// from any of them goes to every tray: root's tray falls behind them over
// and over. Root writes a tray log line every so often meanwhile: each is
// written, as root's budget pays for root's lines only.
TEST_F(TrayBoundsTest, RootsTrayLogLinesAreWrittenThroughAnotherAccountsShowWindowFlood) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "single_user = true\n"}));
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  std::vector<Tray> trays = flood_trays();
  ASSERT_EQ(trays.size(), std::size_t{kTraysPerAccount});
  const std::vector<std::uint8_t> burst = frames(ipc::msg::ShowWindow{}, 128);
  std::atomic<bool> flooding{true};
  std::atomic<int> bursts{0};
  std::vector<std::jthread> flooders;
  for (auto& tray : trays) {
    flooders.emplace_back([&tray, &burst, &flooding, &bursts] {
      while (flooding.load() && tray.client().send_bytes(burst)) {
        ++bursts;
        // Its own answers read, so that its requests keep being taken.
        if (!answers(tray)) return;
      }
    });
  }
  constexpr int kLines = 12;
  int answered = 0;
  for (int line = 0; line < kLines; ++line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(root->send(ipc::msg::DebugLog{"root's line " + std::to_string(line) + " of the flood"}));
    // Requests are handled in order: the answer comes after the line.
    if (answers(*root)) ++answered;
  }
  flooding = false;
  flooders.clear();
  int written = 0;
  for (int line = 0; line < kLines; ++line) {
    written += world().count_log("root's line " + std::to_string(line) + " of the flood") > 0 ? 1 : 0;
  }
  // "Left out N log line(s) ... user_id=<SID>": root's SID ends in its uid, 0.
  std::size_t left_out_on_root = 0;
  for (const auto& line : world().log_lines()) {
    if (line.find("over its budget user_id=") != std::string::npos && line.ends_with("-0")) ++left_out_on_root;
  }
  std::cout << written << " of " << kLines << " of root's lines written through " << bursts.load() * 128
            << " ShowWindow; " << world().count_log("Tray fell ") << " fall-behind lines, " << left_out_on_root
            << " gaps on root's account\n";
  EXPECT_EQ(answered, kLines);
  EXPECT_EQ(written, kLines);
  EXPECT_EQ(left_out_on_root, 0u);
}

// Trays that each send Settings as fast as they are answered (a State
// each), the values `pick` gives for a tray's n-th request, until stopped.
class SettingsSenders {
 public:
  SettingsSenders(std::vector<Tray>& trays, const std::function<ipc::Settings(int)>& pick) {
    for (auto& tray : trays) {
      senders_.emplace_back([this, &tray, pick] {
        for (int n = 0; flooding_.load(); ++n) {
          if (!tray.send(ipc::msg::Settings{pick(n)})) return;
          if (!tray.receive(
                  [](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); })) {
            return;
          }
          ++answered_;
        }
      });
    }
  }
  // Ends the senders; the Settings answered.
  int stop() {
    flooding_ = false;
    senders_.clear();
    return answered_.load();
  }

 private:
  std::atomic<bool> flooding_{true};
  std::atomic<int> answered_{0};
  std::vector<std::jthread> senders_;
};

// A test in multi-user mode and again in single-user mode (true).
class TrayBoundsModeTest : public TrayBoundsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The world of the mode, the agent at its default log level; root's tray
  // (signed in, in single-user mode, where daemon's trays share its
  // tenancy) and all the trays daemon may keep; then what the agent has
  // written to storage, and its log's size, once start-up is behind it.
  struct Flood {
    std::optional<Tray> root;
    std::vector<Tray> trays;
    pid_t agent = 0;
    std::size_t written_before = 0;
    std::size_t log_before = 0;
  };
  void start_flood(Flood& flood) {
    const bool single_user = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        start_world({.extra_toml = single_user ? "single_user = true\n" : "", .log_filter = "Any"}));
    flood.root = world().tray(0, 0);
    ASSERT_TRUE(flood.root);
    if (single_user) ASSERT_TRUE(flood.root->login(world().email(), world().password()));
    flood.trays = flood_trays();
    ASSERT_EQ(flood.trays.size(), std::size_t{kTraysPerAccount});
    flood.agent = world().harness().agent_pid();
    ASSERT_NE(flood.agent, 0);
    // Whatever start-up wrote is behind us once root is answered.
    ASSERT_TRUE(answers(*flood.root));
    flood.written_before = tests::support::storage_written_bytes(flood.agent);
    flood.log_before = log_bytes();
  }
};

// Daemon's trays send the settings in force, as fast as they are answered:
// in multi-user mode its own tenancy's, never signed in; in single-user mode
// root's, which is signed in. Nothing changes, so nothing is stored, and at
// the default log level the agent writes next to nothing to the disk.

TEST_P(TrayBoundsModeTest, SettingsInForceWriteNextToNothingToTheDisk) {
  Flood flood;
  ASSERT_NO_FATAL_FAILURE(start_flood(flood));
  const ipc::Settings in_force = flood.trays.front().state().settings;
  constexpr auto kFlood = std::chrono::seconds(10);
  SettingsSenders senders(flood.trays, [in_force](int) { return in_force; });
  std::this_thread::sleep_for(kFlood);
  const int answered = senders.stop();
  EXPECT_TRUE(answers(*flood.root));
  const std::size_t written = tests::support::storage_written_bytes(flood.agent) - flood.written_before;
  std::cout << answered << " Settings in force answered in " << kFlood.count() << " s; the agent wrote " << written
            << " bytes to storage, its log grew by " << log_bytes() - flood.log_before << " bytes\n";
  EXPECT_GE(answered, 100);
  EXPECT_LT(written, 2u << 20);
}

// What one write of settings may cost the disk: the database's page writes,
// its journal and their syncs.
constexpr std::size_t kMostBytesPerSettingsWrite = 128u << 10;
// Daemon's trays flip one setting back and forth, as fast as they are
// answered: in multi-user mode its own tenancy's, in single-user mode
// root's, which is signed in. Each change is stored before any tray is told
// of it, within a few writes a second of the account's: the disk is written
// what those writes cost, root is answered meanwhile, and the last value a
// tray was told of is the one a restart after a kill reads.
TEST_P(TrayBoundsModeTest, SettingsThatFlipEachTimeWriteWithinTheAccountsBudget) {
  Flood flood;
  ASSERT_NO_FATAL_FAILURE(start_flood(flood));
  ipc::Settings off = flood.trays.front().state().settings;
  off.desktop_notifications = false;
  ipc::Settings on = off;
  on.desktop_notifications = true;
  constexpr auto kFlood = std::chrono::seconds(10);
  const auto started = std::chrono::steady_clock::now();
  SettingsSenders senders(flood.trays, [on, off](int n) { return n % 2 == 0 ? on : off; });
  // Root asks for its State meanwhile, and is answered each time.
  int root_answered = 0;
  while (std::chrono::steady_clock::now() - started < kFlood) {
    if (answers(*flood.root)) ++root_answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const int answered = senders.stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t written = tests::support::storage_written_bytes(flood.agent) - flood.written_before;
  // The writes the account's trays may have made: a few at once, then a
  // few a second.
  const auto allowed_writes = static_cast<std::size_t>(manager::tenancies::kSettingsWriteBurst +
                                                       manager::tenancies::kSettingsWritesPerSecond * elapsed);
  std::cout << answered << " flipping Settings answered in " << elapsed << " s; the agent wrote " << written
            << " bytes to storage (" << allowed_writes << " writes allowed), its log grew by "
            << log_bytes() - flood.log_before << " bytes; root answered " << root_answered << " times\n";
  EXPECT_GE(answered, 10);
  EXPECT_GE(root_answered, 10);
  EXPECT_LE(written, allowed_writes * kMostBytesPerSettingsWrite + (256u << 10));

  // The value last told is the one stored: a fresh tray, told nothing of
  // the flood, asks for the other value, is told it, and the agent is
  // killed at once.
  flood.trays.clear();
  auto last = world().tray(kFloodUid, kFloodGid);
  ASSERT_TRUE(last);
  const bool told = !last->state().settings.desktop_notifications;
  ASSERT_TRUE(last->send(ipc::msg::Settings{told ? on : off}));
  ASSERT_TRUE(last->wait_state([told](const ipc::State& s) { return s.settings.desktop_notifications == told; },
                               "the value asked for"));
  ASSERT_EQ(::kill(flood.agent, SIGKILL), 0);
  ASSERT_TRUE(world().harness().manager().wait_for_state(tests::support::kAgentService, "state=STOPPED"));
  ASSERT_NO_FATAL_FAILURE(world().start_agent());
  auto again = world().tray(kFloodUid, kFloodGid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state().settings.desktop_notifications, told) << "the value last told was lost";
}

// Connections from a uid without an account, one after another as fast as
// they are taken (whoever may take subordinate ids in a user namespace may
// make them): each is rejected, and the lines that say so stay within one
// budget, the count of those left out told once it lets a line through.
TEST_F(TrayBoundsTest, ConnectionsFromAUidWithoutAnAccountWriteTheLogWithinABudget) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  constexpr uid_t kUnmapped = 4'000'000;
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const std::size_t before = world().count_log("Rejected client");
  const auto started = std::chrono::steady_clock::now();
  constexpr int kConnections = 4000;
  ASSERT_NO_FATAL_FAILURE(hang_up_flood(kUnmapped, kConnections, *root));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t rejected = world().count_log("Rejected client") - before;
  // A line costs its fixed part at least.
  const auto allowed = static_cast<std::size_t>(
      (static_cast<double>(ipc::kTrayLogBurst) + static_cast<double>(ipc::kTrayLogRate) * elapsed) /
      static_cast<double>(ipc::kTrayLogLineCost));
  std::cout << kConnections << " connections without an account in " << elapsed << " s: " << rejected
            << " lines (" << allowed << " allowed)\n";
  EXPECT_GE(rejected, 1u);
  EXPECT_LE(rejected, allowed);
  // The gap shows once the budget lets a line through again.
  EXPECT_TRUE(wait_until(
      [&] {
        tests::support::ConnectionFlood one(socket(), kUnmapped, kUnmapped, 1, {.close = true});
        (void)wait_until([&] { return one.connected() == 1; }, kPatience);
        return world().count_log("Left out ") > 0;
      },
      kPatience));
}

// Thirty-four accounts, root's first, connect a tray each; the agent keeps
// 32. Root's tray, the oldest, is kept and answered: each account over the
// cap is refused, as no account's only tray makes room for another's.
TEST_P(TrayBoundsModeTest, AccountsWithOneTrayEachNeverPushOutRootsTray) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = GetParam() ? "single_user = true\n" : ""}));
  // The agent looks trays' owners up by uid: 33 accounts of the test's own,
  // in this private mount namespace's password file only.
  constexpr uid_t kFirstUid = 61000;
  constexpr int kAccounts = 33;
  const std::filesystem::path passwd = world().dir() / "passwd";
  {
    std::ifstream system("/etc/passwd");
    std::ofstream out(passwd);
    out << system.rdbuf();
    for (int i = 0; i < kAccounts; ++i) {
      const uid_t uid = kFirstUid + static_cast<uid_t>(i);
      out << "mgtest" << i << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
    }
  }
  ASSERT_EQ(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  std::vector<Tray> trays;
  constexpr int kKept = 31;  // with root's, the 32 the agent keeps
  for (int i = 0; i < kKept; ++i) {
    auto tray = world().tray(kFirstUid + static_cast<uid_t>(i), kFirstUid + static_cast<uid_t>(i));
    ASSERT_TRUE(tray) << i;
    trays.push_back(std::move(*tray));
  }
  // The two accounts over the cap: closed without a greeting.
  for (int i = kKept; i < kAccounts; ++i) {
    const uid_t uid = kFirstUid + static_cast<uid_t>(i);
    auto refused = mg_tray::TrayClient::connect_as(socket(), uid, uid);
    ASSERT_TRUE(refused);
    auto greeting = refused->receive_until(
        [](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }, kPatience);
    EXPECT_FALSE(greeting) << "account " << uid << " over the cap was served";
  }
  EXPECT_TRUE(answers(*root));
  for (auto& tray : trays) EXPECT_TRUE(answers(tray));
  const std::size_t dropped = world().count_log("Dropped connection");
  std::cout << 1 + kAccounts << " accounts with a tray each: " << dropped << " connections dropped\n";
  EXPECT_EQ(dropped, 2u);
  for (const auto& line : world().log_lines()) {
    if (line.find("Dropped connection") != std::string::npos) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("-0 pid="))) << "root's tray was dropped";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TrayBoundsModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SingleUser" : "MultiUser";
                         });

// While the service holds a sign-in, each of daemon's trays queues frames as
// large as a frame holds behind it. The agent stops reading a tray whose
// requests wait, so what the trays send stays in their pipes: the agent's
// memory grows by a few frames a tray at most, and every frame is handled
// once the sign-in is given up.
TEST_F(TrayBoundsTest, FramesQueuedBehindAHeldSignInStayInTheTraysPipes) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  world().service().on("POST", std::string(fake_mg::paths::kLoginPassword), fake_mg::Reply::hang());
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const pid_t agent = world().harness().agent_pid();
  ASSERT_NE(agent, 0);
  std::vector<Tray> trays;
  for (int i = 0; i < kTraysPerAccount; ++i) {
    auto tray = world().tray(kFloodUid, kFloodGid);
    ASSERT_TRUE(tray);
    auto looked_up = tray->ask<ipc::msg::UserType>(ipc::msg::QueryUserType{world().email()});
    ASSERT_TRUE(looked_up && looked_up->value);
    ASSERT_TRUE(tray->send(ipc::msg::Login{world().email(), base::Secret(std::string("held-password"))}));
    trays.push_back(std::move(*tray));
  }
  const std::size_t resident = tests::support::resident_bytes(agent);

  constexpr int kFrames = 40;
  const std::vector<std::uint8_t> frame = frames(ipc::msg::DebugLog{std::string(ipc::kMaxPayloadSize - 64, 'q')}, 1);
  std::atomic<int> written = 0;
  std::atomic<int> finished = 0;
  std::vector<std::jthread> senders;
  for (auto& tray : trays) {
    senders.emplace_back([&tray, &frame, &written, &finished] {
      for (int i = 0; i < kFrames && tray.client().send_bytes(frame); ++i) ++written;
      ++finished;
    });
  }
  // Until the sign-in is given up and every frame has gone in.
  std::size_t most = resident;
  const bool all_sent = wait_until(
      [&] {
        most = std::max(most, tests::support::resident_bytes(agent));
        return finished.load() == kTraysPerAccount;
      },
      kPatience * 4);
  // A sender still waiting to write is let go by the agent's end.
  if (!all_sent) world().stop_agent();
  senders.clear();
  std::cout << written.load() << " frames of 1 MiB queued by " << kTraysPerAccount
            << " trays; the agent's resident memory went from " << resident << " to at most " << most << " bytes\n";
  EXPECT_TRUE(all_sent);
  EXPECT_EQ(written.load(), kFrames * kTraysPerAccount);
  for (auto& tray : trays) EXPECT_TRUE(answers(tray));
  EXPECT_TRUE(answers(*root));
  if (!tests::support::kAddressSanitizer) EXPECT_LT(most, resident + (96u << 20));
}

// A package goes to the company of a session: daemon, signed out, asks for
// one again and again, and nothing is built, sent or asked of the service.
TEST_F(TrayBoundsTest, ASignedOutAccountsDiagnosticsRequestsBuildNothing) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = world().tray(kFloodUid, kFloodGid);
  ASSERT_TRUE(tray);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
    // The account's tenancy answers a Disconnect after whatever it was
    // asked before: a package it was to build is built by then.
    ASSERT_TRUE(tray->send(ipc::msg::Disconnect{}));
    ASSERT_TRUE(tray->receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::Connection>(w.msg); }));
  }
  EXPECT_EQ(world().count_log("Compiling diagnostics package"), 0u);
  EXPECT_EQ(packages_seen(), 0u);
  EXPECT_GE(world().count_log("Not requesting diagnostics package: not logged in"), 1u);
}

// An account that connects to the pipe and hangs up at once, thousands of
// times: each connection and hang-up is reported to telemetry, whose queue
// overflows, and the log hears of that once in a while, not once a tray.
TEST_F(TrayBoundsTest, ConnectingAndHangingUpGrowsTheLogByAFewMegabytesAtMost) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const std::size_t before = default_log_bytes();
  constexpr int kConnections = 4000;
  ASSERT_NO_FATAL_FAILURE(hang_up_flood(kFloodUid, kConnections, *root));
  const std::size_t grown = default_log_bytes() - before;
  const std::size_t told = world().count_log("Unable to process telemetry");
  const std::size_t counted = world().count_log("telemetry records dropped");
  std::cout << kConnections << " connections grew the log by " << grown << " bytes at INFO, " << told
            << " telemetry drops told, " << counted << " counts\n";
  EXPECT_LT(grown, 1u << 20);
  // Two lines a minute at most, over the three minutes the test may last.
  EXPECT_LE(told + counted, 6u);
}

// Sign-ins that the service refuses, as fast as the tray is answered: each
// refusal is a line of the account's. (The management client's DEBUG lines
// about each request are the administrator's choice.)
struct SignInFlood {
  const char* what;
  ipc::Message request;
  int count;
};

class TraySignInFloodTest : public TrayBoundsTest, public ::testing::WithParamInterface<SignInFlood> {};

TEST_P(TraySignInFloodTest, GrowsTheLogByAFewMegabytesAtMost) {
  const SignInFlood& flood = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_world());
  world().service().on("POST", std::string(fake_mg::paths::kLoginAd),
                       fake_mg::Reply::json(R"({"detail":"Unable to verify the token."})", 400));
  auto tray = world().tray(kFloodUid, kFloodGid);
  ASSERT_TRUE(tray);
  auto root = world().tray(0, 0);
  ASSERT_TRUE(root);
  const std::size_t before = default_log_bytes();

  constexpr int kBatch = 16;
  const std::vector<std::uint8_t> bytes = frames(flood.request, kBatch);
  for (int sent = 0; sent < flood.count; sent += kBatch) {
    ASSERT_TRUE(tray->client().send_bytes(bytes));
    ASSERT_TRUE(answers(*tray));
  }
  EXPECT_TRUE(answers(*root));
  const std::size_t grown = default_log_bytes() - before;
  std::cout << flood.count << " " << flood.what << " grew the log by " << grown << " bytes at INFO, "
            << world().count_log(" failed ") << " failures told\n";
  EXPECT_GE(world().count_log(" failed "), 1u);
  EXPECT_LT(grown, 512u << 10);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TraySignInFloodTest,
    ::testing::Values(
        SignInFlood{"single sign-ons of a long name",
                    ipc::msg::OsLogin{base::Secret(fake_mg::identity_token(std::string(250, 'u') + "@example.com",
                                                                           fake_mg::unix_now() + 3600))},
                    4'000},
        SignInFlood{"one-time codes", ipc::msg::VerifyMfa{base::Secret(std::string("12345678"))}, 8'000}));

// The account signed in under a policy that turns Disconnect into a pause:
// one tray pauses and asks to leave a teleport zone it is not in, again and
// again, then signs out and in over and over. Each request asks for what is
// in force already (or repeats what the last one did): the log grows by a
// few lines a minute of each kind, and the tunnel is not rebuilt per
// request.
TEST_F(TrayBoundsTest, PauseUnteleportAndSignInFloodsGrowTheLogByAFewLinesAMinute) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  world().service().on(
      "GET", std::string(fake_mg::paths::kControlPolicy),
      fake_mg::Reply::json(R"({"wifi_protection":"default_false","launch_on_login":"default_true",)"
                           R"("disconnect_on_quit":"default_false","allow_logout":true,"allow_disconnect":"Pause",)"
                           R"("device_exemptions":[]})"));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->connect());
  ASSERT_TRUE(world().register_device_key());
  const std::size_t before = default_log_bytes();
  const std::size_t probes_before = world().count_log("Performing public probe");

  constexpr int kRounds = 100;
  std::vector<std::uint8_t> toggles;
  for (std::uint32_t id = 1001; id < 1001 + 2 * 8; id += 4) {
    ASSERT_TRUE(ipc::append_frame({ipc::msg::Disconnect{}, id}, toggles));
    ASSERT_TRUE(ipc::append_frame({ipc::msg::Unteleport{}, id + 2}, toggles));
  }
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(tray->client().send_bytes(toggles));
    ASSERT_TRUE(answers(*tray));
  }
  const std::size_t paused = world().count_log("Tunnel paused for");
  const std::size_t probes = world().count_log("Performing public probe") - probes_before;
  const std::size_t after_pauses = default_log_bytes();

  constexpr int kSignIns = 30;
  for (int round = 0; round < kSignIns; ++round) {
    ASSERT_TRUE(tray->send(ipc::msg::Logout{}));
    ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return !s.identity.logged_in; }, "signed out"));
    ASSERT_TRUE(tray->login(world().email(), world().password()));
  }
  const std::size_t grown = default_log_bytes() - before;
  std::cout << kRounds * 8 << " pauses and unteleports wrote " << paused << " pause lines and "
            << after_pauses - before << " bytes at INFO, with " << probes << " public probes; " << kSignIns
            << " sign-ins then grew the log to " << grown << " bytes\n";
  EXPECT_LE(paused, 2 * base::log::kRepeatBurst);
  // The tunnel went down once and stayed down: no rebuild, no probe.
  EXPECT_LE(probes, 2u);
  EXPECT_LT(grown, 48u << 10);
}

// One account signs out and in as fast as its tray is answered against a
// service that holds each logout's answer 5 s, then signs in over its own
// session again and again. Each sign-out and each sign-in over a session
// ends a session, which the service keeps live until it is told: the agent
// tells it of one at a time, so its descriptors stay as they were, and once
// the service answers promptly again every session but the one in place is
// ended.
TEST_F(TrayBoundsTest, SignInLoopsAgainstAServiceThatHoldsItsLogoutsLeaveOneSessionLive) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  fake_mg::FakeMg& service = world().service();
  // A token of its own for each sign-in.
  auto issued = std::make_shared<std::atomic<int>>(0);
  const fake_mg::Account account = service.account();
  service.on("POST", std::string(fake_mg::paths::kLoginPassword), [issued, account](const fake_mg::RecordedRequest&) {
    const std::string access = fake_mg::access_token(account, fake_mg::unix_now() + 3600 + issued->fetch_add(1));
    return fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                                R"("mode":null,"token":{"access":")" +
                                access + R"(","refresh":"refresh-token"},"last_four_phone_number":null})");
  });
  fake_mg::Reply held = fake_mg::Reply::json("{}");
  held.delay = std::chrono::seconds(5);
  service.on("GET", std::string(fake_mg::paths::kLogout), held);
  // The sessions the service issued and has not been told of the end of.
  const auto live = [&] {
    std::set<std::string> ended;
    for (const auto& request : service.requests_to(fake_mg::paths::kLogout)) {
      ended.insert(request.header("Authorization").value_or(""));
    }
    return static_cast<std::size_t>(issued->load()) - ended.size();
  };
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  const pid_t agent = world().harness().agent_pid();
  ASSERT_NE(agent, 0);
  const std::size_t before = tests::support::open_descriptors(agent);
  std::atomic<std::size_t> most{before};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done.load()) {
      most.store(std::max(most.load(), tests::support::open_descriptors(agent)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(tray->send(ipc::msg::Logout{}));
    ASSERT_TRUE(tray->wait_state([](const ipc::State& s) { return !s.identity.logged_in; }, "signed out"));
    ASSERT_TRUE(tray->login(world().email(), world().password()));
  }
  for (int round = 0; round < kRounds; ++round) ASSERT_TRUE(tray->login(world().email(), world().password()));
  done.store(true);
  watch.join();
  const std::size_t live_then = live();
  service.on("GET", std::string(fake_mg::paths::kLogout), fake_mg::Reply::json("{}"));
  EXPECT_TRUE(wait_until([&] { return live() == 1; }, kPatience * 2)) << live() << " sessions live";
  std::cout << issued->load() << " sign-ins: the agent held at most " << most.load() - before
            << " descriptors more than before, " << live_then << " sessions live at the end of the loops, "
            << live() << " once the service answered logouts at once\n";
  EXPECT_LT(most.load() - before, 16u);
  EXPECT_TRUE(answers(*tray));
}

}  // namespace
