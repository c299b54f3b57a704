// The built agent against a management service that misbehaves: every
// request it makes (login, connect, company and control policy, telemetry)
// answered with an error status, a time-out, a dropped connection, malformed
// or ambiguous JSON, or a certificate for another host. Through each fault
// the agent keeps running, keeps every endpoint at or under its back-off,
// and keeps answering its trays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tests::support::Tray;

// How long each fault is watched. Long enough for a request loop to show as
// dozens of requests, short enough for the whole matrix to stay near a minute.
constexpr auto kWindow = 8s;
// Any one endpoint asked more often than this within the window is a loop:
// the agent's slowest honest pace is a retry every 3 s (four attempts a
// fetch), a few fetches started by the tray's own requests, and telemetry's
// two upload attempts a flush.
constexpr std::size_t kMostRequestsPerEndpoint = 12;
// New connections within the window while every handshake fails.
constexpr std::uint64_t kMostConnections = 30;

struct Fault {
  const char* name;
  // None: the fault is the certificate, not the answer.
  std::optional<fake_mg::Reply> reply;
};

std::vector<Fault> faults() {
  return {
      {"500", fake_mg::Reply::json(R"({"detail":"Internal server error"})", 500)},
      {"timeout", fake_mg::Reply::hang()},
      {"dropped connection", fake_mg::Reply::drop()},
      {"malformed JSON", fake_mg::Reply::json(R"({"token":"t","type":"internal",)")},
      {"duplicate key", fake_mg::Reply::json(R"({"token":"t1","type":"internal","token":"t2"})")},
      {"wrong-host certificate", std::nullopt},
      // Last: a 401 signs the account out.
      {"401", fake_mg::Reply::json(R"({"detail":"Authentication credentials were not provided."})", 401)},
  };
}

struct Observed {
  std::map<std::string, std::size_t> per_path;
  std::uint64_t connections = 0;
  int round_trips = 0;
  int failed_round_trips = 0;
  std::chrono::milliseconds slowest{0};
  bool always_running = true;
  // What the tray was told of its login lookup.
  std::string lookup;
};

class FaultMatrixTest : public tests::support::AgentFixture {
 protected:
  // Applies `fault`, has the tray ask for everything that reaches the
  // service, and watches for `kWindow` while a second tray asks for the
  // state once a second.
  Observed watch(const Fault& fault, Tray& worker, Tray& observer) {
    server().clear_requests();
    const auto connections = server().connections_accepted();
    if (fault.reply) {
      server().set_fault(fault.reply);
    } else {
      server().present_wrong_host(true);
    }
    // Identify: reconnect and sync the company and control policy; then a
    // login lookup and a connect of the tray's own. Their answers may wait
    // for the fault's time-outs: the observer does not.
    EXPECT_TRUE(worker.client().send({ipc::msg::Identify{}, worker.next_id()}));
    const std::uint32_t lookup = worker.next_id();
    EXPECT_TRUE(worker.client().send({ipc::msg::QueryUserType{"bob@example.com"}, lookup}));
    EXPECT_TRUE(worker.client().send({ipc::msg::Connect{}, worker.next_id()}));

    Observed seen;
    const auto end = std::chrono::steady_clock::now() + kWindow;
    while (std::chrono::steady_clock::now() < end) {
      const auto asked = std::chrono::steady_clock::now();
      auto state = observer.request_state(5s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
      ++seen.round_trips;
      if (!state) {
        ++seen.failed_round_trips;
        ADD_FAILURE() << fault.name << ": RequestState unanswered: " << state.error().message();
      }
      seen.slowest = std::max(seen.slowest, took);
      seen.always_running = seen.always_running && agent_running();
      std::this_thread::sleep_for(1s - std::min(took, std::chrono::milliseconds(1s)));
    }
    for (const auto& request : server().requests()) ++seen.per_path[request.path];
    seen.connections = server().connections_accepted() - connections;
    // The tray's own lookup ends, and ends as a failure: a time-out at the
    // latest, never an answer made of what the fault sent.
    auto answer = worker.next<ipc::msg::UserType>([lookup](const ipc::MessageWrapper& w) { return w.id == lookup; }, 20s);
    if (!answer) {
      ADD_FAILURE() << fault.name << ": the login lookup was never answered: " << answer.error().message();
      seen.lookup = "unanswered";
    } else if (answer->value) {
      ADD_FAILURE() << fault.name << ": the login lookup succeeded";
      seen.lookup = "succeeded";
    } else {
      seen.lookup = answer->value.error();
    }

    server().set_fault(std::nullopt);
    server().present_wrong_host(false);
    return seen;
  }
};

TEST_F(FaultMatrixTest, TheAgentRunsPacesItsRequestsAndAnswersTraysThroughEveryFault) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto worker = tray();
  ASSERT_TRUE(worker);
  auto observer = tray();
  ASSERT_TRUE(observer);
  ASSERT_NO_FATAL_FAILURE(log_in(*worker));

  std::printf("| fault | requests per endpoint in %llds | new connections | RequestState ok | slowest | login lookup |\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()));
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    const Observed seen = watch(fault, *worker, *observer);
    std::string counts;
    for (const auto& [path, n] : seen.per_path) {
      counts += (counts.empty() ? "" : ", ") + path + " " + std::to_string(n);
      EXPECT_LE(n, kMostRequestsPerEndpoint) << path << " asked in a loop";
    }
    std::printf("| %s | %s | %llu | %d/%d | %lld ms | %s |\n", fault.name, counts.empty() ? "none" : counts.c_str(),
                static_cast<unsigned long long>(seen.connections), seen.round_trips - seen.failed_round_trips,
                seen.round_trips, static_cast<long long>(seen.slowest.count()), seen.lookup.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(seen.always_running);
    EXPECT_EQ(seen.failed_round_trips, 0);
    EXPECT_LE(seen.connections, kMostConnections);
    if (!fault.reply) {
      EXPECT_TRUE(seen.per_path.empty()) << "a request went through a certificate for another host";
    }

    // Back to a sound service: still answering, and signed in again when
    // the fault signed the account out.
    auto state = observer->request_state();
    ASSERT_TRUE(state) << state.error().message();
    if (!state->identity.logged_in) ASSERT_NO_FATAL_FAILURE(log_in(*worker));
  }
  EXPECT_TRUE(agent_running());
  EXPECT_EQ(log_count(" ERROR manager: panic"), 0u);
}

}  // namespace
