// The built agent over many starts and a long run.
//
// KillNine: the agent started, written to by a tray (a login, then settings
// changes), and killed with SIGKILL at a random moment, again and again:
// every time the key file keeps its bytes, the database opens with its key,
// passes its integrity check and holds every row the agent had confirmed,
// and the agent starts again with the same device. MG_KILL9_ITERATIONS sets
// the rounds (3 by default, so that ctest runs it as a smoke test;
// bench/endurance runs 100).
//
// Soak: a service that answers every request with 500 and eight trays asking
// for the state every 100 ms (MG_SOAK_POLL_MS); the agent's resident memory and open file
// descriptors sampled after a warm-up and at the end. Runs only when
// MG_SOAK_SECONDS is set (bench/endurance), and prints its figures: memory
// goals are benchmarks, not assertions.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::Tray;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long environment_number(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtol(text, nullptr, 10);
}

// The three settings a tray may change freely (Wi-Fi protection would touch
// the firewall), numbered 0..7 so that each round writes a value it can find
// again.
ipc::Settings settings_numbered(unsigned n) {
  ipc::Settings settings;
  settings.disconnect_on_quit = (n & 1U) != 0;
  settings.launch_on_login = (n & 2U) != 0;
  settings.desktop_notifications = (n & 4U) != 0;
  return settings;
}
unsigned number_of(const ipc::Settings& settings) {
  return (settings.disconnect_on_quit ? 1U : 0U) | (settings.launch_on_login ? 2U : 0U) |
         (settings.desktop_notifications ? 4U : 0U);
}

class EnduranceTest : public tests::support::AgentFixture {
 protected:

  // Starts the agent and gives the device uuid of this start's line.
  std::string start_and_read_uuid() {
    harness().start_agent();
    if (HasFatalFailure()) return {};
    ++starts_;
    const bool logged = tests::support::wait_until([&] { return harness().start_lines().size() >= starts_; });
    EXPECT_TRUE(logged) << "no start line";
    if (!logged) return {};
    const auto start = tests::support::parse_start_line(harness().start_lines()[starts_ - 1]);
    return start ? start->uuid : std::string();
  }

  void kill_agent() {
    const pid_t pid = agent_pid();
    ASSERT_GT(pid, 0) << "mg-scm names no process of the agent";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(harness().manager().wait_for_state(tests::support::kAgentService, "state=STOPPED"))
        << "the killed agent is not reported stopped";
  }

  std::size_t starts_ = 0;
};

TEST_F(EnduranceTest, KillNineKeepsTheKeyTheDatabaseAndEveryConfirmedRow) {
  const long rounds = environment_number("MG_KILL9_ITERATIONS", 3);
  // MG_KILL9_SEED replays the moments of an earlier run.
  const auto seed = static_cast<unsigned>(environment_number("MG_KILL9_SEED", std::random_device{}()));
  std::mt19937 rng(seed);
  std::printf("kill -9: %ld rounds, MG_KILL9_SEED=%u\n", rounds, seed);

  const std::string uuid = start_and_read_uuid();
  ASSERT_FALSE(uuid.empty());
  const std::string key_bytes = read_file(key_file());
  ASSERT_FALSE(key_bytes.empty());
  {
    auto first = tray();
    ASSERT_TRUE(first);
    ASSERT_NO_FATAL_FAILURE(log_in(*first));
    // The control policy comes after the login; settings sent before it
    // would be reset to its defaults.
    ASSERT_TRUE(tests::support::wait_until([&] {
      auto state = first->request_state();
      return state && state->settings.policy.has_value();
    })) << "no control policy";
    auto applied = first->apply_settings(settings_numbered(0));
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(number_of(applied->settings), 0u);
  }
  // The settings that the agent has confirmed, and those sent after them
  // that it may or may not have stored when it died.
  unsigned confirmed = 0;
  std::vector<unsigned> maybe;
  bool first_round = true;

  long survived = 0;
  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!first_round) {
      ASSERT_EQ(start_and_read_uuid(), uuid) << "the agent came back as another device";
    }
    first_round = false;
    // One round in four dies while it starts; the others while they write,
    // with the tray still connected.
    std::optional<Tray> writer;
    if (rng() % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    } else {
      writer = tray();
      ASSERT_TRUE(writer);
      const unsigned value = static_cast<unsigned>(rng() % 8);
      auto applied = writer->apply_settings(settings_numbered(value));
      ASSERT_TRUE(applied) << applied.error().message();
      ASSERT_EQ(number_of(applied->settings), value);
      confirmed = value;
      maybe.clear();
      // More changes on their way when the end comes.
      for (int i = 0; i < 4; ++i) {
        const unsigned next = static_cast<unsigned>(rng() % 8);
        ipc::Settings settings = settings_numbered(next);
        settings.policy = applied->settings.policy;
        if (!writer->client().send({ipc::msg::Settings{std::move(settings)}, writer->next_id()})) break;
        maybe.push_back(next);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    }
    ASSERT_NO_FATAL_FAILURE(kill_agent());

    EXPECT_EQ(read_file(key_file()), key_bytes) << "the key file changed";
    const auto stored = query(
        "PRAGMA integrity_check;\n"
        "SELECT uuid FROM device;\n"
        "SELECT count(*) FROM session;\n"
        "SELECT disconnect_on_quit + 2 * launch_on_login + 4 * desktop_notifications FROM settings "
        "WHERE uid = (SELECT uid FROM session LIMIT 1);\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stored.out.size();) {
      const auto end = stored.out.find('\n', at);
      lines.push_back(stored.out.substr(at, end - at));
      at = end == std::string::npos ? stored.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << stored.out;
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1], "ok") << "integrity check";
    EXPECT_EQ(lines[2], uuid);
    EXPECT_EQ(lines[3], "1") << "the session is gone";
    std::vector<std::string> allowed{std::to_string(confirmed)};
    for (unsigned n : maybe) allowed.push_back(std::to_string(n));
    EXPECT_THAT(allowed, ::testing::Contains(lines[4])) << "confirmed " << confirmed;
    if (HasFailure()) break;
    ++survived;
  }
  // And once more after the last kill.
  EXPECT_EQ(start_and_read_uuid(), uuid);
  std::printf("kill -9 rounds survived: %ld of %ld\n", survived, rounds);
}

struct Sample {
  long rss_kb = 0;
  long fds = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++s.fds;
  }
  return s;
}

TEST_F(EnduranceTest, SoakAgainstARefusingServiceWithEightTrays) {
  const long seconds = environment_number("MG_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "set MG_SOAK_SECONDS to run the soak (bench/endurance)";
  const long warm_up = environment_number("MG_SOAK_WARM_UP_SECONDS", 30);
  // Each tray's pause between two requests.
  const std::chrono::milliseconds pause(environment_number("MG_SOAK_POLL_MS", 100));

  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto worker = tray();
  ASSERT_TRUE(worker);
  ASSERT_NO_FATAL_FAILURE(log_in(*worker));
  server().set_fault(fake_mg::Reply::json(R"({"detail":"Internal server error"})", 500));
  // Reconnects and policy syncs, all refused from now on.
  ASSERT_TRUE(worker->client().send({ipc::msg::Identify{}, worker->next_id()}));

  std::vector<Tray> trays;
  for (int i = 0; i < 8; ++i) {
    auto next = tray();
    ASSERT_TRUE(next);
    trays.push_back(std::move(*next));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::atomic<long> unanswered{0};
  std::vector<std::jthread> pollers;
  for (Tray& t : trays) {
    pollers.emplace_back([&t, &stop, &answered, &unanswered, pause] {
      while (!stop.load()) {
        if (t.request_state()) {
          ++answered;
        } else {
          ++unanswered;
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }

  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::seconds(warm_up));
  const Sample start = sample(pid);
  const long requests_at_start = static_cast<long>(server().request_count());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Sample end = sample(pid);
  const long requests = static_cast<long>(server().request_count()) - requests_at_start;
  stop = true;
  pollers.clear();

  std::printf("soak %lds (after %lds warm-up): RSS %ld kB -> %ld kB (%+ld kB), fds %ld -> %ld (%+ld), "
              "RequestState answered %ld, unanswered %ld, requests to the service %ld\n",
              seconds, warm_up, start.rss_kb, end.rss_kb, end.rss_kb - start.rss_kb, start.fds, end.fds,
              end.fds - start.fds, answered.load(), unanswered.load(), requests);
  EXPECT_EQ(agent_pid(), pid) << "the agent restarted or died";
  EXPECT_TRUE(agent_running());
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
