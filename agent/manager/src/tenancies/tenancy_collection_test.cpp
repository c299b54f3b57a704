// The collection: one tenancy per user, the look-ups, the active-user rule,
// and the owner's stop.

#include "manager/src/tenancies/tenancy_collection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/async/task.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::tenancies {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ipc::ConnectionState;
using wireguard::Intent;

class CollectionTest : public TenancyTest {
 protected:
  PublicKey key(const TenancyHandle& handle) { return run(tenancy_pubkey(handle)).value(); }

  std::string user_name(std::string_view uid) {
    auto guard = storage_.try_lock();
    auto name = (*guard)->query_row("SELECT name FROM user WHERE id = ?1",
                                    [](const storage::Row& row) { return row.get<std::string>(0); }, uid);
    return name.value_or("<none>");
  }
};

TEST_F(CollectionTest, ConcurrentAddsForOneUserMakeOneTenancy) {
  const TenancyCollection& tenancies = collection();
  auto first = base::async::spawn(runtime_.executor(), "first", tenancy_collection_add_user(tenancies, kAlice));
  auto second = base::async::spawn(runtime_.executor(), "second", tenancy_collection_add_user(tenancies, kAlice));
  auto a = run(first.join()).value();
  auto b = run(second.join()).value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(key(*a), key(*b));
  EXPECT_EQ(tunnels_.built().size(), 1u);
  EXPECT_EQ(count_rows("SELECT count(*) FROM user"), 1);
  EXPECT_EQ(user_name(kAlice.sid), "alice");
  EXPECT_EQ(run(tenancy_collection_handles(tenancies)).size(), 1u);
  // One loop, two forwarders and the metadata loop.
  EXPECT_EQ(lines_with("Message: EventSub").size(), 1u);
}

TEST_F(CollectionTest, UsersAreKeyedBySidOrDefault) {
  struct Case {
    bool single_user;
    std::optional<platform::OsUser> user;
    std::string uid;
  };
  const std::vector<Case> cases = {
      {false, kAlice, kAlice.sid},
      {false, std::nullopt, "default"},
      {true, kAlice, "default"},
      {true, std::nullopt, "default"},
  };
  for (const Case& c : cases) {
    RuntimeConfig config = default_runtime_config();
    config.single_user = c.single_user;
    EXPECT_EQ(tenancy_uid(config, c.user), c.uid);
  }
  config_.single_user = true;
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  EXPECT_EQ(key(alice), key(bob));
  EXPECT_EQ(tunnels_.built().size(), 1u);
  EXPECT_EQ(user_name("default"), "alice");
}

TEST_F(CollectionTest, ATenancyWithoutAUserIsDefaultWithAnEmptyName) {
  TenancyHandle nobody = add(std::nullopt);
  TenancyHandle again = add(std::nullopt);
  EXPECT_EQ(key(nobody), key(again));
  EXPECT_EQ(user_name("default"), "");
  EXPECT_EQ(tunnels_.at(0)->index(), 0u);
  add(kAlice);
  EXPECT_EQ(tunnels_.at(1)->index(), 1u);
}

TEST_F(CollectionTest, AUserOffTheAllowListIsLoggedOutAndKept) {
  config_.allowed_users = std::vector<std::string>{"bob@example.com"};
  store_session(kAlice.sid, "alice@example.com");
  TenancyHandle alice = add(kAlice);
  EXPECT_EQ(lines_with("because they are not on the allowlist").at(0),
            " INFO manager::tenancies::tenancy_collection: Logging out alice@example.com because they are not on the "
            "allowlist");
  sync(alice);
  EXPECT_FALSE(run(tenancy_is_logged_in(alice)));
  EXPECT_EQ(count_rows("SELECT count(*) FROM session"), 0);
  EXPECT_EQ(run(tenancy_collection_first(collection()))->client().uid(), kAlice.sid);

  // Without a stored session there is nobody to check.
  add(kBob);
  add(kCarol);
  EXPECT_EQ(lines_with("because they are not on the allowlist").size(), 1u);
  EXPECT_EQ(lines_with("Message: LogOut(User)").size(), 1u);
}

// The name is the service's: it may hold a line break or a terminal escape,
// which must not forge a log line.
TEST_F(CollectionTest, TheNameOfAUserOffTheAllowListIsLoggedEscaped) {
  config_.allowed_users = std::vector<std::string>{"bob@example.com"};
  store_session(kAlice.sid, "mallory@example.com\n2026-01-01T00:00:00Z ERROR forged\x1b[2J");
  TenancyHandle alice = add(kAlice);
  sync(alice);
  EXPECT_THAT(lines_with("because they are not on the allowlist"),
              ElementsAre(" INFO manager::tenancies::tenancy_collection: Logging out mallory@example.com\\n"
                          "2026-01-01T00:00:00Z ERROR forged\\u{1b}[2J because they are not on the allowlist"));
}

TEST_F(CollectionTest, AnAllowedUserStaysLoggedIn) {
  config_.allowed_users = std::vector<std::string>{"alice@example.com"};
  store_session(kAlice.sid, "alice@example.com");
  TenancyHandle alice = add(kAlice);
  sync(alice);
  EXPECT_TRUE(run(tenancy_is_logged_in(alice)));
  EXPECT_TRUE(lines_with("Logging out").empty());
}

TEST_F(CollectionTest, ATenancyThatCannotBeBuiltIsNotKept) {
  tunnels_.fail_next("Failed to load tunnel dll");
  auto failed = run(tenancy_collection_add_user(collection(), kAlice));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to load tunnel dll");
  EXPECT_EQ(lines_with("ERROR manager::tenancies::tenancy_collection: Unable to create tenancy ").size(), 1u);
  EXPECT_TRUE(run(tenancy_collection_handles(collection())).empty());
  // The next attempt builds it.
  TenancyHandle alice = add(kAlice);
  EXPECT_EQ(sync(alice).state, ConnectionState::Disconnected);
}

TEST_F(CollectionTest, LookUpsFindTheirTenancy) {
  store_session(kAlice.sid);
  store_session(kBob.sid);
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  TenancyHandle carol = add(kCarol);
  const TenancyCollection& tenancies = collection();

  EXPECT_EQ(run(tenancy_collection_by_pubkey(tenancies, key(bob))).value().client().uid(), kBob.sid);
  EXPECT_EQ(run(tenancy_collection_by_pubkey(tenancies, PublicKey{})), std::nullopt);

  EXPECT_EQ(run(tenancy_peer_ids(tenancies)), std::nullopt);
  EXPECT_EQ(run(tenancy_collection_endpoint(tenancies)), std::nullopt);
  send(carol, cmd::ConfigResponse{zone_answer(42)});
  EXPECT_EQ(run(tenancy_peer_ids(tenancies)), 42u);
  EXPECT_EQ(run(tenancy_collection_endpoint(tenancies)), wireguard::parse_socket_address("203.0.113.7:51820").value());
  // The private probe address only once connected.
  EXPECT_EQ(run(tenancy_collection_private_probe(tenancies)), std::nullopt);
  send(carol, cmd::Connect{});
  send(carol, cmd::TunnelEvent{wireguard::wg_event::TunnelState{wireguard::AdapterState::Installed}});
  EXPECT_EQ(run(tenancy_collection_private_probe(tenancies)), data_model::parse_ip_address("10.8.0.1"));

  // Alice and Bob are signed in as the same account of the service.
  const auto same_account = run(tenancy_collection_by_user_id(tenancies, server_.account().user_id));
  ASSERT_EQ(same_account.size(), 2u);
  EXPECT_EQ(same_account[0].client().uid(), kAlice.sid);
  EXPECT_EQ(same_account[1].client().uid(), kBob.sid);
  EXPECT_TRUE(run(tenancy_collection_by_user_id(tenancies, "someone-else")).empty());

  log_.clear();
  EXPECT_EQ(run(tenancy_collection_access_tokens(tenancies)).size(), 2u);
  EXPECT_TRUE(lines_with("ERROR").empty() && lines_with(" WARN").empty());

  EXPECT_EQ(run(tenancy_collection_first(tenancies))->client().uid(), kAlice.sid);
  send(alice, cmd::LogOut{LogoutReason::User});
  sync(alice);
  EXPECT_EQ(run(tenancy_collection_first_logged_in(tenancies))->client().uid(), kBob.sid);
  EXPECT_EQ(run(tenancy_collection_access_tokens(tenancies)).size(), 1u);
}

TEST_F(CollectionTest, LookUpsInAnEmptyCollectionFindNothing) {
  const TenancyCollection& tenancies = collection();
  EXPECT_EQ(run(tenancy_collection_first(tenancies)), std::nullopt);
  EXPECT_EQ(run(tenancy_collection_first_logged_in(tenancies)), std::nullopt);
  EXPECT_EQ(run(tenancy_peer_ids(tenancies)), std::nullopt);
  EXPECT_EQ(run(tenancy_collection_private_probe(tenancies)), std::nullopt);
  EXPECT_EQ(run(tenancy_collection_endpoint(tenancies)), std::nullopt);
  EXPECT_TRUE(run(tenancy_collection_access_tokens(tenancies)).empty());
}

// A tenancy whose loop has ended (here: a fault in its tunnel) counts as no
// match; the callers go on.
TEST_F(CollectionTest, AnEndedTenancyCountsAsNoMatch) {
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  send(bob, cmd::ConfigResponse{zone_answer(9)});
  const PublicKey bob_key = key(bob);
  tunnel(0)->fail_shutdown(wireguard::fake::FakeTunnel::Fault::Fatal);
  send(alice, cmd::Shutdown{});
  ASSERT_TRUE(eventually([&] { return !run(tenancy_connection_state(alice)).has_value(); }));
  log_.clear();

  const TenancyCollection& tenancies = collection();
  EXPECT_EQ(run(tenancy_collection_by_pubkey(tenancies, bob_key))->client().uid(), kBob.sid);
  EXPECT_EQ(run(tenancy_collection_by_pubkey(tenancies, PublicKey{})), std::nullopt);
  EXPECT_EQ(run(tenancy_peer_ids(tenancies)), 9u);
  EXPECT_EQ(run(tenancy_collection_endpoint(tenancies)), wireguard::parse_socket_address("203.0.113.7:51820").value());
  run(tenancy_collection_disconnect_others(tenancies, kBob));
  run(push_active_users(tenancies, {}));
  EXPECT_EQ(lines_with("Attempted to send message to inactive tenancy!").size(), 7u);
  EXPECT_EQ(sync(bob).state, ConnectionState::Disconnected);
}

TEST_F(CollectionTest, EventsOfEveryTenancyReachTheCollection) {
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  EventReceiver events = tenancy_collection_subscribe(collection());
  send(alice, cmd::BroadcastToClients{ipc::msg::Ping{}});
  send(bob, cmd::MgUser{data_model::MgUser{.id = "u", .email = "bob@example.com", .mfa_mode = std::nullopt,
                                           .can_use_agent = true, .can_teleport = false}});
  // The two tenancies run independently: their events come in either order.
  bool broadcast = false;
  bool state = false;
  while (!(broadcast && state)) {
    auto next = next_event(events);
    ASSERT_TRUE(next) << "broadcast: " << broadcast << ", state: " << state;
    broadcast = broadcast || std::holds_alternative<event::BroadcastToClients>(*next);
    state = state || std::holds_alternative<event::StateUpdate>(*next);
  }
}

// ---- active users ----

// Connections are enabled for at most one active user, and then only that
// user's tenancy may hold an enabled tunnel: routes are the machine's.
TEST_F(CollectionTest, ConnectionsAreEnabledForAtMostOneActiveUser) {
  struct Case {
    std::map<std::uint32_t, platform::OsUser> users;
    bool single_user;
    std::string line;
    bool enabled;         // the shared flag
    bool alice_enabled;   // alice's tunnel (the only one in single-user mode)
    bool bob_enabled;     // bob's tunnel
  };
  const std::vector<Case> cases = {
      // Nobody's session known: only the tenancy that asked first.
      {{}, false, "No active users, enabled: true", true, true, false},
      {{{1, kAlice}}, false, R"(Active users: [(1, "alice@WORKGROUP")], enabled: true)", true, true, false},
      {{{3, kCarol}}, false, R"(Active users: [(3, "carol@CORP")], enabled: true)", true, false, false},
      {{{1, kAlice}, {3, kCarol}}, false, R"(Active users: [(1, "alice@WORKGROUP"), (3, "carol@CORP")], enabled: false)",
       false, false, false},
      {{}, true, "No active users, enabled: true", true, true, true},
      {{{1, kAlice}}, true, R"(Active users: [(1, "alice@WORKGROUP")], enabled: true)", true, true, true},
      {{{3, kCarol}}, true, R"(Active users: [(3, "carol@CORP")], enabled: true)", true, true, true},
      {{{1, kAlice}, {3, kCarol}}, true, R"(Active users: [(1, "alice@WORKGROUP"), (3, "carol@CORP")], enabled: false)",
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.single_user ? " (single user)" : ""));
    tenancies_.reset();
    config_.single_user = c.single_user;
    tunnels_ = wireguard::fake::FakeTunnelFactory();
    TenancyHandle first = add(kAlice);
    TenancyHandle second = add(c.single_user ? std::nullopt : std::optional(kBob));
    send(first, cmd::Connect{});
    sync(first);
    send(second, cmd::Connect{});
    sync(second);
    // The push's own switches are counted below.
    for (const auto& built : tunnels_.built()) built->clear_calls();
    log_.clear();
    (void)telemetry_records();

    run(push_active_users(collection(), c.users));

    EXPECT_THAT(lines_with("ctive users"), ElementsAre(" INFO manager::tenancies::tenancy_collection: " + c.line));
    EXPECT_EQ(collection().shared()->enabled.load(), c.enabled);
    ActiveUsers expected;
    for (const auto& [session, user] : c.users) expected.emplace_back(session, user.display());
    const ipc::Connection connection = sync(first);
    EXPECT_EQ(connection.active_users, expected);
    EXPECT_EQ(connection.state, c.alice_enabled ? ConnectionState::Connecting : ConnectionState::Disabled);
    EXPECT_EQ(sync(second).state, c.bob_enabled ? ConnectionState::Connecting : ConnectionState::Disabled);
    // The switch alone changes the state: it is reported without waiting for
    // the tunnel, which stays down and says nothing.
    std::vector<ConnectionState> reported;
    for (const auto& record : telemetry_records()) {
      const auto* seen = record.get_if<clients::telemetry::ConnectionState>();
      if (seen != nullptr && seen->tenant == tenancy_uid(config_, kAlice)) reported.push_back(seen->state);
    }
    EXPECT_THAT(reported, ElementsAre(connection.state));
    const auto& built = tunnels_.built();
    ASSERT_EQ(built.size(), c.single_user ? 1u : 2u);
    for (std::size_t i = 0; i < built.size(); ++i) {
      const bool wanted = i == 0 ? c.alice_enabled : c.bob_enabled;
      EXPECT_EQ(built[i]->enabled(), wanted) << "tunnel " << i;
      const std::vector<std::string> calls = built[i]->calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(),
                           wanted ? "set_tunnel_enabled(true)" : "set_tunnel_enabled(false)"),
                1)
          << "tunnel " << i;
    }
  }
}

// With nobody's session known (a headless machine, accounts over ssh), the
// machine's one tunnel belongs to the tenancy that wanted it first, until it
// lets it go: the others are refused as accounts without the active session
// are, and the first one still waiting takes it over.
TEST_F(CollectionTest, WithNoSessionKnownOneTenancyHoldsTheTunnelAtATime) {
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  const auto states = [&] { return std::pair(sync(alice).state, sync(bob).state); };
  const auto enabled = [&] { return std::pair(tunnel(0)->enabled(), tunnel(1)->enabled()); };
  // A lone account connects as it always did.
  send(alice, cmd::Connect{});
  EXPECT_EQ(states(), std::pair(ConnectionState::Connecting, ConnectionState::Disconnected));
  send(bob, cmd::Connect{});
  EXPECT_EQ(states(), std::pair(ConnectionState::Connecting, ConnectionState::Disabled));
  EXPECT_EQ(enabled(), std::pair(true, false));
  // The holder keeps it through a push that still knows nobody's session,
  // a new tenancy's start and a pause.
  run(push_active_users(collection(), {}));
  TenancyHandle carol = add(kCarol);
  send(carol, cmd::Connect{});
  EXPECT_EQ(sync(carol).state, ConnectionState::Disabled);
  EXPECT_FALSE(tunnel(2)->enabled());
  send(alice, cmd::Pause{local_now()});
  send(alice, cmd::Connect{});
  EXPECT_EQ(states(), std::pair(ConnectionState::Connecting, ConnectionState::Disabled));
  EXPECT_EQ(enabled(), std::pair(true, false));

  // Let go: the first still waiting (bob) takes it over, alone.
  send(alice, cmd::Disconnect{});
  ASSERT_TRUE(eventually([&] { return sync(bob).state == ConnectionState::Connecting; }));
  EXPECT_TRUE(tunnel(1)->enabled());
  EXPECT_FALSE(tunnel(2)->enabled());
  EXPECT_EQ(sync(carol).state, ConnectionState::Disabled);
  send(alice, cmd::Connect{});
  EXPECT_EQ(states(), std::pair(ConnectionState::Disabled, ConnectionState::Connecting));
  // A sign-out lets it go too: carol asked before alice did again.
  send(bob, cmd::LogOut{LogoutReason::User});
  ASSERT_TRUE(eventually([&] { return sync(carol).state == ConnectionState::Connecting; }));
  EXPECT_EQ(states(), std::pair(ConnectionState::Disabled, ConnectionState::Disconnected));
  EXPECT_EQ(enabled(), std::pair(false, false));

  // Once a session is known, the rule of the active session decides.
  run(push_active_users(collection(), {{1, kAlice}}));
  EXPECT_EQ(sync(alice).state, ConnectionState::Connecting);
  EXPECT_EQ(sync(carol).state, ConnectionState::Disabled);
}

TEST_F(CollectionTest, ATenancyMadeWhileConnectionsAreDisabledNeverEnablesItsTunnel) {
  // Two users signed in before any tenancy exists, as at start-up.
  run(push_active_users(collection(), {{1, kAlice}, {3, kCarol}}));
  TenancyHandle alice = add(kAlice);
  send(alice, cmd::Connect{});
  EXPECT_EQ(sync(alice).state, ConnectionState::Disabled);
  ASSERT_EQ(tunnels_.built().size(), 1u);
  EXPECT_FALSE(tunnels_.built()[0]->enabled());

  // One user left: the same tenancy's tunnel may come up again.
  run(push_active_users(collection(), {{1, kAlice}}));
  EXPECT_EQ(sync(alice).state, ConnectionState::Connecting);
  EXPECT_TRUE(tunnels_.built()[0]->enabled());

  // An account without the active session (a service account, say) gets a
  // tenancy whose tunnel stays off, even before the next push.
  TenancyHandle bob = add(kBob);
  send(bob, cmd::Connect{});
  EXPECT_EQ(sync(bob).state, ConnectionState::Disabled);
  ASSERT_EQ(tunnels_.built().size(), 2u);
  EXPECT_FALSE(tunnels_.built()[1]->enabled());
  EXPECT_TRUE(tunnels_.built()[0]->enabled());
}

TEST_F(CollectionTest, OnlyTheGivenUsersTenancyKeepsItsConnection) {
  // No tenancy: nothing to do.
  run(tenancy_collection_disconnect_others(collection(), kAlice));
  EXPECT_TRUE(lines_with("Message: ").empty());

  TenancyHandle alice = add(kAlice);
  run(tenancy_collection_disconnect_others(collection(), kAlice));
  EXPECT_TRUE(lines_with("Message: Disconnect").empty());

  TenancyHandle bob = add(kBob);
  TenancyHandle nobody = add(std::nullopt);
  // Alice first: with nobody's session known, the machine's tunnel is hers.
  for (const TenancyHandle& handle : {alice, bob, nobody}) {
    send(handle, cmd::Connect{});
    sync(handle);
  }
  run(tenancy_collection_disconnect_others(collection(), kAlice));
  EXPECT_EQ(sync(alice).state, ConnectionState::Connecting);
  EXPECT_EQ(sync(bob).state, ConnectionState::Disconnected);
  EXPECT_EQ(sync(nobody).state, ConnectionState::Disconnected);
  EXPECT_EQ(lines_with("Message: Disconnect").size(), 2u);
}

// ---- stop ----

TEST_F(CollectionTest, StopShutsEveryTenancyDownAndEndsItsTasks) {
  TenancyHandle alice = add(kAlice);
  TenancyHandle bob = add(kBob);
  EventReceiver events = run(tenancy_subscribe(alice)).value();
  run(tenancies_->stop(clock_.now() + std::chrono::seconds(10)));
  for (const auto& built : tunnels_.built()) {
    const auto calls = built->calls();
    EXPECT_THAT(calls, Contains("shutdown_tunnel"));
    // Each tunnel's owner was stopped once, after its tenancy's last command.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "stop");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
  }
  // Its loop has ended: no answer, and the broadcast is closed.
  EXPECT_FALSE(run(tenancy_connection_state(bob)));
  EXPECT_FALSE(next_event(events));
  auto refused = run(tenancy_collection_add_user(collection(), kCarol));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Tenancies stopped");
}

// A command holds the loop past the stop's deadline (as a Wi-Fi switch that
// waits on the driver's service and device does): the loop is aborted, and
// its tunnel is still stopped (its adapter, routes and DNS removed) before
// the deadline comes.
TEST_F(CollectionTest, ATunnelIsStoppedInTimeThoughACommandHoldsItsLoopPastTheDeadline) {
  TenancyHandle alice = add(kAlice);
  sync(alice);
  auto gate = tunnel(0)->hold_shutdown();
  ASSERT_TRUE(gate);
  send(alice, cmd::Shutdown{});
  ASSERT_TRUE(eventually([&] {
    const auto calls = tunnel(0)->calls();
    return std::count(calls.begin(), calls.end(), "shutdown_tunnel") == 1;
  }));

  const base::async::Deadline deadline = clock_.now() + std::chrono::seconds(10);
  const std::size_t sleeping = clock_.sleepers();
  auto stopping = base::async::spawn(runtime_.executor(), "stop", tenancies_->stop(deadline));
  ASSERT_TRUE(clock_.wait_for_sleepers(sleeping + 1));
  clock_.advance(deadline - clock_.now() - std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return stopping.is_finished(); })) << "the stop waits for the deadline";
  const auto calls = tunnel(0)->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
  EXPECT_FALSE(run(tenancy_connection_state(alice)));

  clock_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(run(stopping.join()));
}

}  // namespace
}  // namespace manager::tenancies
