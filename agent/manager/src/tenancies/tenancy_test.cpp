// The command loop of a tenancy, on the manual clock, with a fake tunnel,
// the fake management service and a real database.

#include "manager/src/tenancies/tenancy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/eventually.hpp"
#include "base/async/task.hpp"
#include "manager/src/tenancies/test_fixture.hpp"
#include "support/fake_mg/defaults.hpp"

namespace manager::tenancies {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ipc::ConnectionState;
using wireguard::Intent;
namespace wg = wireguard::wg_event;

ipc::LocalDateTime plus(const ipc::LocalDateTime& time, std::chrono::nanoseconds span) {
  return ipc::LocalDateTime::from_local_time(time.to_local_time() + span);
}

std::string deadline_text(const ipc::LocalDateTime& time) {
  std::string text = time.to_string();
  text[text.find('T')] = ' ';
  return text;
}

std::size_t count(const std::vector<std::string>& calls, std::string_view call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

class LoopTest : public TenancyTest {
 protected:
  using TenancyTest::TenancyTest;

  // A connected tenancy with an applied zone configuration and an installed
  // tunnel.
  TenancyHandle connected(std::optional<platform::OsUser> user = kAlice, bool teleported = false) {
    TenancyHandle handle = add(std::move(user));
    send(handle, cmd::Connect{});
    send(handle, cmd::ConfigResponse{zone_answer(7, teleported)});
    send(handle, cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Installed}});
    EXPECT_EQ(sync(handle).state, ConnectionState::Connected);
    return handle;
  }

  using LoopGate = std::optional<base::async::MutexGuard<std::monostate>>;
  // Keeps the loop busy (in Shutdown) while the guard lives, so that the
  // commands sent meanwhile queue up in a known order.
  LoopGate hold_loop(const TenancyHandle& handle) {
    LoopGate gate = tunnel()->hold_shutdown();
    if (!gate) return gate;
    send(handle, cmd::Shutdown{});
    EXPECT_TRUE(eventually([&] { return count(tunnel()->calls(), "shutdown_tunnel") == 1; }));
    return gate;
  }

  // Once the pause timer has fired (its command queued behind the one sent
  // while the loop was held), frees the loop and waits until it has handled
  // both.
  void release_after_the_timer(LoopGate& gate) {
    ASSERT_TRUE(eventually([&] { return !lines_with("Reconnecting (").empty(); }));
    const std::size_t handled = lines_with("Message: ").size();
    gate.reset();
    ASSERT_TRUE(eventually([&] { return lines_with("Message: ").size() >= handled + 2; }));
  }
};

// ---- intent and the tunnel ----

TEST_F(LoopTest, ConnectSetsTheIntentAndWakesTheTunnelOnlyWhenItChanges) {
  TenancyHandle handle = add(kAlice);
  EXPECT_EQ(sync(handle).state, ConnectionState::Disconnected);
  send(handle, cmd::Connect{});
  EXPECT_EQ(sync(handle).state, ConnectionState::Connecting);
  send(handle, cmd::Connect{});
  sync(handle);
  EXPECT_EQ(tunnel()->intent(), Intent::Connected);
  EXPECT_EQ(count(tunnel()->calls(), "set_tunnel_intent(Connected)"), 2u);
  EXPECT_EQ(tunnel()->wakes(), 1u);
  // Nothing is published: the change reaches the tray through the tunnel.
  EXPECT_THAT(log_.without_time(), Contains("DEBUG manager::tenancies::tenancy: Message: Connect").Times(2));
}

TEST_F(LoopTest, DisconnectGivesThePeerBackUnlessTeleported) {
  store_session(kAlice.sid);
  TenancyHandle handle = connected(kAlice, /*teleported=*/true);
  const std::string key = wireguard::encode_wireguard_key(run(tenancy_pubkey(handle)).value());

  send(handle, cmd::Disconnect{});
  ipc::Connection down = sync(handle);
  EXPECT_EQ(down.state, ConnectionState::Disconnecting);
  EXPECT_TRUE(down.wants_teleport);
  EXPECT_EQ(count(tunnel()->calls(), "remove_non_interrupting_config"), 0u);
  EXPECT_TRUE(tunnel()->config().has_value());

  // The same after a configuration outside a teleport zone: now the peer goes.
  send(handle, cmd::ConfigResponse{zone_answer(8, false)});
  send(handle, cmd::Disconnect{});
  down = sync(handle);
  EXPECT_FALSE(down.wants_teleport);
  EXPECT_EQ(count(tunnel()->calls(), "remove_non_interrupting_config"), 1u);
  EXPECT_FALSE(tunnel()->config().has_value());
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return !server_.requests_to(fake_mg::paths::kPeerDisconnect).empty(); }));
  const auto requests = server_.requests_to(fake_mg::paths::kPeerDisconnect);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"public_key":")" + key + R"("})");
  EXPECT_EQ(tunnel()->intent(), Intent::Disconnected);
}

// A tray toggling the tunnel as fast as it can: each deletion goes out only
// once the one before it has been answered, and the Disconnects made
// meanwhile share the one after it.
TEST_F(LoopTest, DisconnectsWhileAPeerDeletionIsOnItsWayShareTheNextOne) {
  constexpr auto kAnswerDelay = 300ms;
  fake_mg::Reply answer = fake_mg::Reply::json("{}");
  answer.delay = kAnswerDelay;
  server_.on("POST", std::string(fake_mg::paths::kPeerDisconnect), answer);
  const std::string token = store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const auto deletions = [&] { return server_.requests_to(fake_mg::paths::kPeerDisconnect); };

  for (int i = 0; i < 50; ++i) {
    send(handle, cmd::Connect{});
    send(handle, cmd::Disconnect{});
  }
  sync(handle);
  ASSERT_TRUE(eventually([&] { return deletions().size() >= 2; }));

  const auto made = deletions();
  for (std::size_t i = 1; i < made.size(); ++i) {
    EXPECT_GE(made[i].received_at - made[i - 1].received_at, kAnswerDelay) << "deletion " << i;
  }
  EXPECT_LT(made.size(), 50u);
  EXPECT_EQ(made.back().header("Authorization"), "Bearer " + token);
}

// The fake service holds the first peer deletion until the test lets it go
// (on one of its two threads; the other serves the rest), and keeps whether
// the device's peer is registered: a connect registers it, a deletion takes
// it away as it arrives. The tenancies run on one worker, as in the agent.
class HeldDeletionTest : public LoopTest {
 protected:
  HeldDeletionTest() : LoopTest(fake_mg::FakeMg::Options{.threads = 2}, kServingRuntime) {
    server_.on("POST", std::string(fake_mg::paths::kPeerConnect), [peer = peer_](const fake_mg::RecordedRequest&) {
      peer->registered = true;
      return fake_mg::Reply::json(fake_mg::config_response_json(false));
    });
    server_.on("POST", std::string(fake_mg::paths::kPeerDisconnect), [peer = peer_](const fake_mg::RecordedRequest&) {
      peer->registered = false;
      if (peer->deletions.fetch_add(1) == 0) {
        base::async::testing::eventually([&] { return peer->answer_first.load(); });
        peer->first_answered = std::chrono::steady_clock::now().time_since_epoch().count();
      }
      return fake_mg::Reply::json("{}");
    });
  }
  // The server's thread stops waiting before the server is stopped.
  ~HeldDeletionTest() override { peer_->answer_first = true; }
  HeldDeletionTest(const HeldDeletionTest&) = delete;
  HeldDeletionTest& operator=(const HeldDeletionTest&) = delete;

  struct Peer {
    std::atomic<bool> registered{false};
    std::atomic<int> deletions{0};
    std::atomic<bool> answer_first{false};
    // When the first deletion was answered, on the steady clock.
    std::atomic<std::chrono::steady_clock::rep> first_answered{0};
  };
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();

  std::size_t deletions() const { return server_.requests_to(fake_mg::paths::kPeerDisconnect).size(); }

  // Once the registration after the `registered` ones before waits (or has
  // gone out), the held deletion is answered; the registration must come
  // after that answer.
  void answer_first_once_the_registration_waits(std::size_t registered) {
    const auto registrations = [&] { return server_.requests_to(fake_mg::paths::kPeerConnect); };
    ASSERT_TRUE(eventually([&] {
      return !lines_with("Registering the peer once the deletion on its way is answered").empty() ||
             registrations().size() > registered;
    }));
    peer_->answer_first = true;
    ASSERT_TRUE(eventually([&] { return peer_->first_answered.load() != 0 && registrations().size() > registered; }));
    EXPECT_GE(registrations().at(registered).received_at.time_since_epoch().count(), peer_->first_answered.load())
        << "the registration went out while a deletion was on its way";
  }
};

// Disconnect, Disconnect, Connect: the second Disconnect's deletion is still
// waiting for the first one when the connect starts to register the peer
// again. Made once the first is answered, it would take the new
// registration away and leave the tunnel up but dead. The registration
// itself waits until the first is answered: only then is it known to have
// reached the service.
TEST_F(HeldDeletionTest, AConnectDropsTheDeletionThatWaits) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Disconnect{});
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kPeerDisconnect, 1));
  send(handle, cmd::Disconnect{});
  send(handle, cmd::Connect{});
  tunnel()->publish(wg::ConfigNeeded{});
  answer_first_once_the_registration_waits(0);
  ASSERT_TRUE(eventually([&] { return lines_with("Message: ConfigResponse").size() == 1; }));
  send(handle, cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Installed}});
  ASSERT_EQ(sync(handle).state, ConnectionState::Connected);
  ASSERT_TRUE(peer_->registered);
  ASSERT_TRUE(eventually([&] { return !lines_with("delete peer response: ").empty(); }));
  // A request of the same client's after the answer: on the one worker, a
  // deletion that followed the first would have been sent before it.
  ASSERT_TRUE(run(send_metadata(handle)));
  EXPECT_EQ(deletions(), 1u);
  EXPECT_TRUE(peer_->registered);
  EXPECT_EQ(sync(handle).state, ConnectionState::Connected);

  // A Disconnect after the connect asks again.
  send(handle, cmd::Disconnect{});
  EXPECT_TRUE(eventually([&] { return !peer_->registered; }));
  EXPECT_EQ(deletions(), 2u);
}

// Signed out and in again at once: the logout's deletion goes out at once
// (see below), and the new session's registration of the same key waits
// for its answer.
TEST_F(HeldDeletionTest, ANewSessionsRegistrationWaitsForTheLogoutsDeletion) {
  store_session(kAlice.sid);
  TenancyHandle handle = connected();
  const std::size_t registered = server_.requests_to(fake_mg::paths::kPeerConnect).size();
  send(handle, cmd::LogOut{LogoutReason::User});
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kPeerDisconnect, 1));
  ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  send(handle, cmd::Connect{});
  tunnel()->publish(wg::ConfigNeeded{});
  answer_first_once_the_registration_waits(registered);
  EXPECT_TRUE(eventually([&] { return peer_->registered.load(); }));
}

// A logout's deletion carries the token in hand, which the logout revokes on
// the service at once: it goes out at once, not after the deletion on its
// way, and with that token though the session is gone.
TEST_F(HeldDeletionTest, ALogoutsDeletionGoesOutWhileAnotherIsOnItsWay) {
  const std::string token = store_session(kAlice.sid);
  TenancyHandle handle = connected();
  send(handle, cmd::Disconnect{});
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kPeerDisconnect, 1));
  send(handle, cmd::LogOut{LogoutReason::User});
  ASSERT_TRUE(server_.wait_for_requests_to(fake_mg::paths::kPeerDisconnect, 2));
  // The service still holds the first, and the agent has not given up on it.
  EXPECT_THAT(lines_with("Error deleting peer from server"), IsEmpty());
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kPeerDisconnect).at(1).header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(run(tenancy_is_logged_in(handle)));
}

TEST_F(LoopTest, ReconnectTearsTheAdapterDownAndKeepsTheIntent) {
  TenancyHandle handle = connected();
  tunnel()->clear_calls();
  send(handle, cmd::Reconnect{});
  sync(handle);
  EXPECT_THAT(tunnel()->calls(), ElementsAre("ensure_disconnected", "wake_manager"));
  EXPECT_EQ(tunnel()->intent(), Intent::Connected);
}

TEST_F(LoopTest, UnteleportForgetsTheZoneAndBringsTheTunnelDown) {
  TenancyHandle handle = connected(kAlice, /*teleported=*/true);
  tunnel()->clear_calls();
  send(handle, cmd::Unteleport{});
  const ipc::Connection connection = sync(handle);
  EXPECT_THAT(tunnel()->calls(), ElementsAre("set_tunnel_intent(Connected)", "remove_non_interrupting_config",
                                             "ensure_disconnected", "wake_manager"));
  EXPECT_FALSE(connection.wants_teleport);
  EXPECT_EQ(connection.peer_id, std::nullopt);
}

// A tray that pauses and asks to leave a zone it is not in, again and
// again: the tunnel went down with the first pause and stays down, nothing
// is rebuilt, and the pause line is written a few times a minute with the
// count of those left out.
TEST_F(LoopTest, RepeatedPausesAndUnteleportsLeaveTheTunnelDownAndWriteAFewLines) {
  TenancyHandle handle = connected();
  send(handle, cmd::Pause{plus(local_now(), std::chrono::seconds(31))});
  sync(handle);
  tunnel()->clear_calls();
  constexpr int kRepeats = 40;
  for (int i = 0; i < kRepeats; ++i) {
    send(handle, cmd::Unteleport{});
    send(handle, cmd::Pause{plus(local_now(), std::chrono::seconds(31))});
  }
  EXPECT_EQ(sync(handle).state, ConnectionState::Disconnecting);
  EXPECT_THAT(tunnel()->calls(), ::testing::Not(Contains("set_tunnel_intent(Connected)")));
  EXPECT_THAT(tunnel()->calls(), ::testing::Not(Contains("ensure_disconnected")));
  EXPECT_EQ(lines_with("Tunnel paused for ").size(), base::log::kRepeatBurst);

  // A minute on, the next pause line tells how many were left out.
  clock_.advance(base::log::kRepeatWindow);
  send(handle, cmd::Pause{plus(local_now(), std::chrono::seconds(31))});
  sync(handle);
  EXPECT_EQ(lines_with("Tunnel paused for ").back(),
            " INFO manager::tenancies::tenancy: Tunnel paused for 31s (" +
                std::to_string(kRepeats + 1 - base::log::kRepeatBurst) + " more like it left out)");
}

TEST_F(LoopTest, AFaultInOneCommandIsLoggedAndTheLoopGoesOn) {
  TenancyHandle handle = add(kAlice);
  tunnel()->fail_shutdown(wireguard::fake::FakeTunnel::Fault::Recoverable);
  send(handle, cmd::Shutdown{});
  send(handle, cmd::Connect{});
  EXPECT_EQ(sync(handle).state, ConnectionState::Connecting);
  EXPECT_THAT(lines_with("Error in event loop"),
              ElementsAre(" WARN manager::tenancies::tenancy: Error in event loop tunnel shutdown failed"));
}

TEST_F(LoopTest, ShutdownLeavesTheTenancyTakingCommands) {
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Shutdown{});
  send(handle, cmd::Connect{});
  EXPECT_EQ(sync(handle).state, ConnectionState::Connecting);
  EXPECT_THAT(tunnel()->calls(), ElementsAre("shutdown_tunnel", "set_tunnel_intent(Connected)"));
}

TEST_F(LoopTest, SetTunnelEnabledReachesTheTunnel) {
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::SetTunnelEnabled{false});
  sync(handle);
  EXPECT_FALSE(tunnel()->enabled());
  EXPECT_EQ(tunnel()->wakes(), 1u);
}

// ---- pause ----

TEST_F(LoopTest, PauseHoldsTheTunnelDownUntilTheDeadline) {
  TenancyHandle handle = connected();
  EventReceiver events = run(tenancy_subscribe(handle)).value();
  const ipc::LocalDateTime until = plus(local_now(), std::chrono::hours(1));

  send(handle, cmd::Pause{until});
  ipc::Connection paused = sync(handle);
  EXPECT_EQ(paused.state, ConnectionState::Disconnecting);
  EXPECT_EQ(paused.reconnect_deadline, until);
  EXPECT_EQ(lines_with("Tunnel paused for ").at(0), " INFO manager::tenancies::tenancy: Tunnel paused for 3600s");
  auto published = next_event(events);
  ASSERT_TRUE(published);
  EXPECT_TRUE(std::holds_alternative<event::ConnectionStateUpdate>(*published));

  // The pause timer and the metadata loop.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_EQ(sync(handle).reconnect_deadline, until);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return tunnel()->intent() == Intent::Connected; }));
  const ipc::Connection resumed = sync(handle);
  EXPECT_EQ(resumed.reconnect_deadline, std::nullopt);
  EXPECT_EQ(lines_with("Reconnecting (").at(0), " INFO manager::tenancies::tenancy: Reconnecting (3600s/3600s)");
}

TEST_F(LoopTest, ASecondPauseOrAConnectCancelsThePendingOne) {
  TenancyHandle handle = connected();
  const ipc::LocalDateTime first = plus(local_now(), std::chrono::minutes(10));
  const ipc::LocalDateTime second = plus(local_now(), std::chrono::minutes(20));
  send(handle, cmd::Pause{first});
  send(handle, cmd::Pause{second});
  EXPECT_EQ(sync(handle).reconnect_deadline, second);
  EXPECT_EQ(lines_with("Canceling paused tunnel reconnection task").at(0),
            "DEBUG manager::tenancies::tenancy: Canceling paused tunnel reconnection task (" + deadline_text(first) +
                ")");

  send(handle, cmd::Connect{});
  EXPECT_EQ(sync(handle).reconnect_deadline, std::nullopt);
  EXPECT_EQ(lines_with("Canceling paused tunnel reconnection task").size(), 2u);
  // No timer is left to reconnect: only the metadata loop sleeps.
  clock_.advance(std::chrono::hours(1));
  sync(handle);
  EXPECT_TRUE(lines_with("Reconnecting (").empty());
  EXPECT_EQ(clock_.sleepers(), 1u);
}

// The user pauses again just as the first pause's deadline comes: the first
// timer's command, queued behind the new Pause, must not end the new pause.
TEST_F(LoopTest, AnElapsedPauseThatWasReplacedEndsNothing) {
  TenancyHandle handle = connected();
  const ipc::LocalDateTime first = plus(local_now(), std::chrono::minutes(10));
  const ipc::LocalDateTime second = plus(local_now(), std::chrono::minutes(30));
  send(handle, cmd::Pause{first});
  sync(handle);
  // The pause timer and the metadata loop.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));

  // The loop is busy while the new Pause is queued and the first deadline
  // fires behind it.
  auto gate = hold_loop(handle);
  ASSERT_TRUE(gate);
  send(handle, cmd::Pause{second});
  clock_.advance(std::chrono::minutes(10));
  ASSERT_NO_FATAL_FAILURE(release_after_the_timer(gate));

  const ipc::Connection paused = sync(handle);
  EXPECT_EQ(paused.reconnect_deadline, second);
  EXPECT_EQ(paused.state, ConnectionState::Disconnecting);
  EXPECT_EQ(tunnel()->intent(), Intent::Disconnected);

  // The new pause's own deadline still reconnects.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(std::chrono::minutes(20));
  ASSERT_TRUE(eventually([&] { return tunnel()->intent() == Intent::Connected; }));
  EXPECT_EQ(sync(handle).reconnect_deadline, std::nullopt);
}

// A pause cancelled (Disconnect) while its timer fires: the tenancy stays
// down.
TEST_F(LoopTest, AnElapsedPauseThatWasCancelledEndsNothing) {
  TenancyHandle handle = connected();
  send(handle, cmd::Pause{plus(local_now(), std::chrono::minutes(10))});
  sync(handle);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  auto gate = hold_loop(handle);
  ASSERT_TRUE(gate);
  send(handle, cmd::Disconnect{});
  clock_.advance(std::chrono::minutes(10));
  ASSERT_NO_FATAL_FAILURE(release_after_the_timer(gate));
  // Down as the user asked (the fake tunnel never reports the adapter gone).
  EXPECT_EQ(sync(handle).state, ConnectionState::Disconnecting);
  EXPECT_EQ(tunnel()->intent(), Intent::Disconnected);
}

// A deadline that has passed (the tray's clock was behind) must not leave
// the tenancy down for good.
TEST_F(LoopTest, PauseWithAPastDeadlineReconnectsAtOnce) {
  TenancyHandle handle = connected();
  send(handle, cmd::Pause{plus(local_now(), -std::chrono::milliseconds(1500))});
  sync(handle);
  EXPECT_EQ(lines_with("Tunnel paused for ").at(0), " INFO manager::tenancies::tenancy: Tunnel paused for -1s");
  ASSERT_TRUE(eventually([&] { return tunnel()->intent() == Intent::Connected; }));
  EXPECT_EQ(lines_with(" WARN ").size(), 1u);
  EXPECT_TRUE(lines_with("invalid reconnect deadline").empty());
  EXPECT_EQ(sync(handle).reconnect_deadline, std::nullopt);
}

// 01:30 CET to 03:30 CEST is one hour, not two: the clocks go forward at 02:00.
TEST_F(LoopTest, PauseAcrossADaylightSavingChangeWaitsTheRealTime) {
  ZoneSetting zone("Europe/Berlin");
  clock_.set_wall(std::chrono::sys_days(std::chrono::year(2025) / 3 / 30) + std::chrono::minutes(30));
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Pause{*ipc::LocalDateTime::from_parts(2025, 3, 30, 3, 30, 0)});
  sync(handle);
  EXPECT_EQ(lines_with("Tunnel paused for ").at(0), " INFO manager::tenancies::tenancy: Tunnel paused for 3600s");
}

// Five seconds that straddle the change: 01:59:58 CET to 03:00:03 CEST. The
// tray sees the local deadline it asked for; the wait is the real 5 s.
TEST_F(LoopTest, AShortPauseOverTheClockChangeReconnectsOnTime) {
  ZoneSetting zone("Europe/Berlin");
  clock_.set_wall(std::chrono::sys_days(std::chrono::year(2025) / 3 / 30) + std::chrono::seconds(3598));
  TenancyHandle handle = connected();
  const ipc::LocalDateTime until = *ipc::LocalDateTime::from_parts(2025, 3, 30, 3, 0, 3);
  send(handle, cmd::Pause{until});
  EXPECT_EQ(sync(handle).reconnect_deadline, until);
  EXPECT_EQ(lines_with("Tunnel paused for ").at(0), " INFO manager::tenancies::tenancy: Tunnel paused for 5s");

  // The pause timer and the metadata loop.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(std::chrono::seconds(4));
  EXPECT_EQ(sync(handle).reconnect_deadline, until);
  EXPECT_EQ(tunnel()->intent(), Intent::Disconnected);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return tunnel()->intent() == Intent::Connected; }));
  EXPECT_EQ(sync(handle).reconnect_deadline, std::nullopt);
  EXPECT_EQ(lines_with("Reconnecting (").at(0), " INFO manager::tenancies::tenancy: Reconnecting (5s/5s)");
}

// ---- queries ----

TEST_F(LoopTest, QueriesAnswerFromTheAppliedConfiguration) {
  TenancyHandle handle = add(kAlice);
  EXPECT_EQ(run(tenancy_peer_id(handle)), std::nullopt);
  EXPECT_EQ(run(tenancy_endpoint(handle)), std::nullopt);
  EXPECT_EQ(run(tenancy_traffic_data(handle)).value(), std::nullopt);

  send(handle, cmd::Connect{});
  send(handle, cmd::ConfigResponse{zone_answer(7)});
  EXPECT_EQ(run(tenancy_peer_id(handle)), 7u);
  EXPECT_EQ(run(tenancy_endpoint(handle))->to_string(), "203.0.113.7:51820");
  tunnel()->set_traffic(data_model::TrafficData{.tx = 10, .rx = 20});
  EXPECT_EQ(run(tenancy_traffic_data(handle)).value(), (data_model::TrafficData{.tx = 10, .rx = 20}));
}

TEST_F(LoopTest, PrivateProbeIsGivenOnlyWhileConnected) {
  // The fetch that the broken configuration starts stays unanswered.
  store_session(kAlice.sid);
  server_.on("POST", std::string(fake_mg::paths::kPeerConnect), fake_mg::Reply::hang());
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Connect{});
  send(handle, cmd::ConfigResponse{zone_answer(7)});
  // Connecting: the tunnel is not up yet.
  EXPECT_EQ(run(tenancy_private_probe(handle)), std::nullopt);
  send(handle, cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Installed}});
  EXPECT_EQ(run(tenancy_private_probe(handle)), data_model::parse_ip_address("10.8.0.1"));
  // Offline, then Retrying.
  send(handle, cmd::TunnelEvent{wg::Offline{}});
  EXPECT_EQ(run(tenancy_private_probe(handle)), std::nullopt);
  send(handle, cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Installed}});
  const auto config = tunnel()->config();
  ASSERT_TRUE(config);
  send(handle, cmd::TunnelEvent{wg::BrokenConfig{wireguard::conn_probe_error::DnsProbe{},
                                                 wireguard::hash_tunnel_config(*config)}});
  EXPECT_EQ(sync(handle).state, ConnectionState::Retrying);
  EXPECT_EQ(run(tenancy_private_probe(handle)), std::nullopt);
}

TEST_F(LoopTest, MatchesUserComparesTheSidExactly) {
  TenancyHandle alice = add(kAlice);
  TenancyHandle nobody = add(std::nullopt);
  std::string lower = kAlice.sid;
  lower[0] = 's';
  EXPECT_TRUE(run(tenancy_matches_user(alice, kAlice.sid)));
  EXPECT_FALSE(run(tenancy_matches_user(alice, lower)));
  EXPECT_FALSE(run(tenancy_matches_user(nobody, kAlice.sid)));
  EXPECT_FALSE(run(tenancy_matches_user(nobody, "default")));
  EXPECT_EQ(lines_with("Matches ").at(0), "DEBUG manager::tenancies::tenancy: Matches " + kAlice.sid + " true");
}

TEST_F(LoopTest, PublicKeysAreX25519OfFreshPrivateKeys) {
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  const PublicKey a = run(tenancy_pubkey(alice)).value();
  const PublicKey b = run(tenancy_pubkey(bob)).value();
  EXPECT_NE(a, b);
  EXPECT_NE(a, PublicKey{});
  // The pair as generated: the public key is the private key's X25519 image.
  base::codec::RandomSource& random = base::codec::system_random();
  const KeyPair pair = generate_key_pair(random);
  EXPECT_EQ(pair.public_key, wireguard::public_key_from_private(pair.private_key));
}

// ---- events ----

TEST_F(LoopTest, ASubscriberSeesOnlyLaterEvents) {
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::BroadcastToClients{ipc::msg::Ping{}});
  sync(handle);
  EventReceiver events = run(tenancy_subscribe(handle)).value();
  send(handle, cmd::BroadcastToClients{ipc::msg::ShowWindow{}});
  auto got = next_event(events);
  ASSERT_TRUE(got);
  auto* broadcast = std::get_if<event::BroadcastToClients>(&*got);
  ASSERT_TRUE(broadcast);
  EXPECT_TRUE(std::holds_alternative<ipc::msg::ShowWindow>(broadcast->value));
}

TEST_F(LoopTest, StateChangesCarryTelemetryAndTrafficDoesNot) {
  TenancyHandle handle = connected();
  (void)telemetry_records();
  EventReceiver events = run(tenancy_subscribe(handle)).value();

  send(handle, cmd::TunnelEvent{wg::TrafficData{.data = {.tx = 1, .rx = 2}, .peer = 7}});
  send(handle, cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Uninstalled}});
  sync(handle);

  auto traffic = next_event(events);
  ASSERT_TRUE(traffic);
  EXPECT_EQ(std::get<event::TrafficData>(*traffic), (event::TrafficData{.data = {.tx = 1, .rx = 2}, .peer = 7}));
  auto update = next_event(events);
  ASSERT_TRUE(update);
  EXPECT_TRUE(std::holds_alternative<event::ConnectionStateUpdate>(*update));

  const auto records = telemetry_records();
  ASSERT_EQ(records.size(), 1u);
  const auto* state = records[0].get_if<clients::telemetry::ConnectionState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, ConnectionState::Connecting);
  EXPECT_EQ(state->tenant, kAlice.sid);
  EXPECT_EQ(state->peer, 7u);
  // The traffic report's line is written at TRACE, every other at DEBUG.
  EXPECT_EQ(lines_with("TRACE manager::tenancies::tenancy: Message: TunnelEvent(TrafficData").size(), 1u);
  EXPECT_EQ(lines_with("DEBUG manager::tenancies::tenancy: Message: TunnelEvent(TunnelState(Uninstalled))").size(),
            1u);
}

TEST_F(LoopTest, OfflineAndTheGatewayAreSharedByEveryTenancy) {
  // Each connects while its account holds the active session: one tunnel
  // of the two is enabled at a time.
  run(push_active_users(collection(), {{1, kAlice}}));
  TenancyHandle alice = connected(kAlice);
  run(push_active_users(collection(), {{2, kBob}}));
  TenancyHandle bob = connected(kBob);
  send(alice, cmd::TunnelEvent{wg::Offline{}});
  send(alice, cmd::TunnelEvent{wg::DefaultGateway{data_model::parse_ip_address("192.0.2.1")}});
  sync(alice);
  const ipc::Connection seen_by_bob = sync(bob);
  EXPECT_EQ(seen_by_bob.state, ConnectionState::Offline);
  EXPECT_EQ(seen_by_bob.local_gateway, "192.0.2.1");

  send(bob, cmd::TunnelEvent{wg::DefaultGateway{std::nullopt}});
  send(bob, cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Installed}});
  sync(bob);
  run(push_active_users(collection(), {{1, kAlice}}));
  const ipc::Connection seen_by_alice = sync(alice);
  EXPECT_EQ(seen_by_alice.state, ConnectionState::Connected);
  EXPECT_EQ(seen_by_alice.local_gateway, std::nullopt);
}

// ---- the State a tray is shown ----

// Each input of a State, changed once: the next State shows the change. A
// change sent as a command is queued while the loop is busy, so the State
// asked right after it must wait for the loop rather than take the snapshot
// published before it; afterwards the State comes from the new snapshot.
TEST_F(LoopTest, EveryChangeOfAStatesInputsReachesTheNextState) {
  using Command = std::function<TenancyCommand()>;
  struct Case {
    std::string_view name;
    // Sent before the first State, and how the tenancy is made.
    std::vector<Command> setup;
    // A command, or else a change made outside the loop.
    Command command;
    std::function<void(std::size_t tunnel)> outside;
    std::function<bool(const StateView&)> shows;
  };
  const Command connect = [] { return TenancyCommand(cmd::Connect{}); };
  const Command configured = [] { return TenancyCommand(cmd::ConfigResponse{zone_answer(7)}); };
  const Command installed = [] {
    return TenancyCommand(cmd::TunnelEvent{wg::TunnelState{wireguard::AdapterState::Installed}});
  };
  const data_model::MgUser user{.id = "u-1", .email = "user@example.com", .mfa_mode = "totp", .can_teleport = true};
  const ipc::LocalDateTime until = plus(local_now(), std::chrono::hours(1));
  const std::vector<Case> cases = {
      {"intent", {}, connect, {}, [](const StateView& v) { return v.connection.state == ConnectionState::Connecting; }},
      {"applied configuration", {connect}, configured, {},
       [](const StateView& v) { return v.connection.peer_id == 7u && v.connection.zone_name == "Office"; }},
      {"tunnel report", {connect, configured}, installed, {},
       [](const StateView& v) { return v.connection.state == ConnectionState::Connected; }},
      {"pause", {connect, configured, installed}, [until] { return TenancyCommand(cmd::Pause{until}); }, {},
       [until](const StateView& v) { return v.connection.reconnect_deadline == until; }},
      {"tunnel enabled", {connect}, [] { return TenancyCommand(cmd::SetTunnelEnabled{false}); }, {},
       [](const StateView& v) { return v.connection.state == ConnectionState::Disabled; }},
      {"default gateway", {connect},
       [] {
         return TenancyCommand(cmd::TunnelEvent{wg::DefaultGateway{data_model::parse_ip_address("192.0.2.1")}});
       },
       {}, [](const StateView& v) { return v.connection.local_gateway == "192.0.2.1"; }},
      {"settings", {},
       [] {
         return TenancyCommand(cmd::ApplySettings{ipc::Settings{.disconnect_on_quit = true,
                                                                .launch_on_login = false,
                                                                .wifi_protection = false,
                                                                .desktop_notifications = true,
                                                                .policy = std::nullopt}});
       },
       {},
       [](const StateView& v) {
         return v.settings.disconnect_on_quit && !v.settings.launch_on_login && v.settings.desktop_notifications;
       }},
      {"user record", {}, [user] { return TenancyCommand(cmd::MgUser{user}); }, {},
       [user](const StateView& v) { return v.user == user; }},
      {"sign-out", {[user] { return TenancyCommand(cmd::MgUser{user}); }},
       [] { return TenancyCommand(cmd::LogOut{LogoutReason::User}); }, {},
       [](const StateView& v) { return !v.user.has_value() && v.names == clients::marrowgate::SessionNames{}; }},
      {"account type", {}, [] { return TenancyCommand(cmd::LoggedIn{AccountType::Azure}); }, {},
       [](const StateView& v) { return v.session.account_type == AccountType::Azure; }},
      {"company name", {}, [] { return TenancyCommand(cmd::CompanyName{"Example Corp"}); }, {},
       [](const StateView& v) { return v.session.company_name == "Example Corp"; }},
      {"offline", {connect}, {}, [this](std::size_t) { set_offline(*collection().shared(), true); },
       [](const StateView& v) { return v.connection.state == ConnectionState::Offline; }},
      {"active users", {},  {},
       [this](std::size_t) { run(set_active_users(collection().shared(), {{1, "user@CORP"}})); },
       [](const StateView& v) { return v.connection.active_users == ActiveUsers{{1, "user@CORP"}}; }},
      {"traffic", {}, {},
       [this](std::size_t index) { tunnel(index)->set_traffic(data_model::TrafficData{.tx = 10, .rx = 20}); },
       [](const StateView& v) { return v.traffic == data_model::TrafficData{.tx = 10, .rx = 20}; }},
  };
  const auto who = [](std::size_t i) {
    return platform::OsUser{.name = "user" + std::to_string(i), .domain = "CORP",
                            .sid = "S-1-5-21-9-9-9-" + std::to_string(1000 + i)};
  };
  // Before any tenancy's work can hold the database.
  for (std::size_t i = 0; i < cases.size(); ++i) store_session(who(i).sid);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TenancyHandle handle = add(who(i));
    // Its account holds the active session: its tunnel may be enabled
    // while the earlier cases' tenancies still want theirs.
    run(push_active_users(collection(), {{1, who(i)}}));
    for (const Command& step : c.setup) send(handle, step());
    // A State through the loop reads the stored rows; the loop then
    // publishes, and the next State is built from the snapshot. A sign-in's
    // follow-up work may still send commands, or drop the cached rows.
    const auto snapshot_published = [&] {
      (void)run(tenancy_state_view(handle));
      sync(handle);
      return handle.published_state() != nullptr;
    };
    ASSERT_TRUE(eventually(snapshot_published));
    ASSERT_FALSE(c.shows(run(tenancy_state_view(handle)).value()));

    if (c.command) {
      auto gate = tunnel(i)->hold_shutdown();
      ASSERT_TRUE(gate);
      send(handle, cmd::Shutdown{});
      ASSERT_TRUE(eventually([&] { return count(tunnel(i)->calls(), "shutdown_tunnel") == 1; }));
      send(handle, c.command());
      auto asked = base::async::spawn(runtime_.executor(), "state", tenancy_state_view(handle));
      gate.reset();
      auto next = run(asked.join());
      ASSERT_TRUE(next && *next);
      EXPECT_TRUE(c.shows(**next)) << base::codec::diagnostic(**next);
    } else {
      c.outside(i);
    }
    ASSERT_TRUE(eventually(snapshot_published));
    const StateView after = run(tenancy_state_view(handle)).value();
    EXPECT_TRUE(c.shows(after)) << base::codec::diagnostic(after);
    // Shared by every tenancy: put back for the next case.
    set_offline(*collection().shared(), false);
  }
}

// An ended tenancy answers no State, snapshot or not.
TEST_F(LoopTest, AnEndedTenancyAnswersNoState) {
  TenancyHandle handle = add(kAlice);
  ASSERT_TRUE(run(tenancy_state_view(handle)));
  sync(handle);
  ASSERT_NE(handle.published_state(), nullptr);
  run(tenancies_->stop(clock_.now() + std::chrono::seconds(10)));
  EXPECT_EQ(handle.published_state(), nullptr);
  EXPECT_FALSE(run(tenancy_state_view(handle)));
}

// ---- replies and back-pressure ----

TEST_F(LoopTest, AnAnswerToAGoneRequesterIsDroppedSilently) {
  TenancyHandle handle = add(kAlice);
  {
    auto [reply, answer] = base::async::oneshot::channel<ConnectionView>();
    TenancyCommand command = cmd::ConnectionState{Reply<ConnectionView>(std::move(reply))};
    send(handle, std::move(command));
  }
  sync(handle);
  EXPECT_TRUE(lines_with("ERROR").empty());
  EXPECT_TRUE(lines_with(" WARN").empty());
}

TEST_F(LoopTest, TheSeventeenthSendWaitsWhileTheLoopIsBusy) {
  TenancyHandle handle = add(kAlice);
  auto gate = hold_loop(handle);
  ASSERT_TRUE(gate);

  for (int i = 0; i < 16; ++i) send(handle, cmd::SetTunnelEnabled{i % 2 == 0});
  auto seventeenth = base::async::spawn(runtime_.executor(), "seventeenth",
                                        tenancy_handle_send(handle, cmd::SetTunnelEnabled{false}));
  auto full = handle.commands().try_send(cmd::Connect{});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, base::async::mpsc::TrySendError<TenancyCommand>::Kind::Full);
  EXPECT_FALSE(seventeenth.is_finished());

  gate.reset();
  EXPECT_TRUE(run(seventeenth.join()).value());
  sync(handle);
  EXPECT_EQ(count(tunnel()->calls(), "set_tunnel_enabled(true)") + count(tunnel()->calls(), "set_tunnel_enabled(false)"),
            17u);
}

// ---- routing policies ----

TEST_F(LoopTest, RoutingPoliciesAreFetchedAndInstalled) {
  store_session(kAlice.sid);
  server_.on("GET", std::string(fake_mg::paths::kRoutingPolicies),
             fake_mg::Reply::json(R"({"count":1,"next":null,"previous":null,"page":1,"results":[)"
                                  R"({"id":"p1","next_hop_mode":"marrowgate_default","traffic_selection_mode":"all",)"
                                  R"("selected_destination_networks":[],"custom_next_hop_ip":null}]})"));
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::InvalidatePBRs{});
  ASSERT_TRUE(eventually([&] { return tunnel()->policies().policies.size() == 1; }));
  EXPECT_EQ(tunnel()->policies().policies[0].id, "p1");
  EXPECT_EQ(lines_with("Message: SetPBRs").size(), 1u);
}

TEST_F(LoopTest, AFailedRoutingPolicyFetchIsTriedFourTimes) {
  store_session(kAlice.sid);
  server_.on("GET", std::string(fake_mg::paths::kRoutingPolicies), fake_mg::Reply::text("down", 500));
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::InvalidatePBRs{});
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    // The metadata loop and the retry's wait.
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    EXPECT_EQ(server_.requests_to(fake_mg::paths::kRoutingPolicies).size(), attempt);
    clock_.advance(std::chrono::seconds(3));
  }
  ASSERT_TRUE(eventually([&] { return !lines_with("Error fetching PBRs").empty(); }));
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kRoutingPolicies).size(), 4u);
  EXPECT_EQ(lines_with("Error performing request").size(), 3u);
  EXPECT_EQ(lines_with(" WARN manager::tenancies::tenancy: Error fetching PBRs err=").size(), 1u);
  sync(handle);
  EXPECT_TRUE(lines_with("Message: SetPBRs").empty());
}

}  // namespace
}  // namespace manager::tenancies
