// One tray connection through the flows a user runs, step by step: signing
// in with a password and with a one-time code, new Settings, Connect and
// Disconnect, a pause where the company's policy turns Disconnect into one,
// Logout and signing in again. After each step the tray must come to show
// what the agent answers a RequestState with at that moment, and what the
// step leads to; nothing it receives later may take it back.
//
// The answer to compare with comes from a second connection of the same
// account, so that asking never puts a fresh State into the stream of the
// tray under test: that tray must get there from what the agent sent it
// unasked.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/codec/diagnostic.hpp"
#include "support/world.hpp"

namespace {

using namespace std::chrono_literals;
using acceptance::kPatience;
using acceptance::Tray;
using ipc::ConnectionState;
namespace paths = fake_mg::paths;

// The company's policy with `allow_disconnect` as given.
std::string control_policy(std::string_view allow_disconnect) {
  return R"({"wifi_protection":"default_false","launch_on_login":"default_true",)"
         R"("disconnect_on_quit":"default_false","allow_logout":true,"allow_disconnect":")" +
         std::string(allow_disconnect) + R"(","device_exemptions":[]})";
}

// A State as the tray shows it, without the traffic counters, which move on
// their own.
ipc::State without_traffic(ipc::State state) {
  state.traffic.reset();
  return state;
}

bool signed_in_and_connected(const ipc::State& s) {
  return s.identity.logged_in && s.branding && s.settings.policy && s.connection.state == ConnectionState::Connected &&
         !s.connection.reconnect_deadline;
}

bool signed_out(const ipc::State& s) {
  return !s.identity.logged_in && s.identity.username.empty() && !s.identity.display_name &&
         s.connection.state == ConnectionState::Disconnected;
}

struct Step {
  std::string_view name;
  // Sends the step's requests, and waits for their direct answers; false
  // (with a failure recorded) when the agent answered otherwise.
  std::function<bool(Tray&)> act;
  // What the agent's state shows once the step has had its effect.
  std::function<bool(const ipc::State&)> done;
};

class TrayFlowsTest : public acceptance::AcceptanceTest {
 protected:
  // Reads what `tray` was sent before the answer to a request sent now
  // (requests of a connection are answered one after another, in order).
  static bool catch_up(Tray& tray) {
    return tray.ask<ipc::msg::AzClientId>(ipc::msg::FetchAzClientId{}).has_value();
  }

  // What a RequestState answers now, as `observer` was shown it.
  static std::optional<ipc::State> requested(Tray& observer) {
    if (!observer.send(ipc::msg::RequestState{}) || !catch_up(observer)) return std::nullopt;
    return observer.state();
  }

  // Waits until `tray` shows what RequestState answers and `done` holds for
  // it; a failure naming `step` after the deadline.
  static bool settles(Tray& tray, Tray& observer, const Step& step) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
    std::optional<ipc::State> answer;
    for (;;) {
      if (!catch_up(tray)) {
        ADD_FAILURE() << step.name << ": the tray's connection failed";
        return false;
      }
      answer = requested(observer);
      if (!answer) {
        ADD_FAILURE() << step.name << ": the observing connection failed";
        return false;
      }
      if (step.done(*answer) && without_traffic(tray.state()) == without_traffic(*answer)) return true;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << step.name << ": the tray was left showing\n  "
                  << base::codec::diagnostic(without_traffic(tray.state())) << "\nwhere RequestState answers\n  "
                  << base::codec::diagnostic(without_traffic(*answer));
    return false;
  }

  bool password_login(Tray& tray) {
    auto result = tray.password_login(world().email(), world().password());
    if (!result) return false;
    EXPECT_EQ(*result, ipc::LoginResult{});
    return *result == ipc::LoginResult{};
  }

  bool code_login(Tray& tray) {
    auto challenged = tray.password_login(world().email(), world().password());
    if (!challenged) return false;
    EXPECT_TRUE(challenged->challenge) << "no one-time code asked for";
    auto result = tray.verify_mfa(world().mfa_code());
    if (!result) return false;
    EXPECT_EQ(*result, ipc::LoginResult{});
    return *result == ipc::LoginResult{};
  }
};

TEST_F(TrayFlowsTest, EachStepLeavesTheTrayShowingWhatTheAgentAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = world().tray();
  auto observer = world().tray();
  ASSERT_TRUE(tray && observer);
  fake_mg::FakeMg& service = world().service();

  const std::vector<Step> steps = {
      {"the greeting", [](Tray&) { return true; }, signed_out},
      {"sign in with a password", [&](Tray& t) { return password_login(t); }, signed_in_and_connected},
      {"new settings",
       [](Tray& t) {
         ipc::Settings settings = t.state().settings;
         settings.desktop_notifications = !settings.desktop_notifications;
         settings.launch_on_login = !settings.launch_on_login;
         return t.send(ipc::msg::Settings{settings});
       },
       [](const ipc::State& s) { return s.settings.desktop_notifications && !s.settings.launch_on_login; }},
      {"disconnect", [](Tray& t) { return t.send(ipc::msg::Disconnect{}); },
       [](const ipc::State& s) {
         return s.identity.logged_in && s.connection.state == ConnectionState::Disconnected &&
                !s.connection.reconnect_deadline;
       }},
      {"connect", [](Tray& t) { return t.send(ipc::msg::Connect{}); }, signed_in_and_connected},
      {"log out", [](Tray& t) { return t.send(ipc::msg::Logout{}); }, signed_out},
      {"sign in with a one-time code under a pause policy",
       [&](Tray& t) {
         service.on("GET", std::string(paths::kControlPolicy), fake_mg::Reply::json(control_policy("Pause")));
         world().require_mfa(true);
         return code_login(t);
       },
       [](const ipc::State& s) {
         return signed_in_and_connected(s) && s.settings.policy->allow_disconnect == ipc::DisconnectPolicy::Pause;
       }},
      {"disconnect, which pauses", [](Tray& t) { return t.send(ipc::msg::Disconnect{}); },
       [](const ipc::State& s) {
         return s.identity.logged_in && s.connection.state == ConnectionState::Disconnected &&
                s.connection.reconnect_deadline;
       }},
      {"connect before the pause ends", [](Tray& t) { return t.send(ipc::msg::Connect{}); },
       signed_in_and_connected},
      {"log out again", [](Tray& t) { return t.send(ipc::msg::Logout{}); }, signed_out},
      {"sign in again with a password",
       [&](Tray& t) {
         service.on("GET", std::string(paths::kControlPolicy), fake_mg::Reply::json(control_policy("Unrestricted")));
         world().require_mfa(false);
         return password_login(t);
       },
       [](const ipc::State& s) {
         return signed_in_and_connected(s) &&
                s.settings.policy->allow_disconnect == ipc::DisconnectPolicy::Unrestricted;
       }},
  };

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.act(*tray)) << step.name;
    ASSERT_TRUE(settles(*tray, *observer, step)) << step.name;
    if (tray->state().connection.state == ConnectionState::Connected) EXPECT_TRUE(world().register_device_key());
  }
}

// Two trays of one account sign in at once: B has looked the name up when A
// looks it up as well and signs in, which ends the account's sign-in. B's
// password is answered all the same, with an error that sends its user back
// to the start, and the account stays signed in.
TEST_F(TrayFlowsTest, TwoTraysSigningInAtOnceAreBothAnswered) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto a = world().tray();
  ASSERT_TRUE(a);
  auto b = world().tray();
  ASSERT_TRUE(b);
  auto looked_up = b->ask<ipc::msg::UserType>(ipc::msg::QueryUserType{world().email()});
  ASSERT_TRUE(looked_up && looked_up->value);
  auto signed_in = a->password_login(world().email(), world().password());
  ASSERT_TRUE(signed_in);
  EXPECT_FALSE(signed_in->error);

  auto answer = b->ask<ipc::msg::LoginResult>(ipc::msg::Login{world().email(), base::Secret(world().password())});
  ASSERT_TRUE(answer) << "the second tray's login was never answered";
  EXPECT_TRUE(answer->value.error);
  EXPECT_TRUE(b->wait_state([](const ipc::State& s) { return s.identity.logged_in; }, "signed in"));
  EXPECT_EQ(world().service().requests_to(paths::kLoginPassword).size(), 1u);
}

}  // namespace
