// The flows of a tenancy end to end: the fake management service answers,
// a fake tunnel reports, the database is real and every timer runs on the
// manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>

#include "base/async/eventually.hpp"
#include "base/async/mutex.hpp"
#include "base/json/reader.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/tenancies/device_services.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::tenancies {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ipc::ConnectionState;
using wireguard::Intent;
namespace wg = wireguard::wg_event;
namespace paths = fake_mg::paths;

std::vector<std::string> member_names(const base::json::Value& object) {
  std::vector<std::string> names;
  for (const auto& member : object.members()) names.emplace_back(member.key().as_string());
  return names;
}

// A zone's configuration as the service answers a connect request.
constexpr std::string_view kZoneJson =
    R"({"id":1,"interface":{"address":"10.64.0.2","dns":["10.64.0.1"],"mtu":1420,"dns_suffix":"corp.example",)"
    R"("public_key":null},"peer":{"public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
    R"("endpoint":"203.0.113.7:51820","allowed_ips":["10.64.0.0/16"]},"public_probe":"https://probe.example/health",)"
    R"("private_probe":"10.64.0.1","is_quarantined":false,"is_teleported":false,"zone_id":"zone-1","zone_name":"Main"})";

class FlowTest : public TenancyTest {
 protected:
  explicit FlowTest(fake_mg::FakeMg::Options server = {}) : TenancyTest(server) {
    server_.on("POST", std::string(paths::kPeerConnect), fake_mg::Reply::json(std::string(kZoneJson)));
    machine_facts_ = []() -> base::async::Awaitable<MachineFacts> {
      co_return MachineFacts{.device = {.os_string = "Windows 11 Enterprise 10.22631 (23H2)",
                                        .os_version = "10.22631",
                                        .manufacturer = "Acme",
                                        .model = "Desk 9",
                                        .serial = "SN-1",
                                        .hostname = "desk-1"},
                             .mac_address = "00:11:22:33:44:55"};
    };
    // Stands in for the posture task: counts its starts and the tasks that
    // have not unwound yet, and runs until it is aborted.
    posture_loop_ = [starts = posture_starts_, running = posture_running_, clock = &clock_](
                        const base::async::Executor& executor, data_model::DevicePosturePolicy, ApiClient) {
      auto [stop, unused] = base::async::mpsc::channel<device_posture::PostureStop>(1);
      base::async::ComponentTasks tasks(executor, *clock, "posture check");
      tasks.spawn("posture_check_loop", run_posture_loop(starts, running, *clock));
      return device_posture::PostureCheck(std::move(tasks), std::move(stop));
    };
  }

  static base::async::Awaitable<void> run_posture_loop(std::shared_ptr<std::atomic<int>> starts,
                                                       std::shared_ptr<std::atomic<int>> running,
                                                       base::async::ClockRef clock) {
    struct Unwound {
      std::shared_ptr<std::atomic<int>> running;
      ~Unwound() { --*running; }
    };
    // Counted before it shows as running: a test that saw it running reads
    // its start counted.
    ++*starts;
    ++*running;
    const Unwound unwound{std::move(running)};
    co_await base::async::sleep(clock, std::chrono::hours(24 * 365));
  }

  // A user of its own for each case of a table.
  static platform::OsUser user(int n) {
    return platform::OsUser{.name = "user" + std::to_string(n), .domain = "CORP",
                            .sid = "S-1-5-21-9-9-9-" + std::to_string(1000 + n)};
  }

  // The log without the HTTP library's lines, for failure messages.
  std::string log_lines() const {
    std::string all;
    for (const std::string& line : log_.without_time()) {
      if (line.find("base::http") == std::string::npos) all += line + "\n";
    }
    return all;
  }

  std::size_t connects() const { return server_.requests_to(paths::kPeerConnect).size(); }

  std::optional<std::string> text_of(std::string_view sql, const std::string& uid) {
    auto guard = storage_.try_lock();
    if (!guard) return std::nullopt;
    auto text = (*guard)->query_row(
        sql, [](const storage::Row& row) { return row.get<std::optional<std::string>>(0); }, uid);
    return text ? *text : std::nullopt;
  }

  // A signed-in tenancy of `who` (its tunnel the `index`th made) that has
  // asked for its configuration; the connect requests wait for `open`
  // before they are answered.
  TenancyHandle connect_with_held_answer(std::shared_ptr<std::atomic<bool>> open, platform::OsUser who = kAlice,
                                         std::size_t index = 0) {
    server_.on("POST", std::string(paths::kPeerConnect), [open](const fake_mg::RecordedRequest&) {
      base::async::testing::eventually([&] { return open->load(); });
      return fake_mg::Reply::json(std::string(kZoneJson));
    });
    store_session(who.sid);
    TenancyHandle handle = add(who);
    send(handle, cmd::Connect{});
    tunnel(index)->publish(wg::ConfigNeeded{});
    return handle;
  }

  std::shared_ptr<std::atomic<int>> posture_starts_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> posture_running_ = std::make_shared<std::atomic<int>>(0);
};

// ---- the road of a Connect ----

TEST_F(FlowTest, AConnectEndsWithTheServicesConfigurationInstalled) {
  const std::string token = store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const std::string key = wireguard::encode_wireguard_key(run(tenancy_pubkey(handle)).value());
  EventReceiver events = run(tenancy_subscribe(handle)).value();

  send(handle, cmd::Connect{});
  tunnel()->publish(wg::TunnelState{wireguard::AdapterState::Uninstalled});
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return tunnel()->config().has_value(); })) << log_lines();
  EXPECT_EQ(tunnel()->config()->iface_ip.to_string(), "10.64.0.2");

  const auto requests = server_.requests_to(paths::kPeerConnect);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  auto body = base::json::parse(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  const base::json::Value root = body->root();
  // No posture policy: no "posture" key at all.
  EXPECT_THAT(member_names(root), ElementsAre("public_key", "device", "metadata"));
  EXPECT_EQ(root.find("public_key")->as_string(), key);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(root.find("device")->as_string(), kUuid);
  const base::json::Value metadata = *root.find("metadata");
  EXPECT_THAT(member_names(metadata),
              ElementsAre("user", "local_login_username", "local_login_id", "os_platform", "os_string", "os_version",
                          "os_meta_blob", "manufacturer", "model", "serial", "hostname", "mac_address",
                          "ssl_protected", "uuid", "client_version", "local_interface_ip"));
  EXPECT_EQ(metadata.find("user")->as_string(), "alice@example.com");
  EXPECT_EQ(metadata.find("local_login_username")->as_string(), "alice");
  EXPECT_EQ(metadata.find("local_login_id")->as_string(), "");
  EXPECT_EQ(metadata.find("os_platform")->as_string(), "Win32NT");
  EXPECT_EQ(metadata.find("hostname")->as_string(), "desk-1");
  EXPECT_EQ(metadata.find("mac_address")->as_string(), "00:11:22:33:44:55");
  EXPECT_FALSE(metadata.find("ssl_protected")->as_bool());
  EXPECT_EQ(metadata.find("uuid")->as_string(), kUuid);
  EXPECT_EQ(metadata.find("client_version")->as_string(), "2.6.0");
  EXPECT_EQ(metadata.find("local_interface_ip")->as_string(), "");

  EXPECT_EQ(sync(handle).state, ConnectionState::Connecting);
  (void)telemetry_records();
  tunnel()->publish(wg::TunnelState{wireguard::AdapterState::Installed});
  ASSERT_TRUE(eventually([&] { return sync(handle).state == ConnectionState::Connected; }));
  const ipc::Connection connection = sync(handle);
  EXPECT_EQ(connection.iface_ip, "10.64.0.2");
  EXPECT_EQ(connection.zone_name, "Main");

  bool published = false;
  while (auto got = next_event(events)) {
    if (std::holds_alternative<event::ConnectionStateUpdate>(*got) &&
        run(tenancy_connection_state(handle)).value().state == ConnectionState::Connected) {
      published = true;
      break;
    }
  }
  EXPECT_TRUE(published);
  const clients::telemetry::ConnectionState* state = nullptr;
  const auto records = telemetry_records();
  for (const auto& record : records) {
    const auto* seen = record.get_if<clients::telemetry::ConnectionState>();
    if (seen != nullptr && seen->state == ConnectionState::Connected) state = seen;
  }
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tenant, kAlice.sid);
  EXPECT_EQ(state->peer, 1u);
}

// ---- refusals ----

TEST_F(FlowTest, RefusedConnectsSetTheirStateAndDoTheirFollowUp) {
  const std::string posture_body =
      R"({"msg":["posture check failed"],"policy":{"schedule":"5m","disk_encryption_requirements":[],)"
      R"("registry_key_requirements":[],"file_requirements":[],"process_requirements":["C:\\app.exe"]}})";
  struct Case {
    std::string name;
    fake_mg::Reply reply;
    ConnectionState state;
  };
  const std::vector<Case> cases = {
      {"connection limit", fake_mg::Reply::json(R"({"non_field_errors":["Agent user connection limit exceeded"]})", 400),
       ConnectionState::ConnectionLimit},
      {"account pending", fake_mg::Reply::json(R"({"non_field_errors":["You are not attached to a zone"]})", 400),
       ConnectionState::AccountPending},
      {"posture", fake_mg::Reply::json(posture_body, 400), ConnectionState::CollectingDPC},
      {"device error", fake_mg::Reply::json(R"({"device":["Unknown device"]})", 400), ConnectionState::Connecting},
      {"unauthorized", fake_mg::Reply::json(R"({"detail":"token expired"})", 401), ConnectionState::Disconnected},
  };
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const platform::OsUser who = user(static_cast<int>(i));
    tokens.push_back(store_session(who.sid));
    TenancyHandle handle = add(who);
    // Its account holds the active session: the earlier cases' tenancies
    // may still want the machine's tunnel.
    run(push_active_users(collection(), {{1, who}}));
    server_.push("POST", std::string(paths::kPeerConnect), c.reply);
    send(handle, cmd::Connect{});
    tunnel(i)->publish(wg::ConfigNeeded{});
    ASSERT_TRUE(eventually([&] { return connects() == i + 1; }));
    ASSERT_TRUE(eventually([&] { return sync(handle).state == c.state; })) << base::codec::diagnostic(sync(handle).state);

    if (c.name == "posture") {
      EXPECT_EQ(run(tenancy_fetch_posture_policy(handle))->schedule, "5m");
      EXPECT_THAT(tunnel(i)->calls(), Contains("set_interrupting_config(None)"));
      ASSERT_TRUE(eventually([&] { return posture_starts_->load() == 1; }));
    } else if (c.name == "device error") {
      // Registered, then the tunnel is rebuilt so that it asks again.
      ASSERT_TRUE(eventually([&] { return !lines_with("Message: Reconnect").empty(); }));
      sync(handle);
      EXPECT_EQ(server_.requests_to(paths::kDevices).size(), 1u);
      EXPECT_THAT(tunnel(i)->calls(), Contains("ensure_disconnected"));
      EXPECT_EQ(lines_with("Registering device: ").size(), 1u);
    } else if (c.name == "unauthorized") {
      ASSERT_TRUE(eventually([&] { return !server_.requests_to(paths::kPeerDisconnect).empty(); }));
      const auto deletions = server_.requests_to(paths::kPeerDisconnect);
      ASSERT_EQ(deletions.size(), 1u);
      // The token the session held, taken before the session was dropped.
      EXPECT_EQ(deletions[0].header("Authorization"), "Bearer " + tokens.back());
      EXPECT_EQ(count_rows("SELECT COUNT(*) FROM session WHERE uid = '" + who.sid + "'"), 0);
      EXPECT_EQ(lines_with("INFO manager::tenancies::tenancy: Logging out").size(), 1u);
      EXPECT_FALSE(run(tenancy_is_logged_in(handle)));
    }
  }
}

// Connected, then asked again (the zone changed at the service), the service
// gives the device no configuration: the tunnel's configuration goes with
// its zone, so that nothing of the zone is brought up again or held, the
// tray is told why and shows no zone, and a later configuration brings the
// tunnel back.
TEST_F(FlowTest, ARefusalAfterAConnectionDropsTheConfigurationItHad) {
  const std::vector<std::pair<std::string, ConnectionState>> refusals = {
      {R"({"non_field_errors":["You are not attached to a zone"]})", ConnectionState::AccountPending},
      {R"({"non_field_errors":["Agent user connection limit exceeded"]})", ConnectionState::ConnectionLimit},
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(refusals[i].first);
    const platform::OsUser who = user(static_cast<int>(i));
    store_session(who.sid);
    TenancyHandle handle = add(who);
    run(push_active_users(collection(), {{1, who}}));
    send(handle, cmd::Connect{});
    tunnel(i)->publish(wg::ConfigNeeded{});
    ASSERT_TRUE(eventually([&] { return tunnel(i)->config().has_value(); })) << log_lines();
    tunnel(i)->publish(wg::TunnelState{wireguard::AdapterState::Installed});
    ASSERT_TRUE(eventually([&] { return sync(handle).state == ConnectionState::Connected; }));

    server_.push("POST", std::string(paths::kPeerConnect), fake_mg::Reply::json(refusals[i].first, 400));
    const std::size_t asked = connects();
    send(handle, cmd::ConfigChanged{});
    ASSERT_TRUE(eventually([&] { return connects() == asked + 1; }));
    ASSERT_TRUE(eventually([&] { return !tunnel(i)->config().has_value(); })) << log_lines();
    tunnel(i)->publish(wg::TunnelState{wireguard::AdapterState::Uninstalled});
    ASSERT_TRUE(eventually([&] { return sync(handle).state == refusals[i].second; }));
    EXPECT_EQ(sync(handle).zone_name, std::nullopt);
    EXPECT_EQ(sync(handle).peer_id, std::nullopt);

    // The tunnel asks for a configuration again; the service gives one.
    tunnel(i)->publish(wg::ConfigNeeded{});
    ASSERT_TRUE(eventually([&] { return tunnel(i)->config().has_value(); })) << log_lines();
    tunnel(i)->publish(wg::TunnelState{wireguard::AdapterState::Installed});
    EXPECT_TRUE(eventually([&] { return sync(handle).state == ConnectionState::Connected; }));
    EXPECT_EQ(sync(handle).zone_name, "Main");
  }
}

// An answer that arrives after the user disconnected (or logged out) belongs
// to the connection that ended: it must not reach the tunnel, or the next
// Connect would install the previous session's peer.
TEST_F(FlowTest, AConfigurationAnswerFromBeforeADisconnectIsDropped) {
  for (const bool log_out : {false, true}) {
    SCOPED_TRACE(log_out ? "LogOut" : "Disconnect");
    const std::size_t index = log_out ? 1 : 0;
    auto open = std::make_shared<std::atomic<bool>>(false);
    server_.clear_requests();
    TenancyHandle handle = connect_with_held_answer(open, user(static_cast<int>(index)), index);
    ASSERT_TRUE(server_.wait_for_requests_to(paths::kPeerConnect, 1));

    if (log_out) {
      send(handle, cmd::LogOut{LogoutReason::User});
    } else {
      send(handle, cmd::Disconnect{});
    }
    sync(handle);
    const std::size_t answers = lines_with("Message: ConfigResponse").size();
    open->store(true);
    ASSERT_TRUE(eventually([&] { return lines_with("Message: ConfigResponse").size() == answers + 1; }));
    sync(handle);
    EXPECT_FALSE(tunnel(index)->config().has_value()) << log_lines();
    EXPECT_THAT(tunnel(index)->calls(), ::testing::Not(Contains(::testing::StartsWith("set_interrupting_config(Some"))));
    // The next Connect finds nothing of the ended connection.
    send(handle, cmd::Connect{});
    EXPECT_EQ(sync(handle).peer_id, std::nullopt);
    EXPECT_FALSE(tunnel(index)->config().has_value());
  }
}

// A fetch made inside a teleport zone asks whether the device is still
// teleported. Its answer, come after the user left the zone or paused, belongs
// to the connection that ended: it must not bring the zone back.
TEST_F(FlowTest, AnAnswerFromInsideATeleportZoneIsDroppedOnceTheUserLeftIt) {
  std::string teleported_zone(kZoneJson);
  const std::string not_teleported = R"("is_teleported":false)";
  teleported_zone.replace(teleported_zone.find(not_teleported), not_teleported.size(), R"("is_teleported":true)");
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "Pause" : "Unteleport");
    const std::size_t index = pause ? 1 : 0;
    const platform::OsUser who = user(static_cast<int>(index));
    auto open = std::make_shared<std::atomic<bool>>(false);
    server_.on("GET", std::string(paths::kTeleport), [open, teleported_zone](const fake_mg::RecordedRequest&) {
      base::async::testing::eventually([&] { return open->load(); });
      return fake_mg::Reply::json(teleported_zone);
    });
    server_.clear_requests();
    store_session(who.sid);
    TenancyHandle handle = add(who);
    // The tray's teleport: the zone's configuration, taken as it comes.
    send(handle, cmd::Connect{});
    send(handle, cmd::ConfigResponse{zone_answer(7, /*teleported=*/true)});
    ASSERT_TRUE(sync(handle).wants_teleport);
    tunnel(index)->publish(wg::ConfigNeeded{});
    ASSERT_TRUE(server_.wait_for_requests_to(paths::kTeleport, 1));

    if (pause) {
      send(handle, cmd::Pause{ipc::LocalDateTime::from_local_time(local_now().to_local_time() + std::chrono::hours(1))});
    } else {
      send(handle, cmd::Unteleport{});
    }
    sync(handle);
    tunnel(index)->clear_calls();
    const std::size_t answers = lines_with("Message: ConfigResponse").size();
    open->store(true);
    ASSERT_TRUE(eventually([&] { return lines_with("Message: ConfigResponse").size() == answers + 1; }));
    const ipc::Connection after = sync(handle);
    EXPECT_THAT(tunnel(index)->calls(), ::testing::Not(Contains(::testing::StartsWith("set_interrupting_config(Some"))))
        << log_lines();
    if (!pause) EXPECT_FALSE(after.wants_teleport);
  }
}

// Disconnect and Connect again while the first fetch still runs: its answer
// is dropped, and the new connection's fetch follows it.
TEST_F(FlowTest, AConnectWhileAnEndedConnectionsFetchRunsFetchesAfterIt) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  TenancyHandle handle = connect_with_held_answer(open);
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kPeerConnect, 1));

  send(handle, cmd::Disconnect{});
  send(handle, cmd::Connect{});
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return lines_with("Message: TunnelEvent(ConfigNeeded)").size() == 2; }));
  sync(handle);
  EXPECT_EQ(connects(), 1u);
  open->store(true);
  ASSERT_TRUE(eventually([&] { return connects() == 2; })) << log_lines();
  ASSERT_TRUE(eventually([&] { return tunnel()->config().has_value(); })) << log_lines();
  EXPECT_EQ(lines_with("Dropping the config answer").size(), 1u);
}

// A change of the zone's configuration announced while a fetch runs: that
// fetch may carry the old configuration, so one more fetch follows its answer.
TEST_F(FlowTest, AConfigChangeDuringAFetchIsFetchedAfterIt) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  TenancyHandle handle = connect_with_held_answer(open);
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kPeerConnect, 1));

  send(handle, cmd::ConfigChanged{});
  send(handle, cmd::ConfigChanged{});
  sync(handle);
  EXPECT_EQ(connects(), 1u);
  open->store(true);
  ASSERT_TRUE(eventually([&] { return connects() == 2; })) << log_lines();
  ASSERT_TRUE(eventually([&] { return lines_with("Message: ConfigResponse").size() == 2; }));
  sync(handle);
  // Once: the two changes came during the same fetch.
  EXPECT_EQ(connects(), 2u);
  EXPECT_TRUE(tunnel()->config().has_value());
}

// A service that keeps saying it does not know the device must not be asked
// as fast as it answers.
TEST_F(FlowTest, DeviceErrorsCountIntoTheBackOff) {
  store_session(kAlice.sid);
  server_.on("POST", std::string(paths::kPeerConnect), fake_mg::Reply::json(R"({"device":["Unknown device"]})", 400));
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Connect{});
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    tunnel()->publish(wg::ConfigNeeded{});
    ASSERT_TRUE(eventually([&] { return server_.requests_to(paths::kDevices).size() == attempt; }));
    ASSERT_TRUE(eventually([&] { return lines_with("Message: Reconnect").size() == attempt; }));
    sync(handle);
  }
  EXPECT_EQ(connects(), 2u);
  EXPECT_TRUE(lines_with("Delaying").empty());

  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return !lines_with("Delaying config fetch for 6s due to backoff").empty(); }));
  // The fetch and the metadata loop sleep.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  EXPECT_EQ(connects(), 2u);
  clock_.advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return connects() == 3; }));
  EXPECT_EQ(lines_with("DEBUG manager::tenancies::config_broker: Delaying for 6s").size(), 1u);

  // The third device error: 9 s. An accepted configuration then ends the
  // back-off.
  ASSERT_TRUE(eventually([&] { return lines_with("Message: Reconnect").size() == 3; }));
  sync(handle);
  server_.on("POST", std::string(paths::kPeerConnect), fake_mg::Reply::json(std::string(kZoneJson)));
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return !lines_with("Delaying config fetch for 9s due to backoff").empty(); }));
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(std::chrono::seconds(9));
  ASSERT_TRUE(eventually([&] { return tunnel()->config().has_value(); }));
  ASSERT_TRUE(eventually([&] { return lines_with("Message: ConfigResponse").size() == 4; }));
  sync(handle);
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return connects() == 5; }));
  EXPECT_EQ(lines_with("Delaying for").size(), 2u);
}

// ---- a broken configuration ----

TEST_F(FlowTest, ABrokenConfigurationIsFetchedAgainWithAGrowingDelay) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Connect{});
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return tunnel()->config().has_value(); }));
  tunnel()->publish(wg::TunnelState{wireguard::AdapterState::Installed});
  ASSERT_TRUE(eventually([&] { return sync(handle).state == ConnectionState::Connected; }));
  const std::uint64_t hash = wireguard::hash_tunnel_config(*tunnel()->config());
  const auto broken = [&] {
    tunnel()->publish(wg::BrokenConfig{wireguard::conn_probe_error::DnsProbe{}, hash});
  };
  const auto answered = [&](std::size_t n) {
    return eventually([&] { return lines_with("Message: ConfigResponse").size() == n; });
  };

  // The first report: fetched again at once.
  broken();
  ASSERT_TRUE(eventually([&] { return connects() == 2; }));
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(sync(handle).state, ConnectionState::Retrying);
  EXPECT_TRUE(lines_with("Delaying").empty());

  // Then 6 s, then 9 s.
  for (const auto& [delay, total] : {std::pair{6, 3u}, std::pair{9, 4u}}) {
    broken();
    ASSERT_TRUE(eventually([&] {
      return !lines_with("Delaying config fetch for " + std::to_string(delay) + "s due to backoff").empty();
    }));
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    clock_.advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(connects(), total - 1);
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return connects() == total; }));
    ASSERT_TRUE(answered(total));
    EXPECT_EQ(sync(handle).state, ConnectionState::Retrying);
  }
  EXPECT_EQ(lines_with("DEBUG manager::tenancies::config_broker: Delaying for 6s").size(), 1u);
  EXPECT_EQ(lines_with("DEBUG manager::tenancies::config_broker: Delaying for 9s").size(), 1u);
}

// ---- routing policies ----

TEST_F(FlowTest, RoutingPoliciesAreCollectedFromEveryPage) {
  store_session(kAlice.sid);
  const auto policy = [](std::string_view id) {
    return R"({"id":")" + std::string(id) +
           R"(","next_hop_mode":"marrowgate_default","traffic_selection_mode":"all",)"
           R"("selected_destination_networks":[],"custom_next_hop_ip":null})";
  };
  const std::string base = server_.api_url() + "/routing_policies/agent/";
  server_.on("GET", std::string(paths::kRoutingPolicies), [=](const fake_mg::RecordedRequest& request) {
    if (request.query.empty()) {
      return fake_mg::Reply::json(R"({"count":3,"next":")" + base + R"(?page=2","previous":null,"page":1,"results":[)" +
                                  policy("p1") + "," + policy("p2") + "]}");
    }
    if (request.query == "page=2") {
      return fake_mg::Reply::json(R"({"count":3,"next":")" + base + R"(?page=3","previous":null,"page":2,"results":[]})");
    }
    return fake_mg::Reply::json(R"({"count":3,"next":null,"previous":null,"page":3,"results":[)" + policy("p3") +
                                "]}");
  });
  TenancyHandle handle = add(kAlice);
  // A configuration fetch brings the stale policies along.
  send(handle, cmd::Connect{});
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return tunnel()->policies().policies.size() == 3; }));
  std::vector<std::string> ids;
  for (const auto& p : tunnel()->policies().policies) ids.push_back(p.id);
  EXPECT_THAT(ids, ElementsAre("p1", "p2", "p3"));
  EXPECT_EQ(server_.requests_to(paths::kRoutingPolicies).size(), 3u);
  EXPECT_EQ(lines_with("DEBUG manager::tenancies::tenancy: Fetching PBRs").size(), 1u);
}

// ---- login, company and control policy ----

TEST_F(FlowTest, ALoginSyncsTheCompanyAndTheControlPolicy) {
  store_session(kAlice.sid);
  server_.on("GET", std::string(paths::kControlPolicy), fake_mg::Reply::json(R"({"wifi_protection":"enforce_true"})"));
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::LoggedIn{AccountType::Azure});
  ASSERT_TRUE(eventually([&] { return !lines_with("Message: AgentControlPolicy").empty(); }));
  sync(handle);

  EXPECT_EQ(tunnel()->intent(), Intent::Connected);
  EXPECT_EQ(server_.requests_to(std::string(paths::kCompanies) + server_.account().company_id + "/").size(), 1u);
  EXPECT_EQ(text_of("SELECT company_name FROM session WHERE uid = ?1", kAlice.sid), "Example Corp");
  EXPECT_EQ(text_of("SELECT user_type FROM session WHERE uid = ?1", kAlice.sid), "Azure");
  EXPECT_EQ(text_of("SELECT wifi_protection FROM control_policy WHERE uid = ?1", kAlice.sid), "EnforceTrue");
  const ipc::Settings settings = run(tenancy_fetch_settings(handle)).value();
  EXPECT_TRUE(settings.wifi_protection);
  ASSERT_TRUE(settings.policy);
  EXPECT_EQ(settings.policy->wifi_protection, data_model::PolicySetting::EnforceTrue);
  EXPECT_THAT(wifi_->calls(), Contains("driver(true)"));
  EXPECT_EQ(run(tenancy_session_meta(handle)).value().account_type, AccountType::Azure);

  // The service failing: both rows stay as they were.
  server_.on("GET", std::string(paths::kControlPolicy), fake_mg::Reply::text("down", 500));
  server_.on("GET", std::string(paths::kCompanies), fake_mg::Reply::text("down", 500), fake_mg::Match::Prefix);
  send(handle, cmd::SyncUserData{});
  const auto failed = [&] { return !lines_with("Error fetching ACP").empty(); };
  while (!failed()) {
    // The retries' waits of 3 s, beside the metadata loop.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 2 || failed(); }));
    if (!failed()) clock_.advance(std::chrono::seconds(3));
  }
  sync(handle);
  // Both failures in their diagnostic form.
  for (std::string_view what : {"company", "ACP"}) {
    const std::string line = " WARN manager::tenancies::tenancy: Error fetching " + std::string(what);
    EXPECT_THAT(lines_with(line), ElementsAre(::testing::AllOf(
                                      HasSubstr(line + " Transport(HttpError { kind: Status, url: "),
                                      HasSubstr("status: 500 })"))));
  }
  EXPECT_EQ(text_of("SELECT company_name FROM session WHERE uid = ?1", kAlice.sid), "Example Corp");
  EXPECT_EQ(text_of("SELECT wifi_protection FROM control_policy WHERE uid = ?1", kAlice.sid), "EnforceTrue");
  EXPECT_EQ(lines_with("Message: AgentControlPolicy").size(), 1u);
}

// Every tray that says hello asks for a sync: those asked for while one is
// on its way share one more after it, instead of one each.
TEST_F(FlowTest, SyncsAskedForWhileOneIsOnItsWayShareOneMore) {
  store_session(kAlice.sid);
  auto open = std::make_shared<std::atomic<bool>>(false);
  const std::string company = std::string(paths::kCompanies) + server_.account().company_id + "/";
  server_.on("GET", company, [open, account = server_.account()](const fake_mg::RecordedRequest&) {
    base::async::testing::eventually([&] { return open->load(); });
    return fake_mg::Reply::json(R"({"id":")" + account.company_id + R"(","name":")" + account.company_name + R"("})");
  });
  TenancyHandle handle = add(kAlice);
  for (int i = 0; i < 30; ++i) send(handle, cmd::SyncUserData{});
  sync(handle);
  ASSERT_TRUE(server_.wait_for_requests_to(company, 1));
  open->store(true);
  ASSERT_TRUE(eventually([&] { return lines_with("Message: AgentControlPolicy").size() >= 2; })) << log_lines();
  sync(handle);
  EXPECT_EQ(server_.requests_to(company).size(), 2u);
  EXPECT_EQ(server_.requests_to(paths::kControlPolicy).size(), 2u);
}

// The State's parts come from the tenancy's memory; each change of a stored
// part must reach the next view.
TEST_F(FlowTest, TheStateViewFollowsEveryChangeOfItsParts) {
  store_session(kAlice.sid);
  // The company is stored even when the control policy cannot be fetched.
  server_.on("GET", std::string(paths::kControlPolicy), fake_mg::Reply::text("down", 500));
  TenancyHandle handle = add(kAlice);
  const StateView before = run(tenancy_state_view(handle)).value();
  EXPECT_EQ(before.session, SessionInfo{});
  EXPECT_EQ(before.settings, run(tenancy_fetch_settings(handle)).value());

  send(handle, cmd::LoggedIn{AccountType::Azure});
  const auto failed = [&] { return !lines_with("Error fetching ACP").empty(); };
  while (!failed()) {
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 2 || failed(); }));
    if (!failed()) clock_.advance(std::chrono::seconds(3));
  }
  sync(handle);
  const StateView signed_in = run(tenancy_state_view(handle)).value();
  EXPECT_EQ(signed_in.session, (SessionInfo{AccountType::Azure, "Example Corp"}));
  EXPECT_EQ(signed_in.connection, run(tenancy_connection_state(handle)).value());

  ipc::Settings wanted = signed_in.settings;
  wanted.launch_on_login = !wanted.launch_on_login;
  wanted.desktop_notifications = !wanted.desktop_notifications;
  send(handle, cmd::ApplySettings{wanted});
  const StateView applied = run(tenancy_state_view(handle)).value();
  EXPECT_EQ(applied.settings.launch_on_login, wanted.launch_on_login);
  EXPECT_EQ(applied.settings.desktop_notifications, wanted.desktop_notifications);
  EXPECT_EQ(applied.settings, run(storage::get_settings(storage_, std::string(kAlice.sid))));

  send(handle, cmd::LogOut{LogoutReason::User});
  const StateView signed_out = run(tenancy_state_view(handle)).value();
  EXPECT_EQ(signed_out.session, SessionInfo{});
  EXPECT_EQ(signed_out.user, std::nullopt);
}

// The company is fetched before the control policy: when the policy cannot
// be fetched, the name alone still reaches the trays, told as any change of
// the State; the same name again tells nobody.
TEST_F(FlowTest, ACompanyNameFetchedWithoutItsControlPolicyIsToldToTheTrays) {
  store_session(kAlice.sid);
  server_.on("GET", std::string(paths::kControlPolicy), fake_mg::Reply::text("down", 500));
  TenancyHandle handle = add(kAlice);
  EventReceiver events = run(tenancy_subscribe(handle)).value();
  send(handle, cmd::SyncUserData{});
  std::optional<TenancyEvent> told = next_event(events);
  ASSERT_TRUE(told) << log_lines();
  EXPECT_TRUE(std::holds_alternative<event::StateUpdate>(*told));
  EXPECT_EQ(run(tenancy_state_view(handle)).value().session.company_name, "Example Corp");

  send(handle, cmd::CompanyName{"Example Corp"});
  send(handle, cmd::BroadcastToClients{ipc::msg::Logout{}});
  told = next_event(events);
  ASSERT_TRUE(told);
  EXPECT_TRUE(std::holds_alternative<event::BroadcastToClients>(*told));
}

// Without a stored session the State reads as the defaults; the row the
// client stores at sign-in holds the same, and the sign-in's own change
// reaches the next view.
TEST_F(FlowTest, TheStateViewOfATenancyWithoutASessionFollowsItsSignIn) {
  TenancyHandle handle = add(kAlice);
  EXPECT_EQ(run(tenancy_state_view(handle)).value().session, SessionInfo{});
  store_session(kAlice.sid);
  EXPECT_EQ(run(tenancy_state_view(handle)).value().session, SessionInfo{});
  send(handle, cmd::LoggedIn{AccountType::Azure});
  sync(handle);
  EXPECT_EQ(run(tenancy_state_view(handle)).value().session.account_type, AccountType::Azure);
}

// Switches the database does not take (a full disk, a damaged file) are not
// shown as applied: the tray sees, and Wi-Fi protection follows, what is
// stored, as after a restart.
TEST_F(FlowTest, SettingsThatWereNotStoredAreNotShownAsApplied) {
  data_model::AgentControlPolicy enforced;
  enforced.wifi_protection = data_model::PolicySetting::EnforceTrue;
  ipc::Settings wanted = storage::default_settings();
  wanted.wifi_protection = true;
  wanted.desktop_notifications = true;
  struct Case {
    std::string name;
    std::function<TenancyCommand()> command;
  };
  const std::vector<Case> cases = {
      {"ApplySettings", [&] { return TenancyCommand(cmd::ApplySettings{wanted}); }},
      {"AgentControlPolicy", [&] { return TenancyCommand(cmd::AgentControlPolicy{enforced}); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const platform::OsUser who = user(static_cast<int>(i));
    store_session(who.sid);
    TenancyHandle handle = add(who);
    ASSERT_FALSE(run(tenancy_fetch_settings(handle)).value().wifi_protection);
    {
      auto guard = locked_storage();
      ASSERT_TRUE(guard);
      ASSERT_TRUE((*guard)->execute_batch(
          "CREATE TRIGGER full_disk BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
          "END"));
    }
    const std::size_t earlier_calls = wifi_->calls().size();
    log_.clear();

    send(handle, c.command());
    sync(handle);
    const ipc::Settings stored = run(storage::get_settings(storage_, who.sid));
    EXPECT_FALSE(stored.wifi_protection);
    EXPECT_EQ(run(tenancy_fetch_settings(handle)).value(), stored);
    EXPECT_EQ(run(tenancy_state_view(handle)).value().settings, stored);
    const std::vector<std::string> calls = wifi_->calls();
    EXPECT_THAT(std::vector(calls.begin() + static_cast<std::ptrdiff_t>(earlier_calls), calls.end()),
                ::testing::Not(Contains("driver(true)")));
    EXPECT_THAT(lines_with("ERROR manager::storage::db: save_settings"), ::testing::SizeIs(1));
    auto guard = locked_storage();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch("DROP TRIGGER full_disk"));
  }
}

// Trays send the settings in force again and again: the database is not
// written and no tray is told anything. A change is written once, however
// often it is repeated, and told once.
TEST_F(FlowTest, SettingsThatChangeNothingWriteNothingAndTellNobody) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const ipc::Settings in_force = run(tenancy_fetch_settings(handle)).value();
  sync(handle);
  EventReceiver events = run(tenancy_subscribe(handle)).value();
  // The rows the tenancy's connection has written so far.
  const auto written = [&] { return count_rows("SELECT total_changes()"); };
  // The StateUpdates published before a marker sent after everything else
  // (fewer than the broadcast keeps).
  const auto state_updates = [&] {
    send(handle, cmd::BroadcastToClients{ipc::msg::DebugLog{"marker"}});
    int updates = 0;
    for (;;) {
      auto got = next_event(events);
      if (!got) {
        ADD_FAILURE() << "no marker";
        break;
      }
      if (std::holds_alternative<event::StateUpdate>(*got)) ++updates;
      if (std::holds_alternative<event::BroadcastToClients>(*got)) break;
    }
    return updates;
  };
  constexpr int kRepeats = 10;

  const std::int64_t before = written();
  for (int i = 0; i < kRepeats; ++i) send(handle, cmd::ApplySettings{in_force});
  sync(handle);
  EXPECT_EQ(written(), before);
  EXPECT_EQ(state_updates(), 0);

  ipc::Settings changed = in_force;
  changed.desktop_notifications = !changed.desktop_notifications;
  send(handle, cmd::ApplySettings{changed});
  sync(handle);
  const std::int64_t once = written();
  EXPECT_GT(once, before);
  for (int i = 1; i < kRepeats; ++i) send(handle, cmd::ApplySettings{changed});
  sync(handle);
  EXPECT_EQ(written(), once);
  EXPECT_EQ(state_updates(), 1);
  EXPECT_EQ(run(storage::get_settings(storage_, std::string(kAlice.sid))), changed);
  EXPECT_EQ(run(tenancy_state_view(handle)).value().settings, changed);
}

// ---- posture policy ----

TEST_F(FlowTest, EveryDeliveryOfAPolicyRestartsThePostureTask) {
  const auto policy = posture_policy("5m", {"C:\\a"}, {});
  TenancyHandle handle = add(kAlice);
  // Logged out: ignored.
  send(handle, cmd::DevicePosturePolicy{policy});
  sync(handle);
  EXPECT_EQ(lines_with("INFO manager::tenancies::tenancy: Ignoring dpp - not logged in").size(), 1u);
  EXPECT_EQ(run(tenancy_fetch_posture_policy(handle)), std::nullopt);

  // A tenancy reads its session when it is made.
  store_session(kBob.sid);
  TenancyHandle tenancy = add(kBob);
  send(tenancy, cmd::DevicePosturePolicy{policy});
  send(tenancy, cmd::DevicePosturePolicy{policy});
  sync(tenancy);
  // The first task unwound before the second was started, if it had started
  // at all (a task aborted before its start never runs); the second runs.
  ASSERT_TRUE(eventually([&] { return posture_running_->load() == 1; }));
  const int starts = posture_starts_->load();
  EXPECT_TRUE(starts == 1 || starts == 2) << starts;
  EXPECT_EQ(lines_with("Setting new DPC policy: ").size(), 1u);
  EXPECT_EQ(lines_with("DEBUG manager::tenancies::tenancy: Received same DPC policy: Some(").size(), 1u);
  EXPECT_EQ(lines_with("Canceling existing posture check").size(), 1u);

  // LogOut drops the policy and ends the task.
  send(tenancy, cmd::LogOut{LogoutReason::User});
  sync(tenancy);
  EXPECT_EQ(run(tenancy_fetch_posture_policy(tenancy)), std::nullopt);
  EXPECT_EQ(lines_with("Canceling existing posture check").size(), 2u);
  EXPECT_EQ(posture_starts_->load(), starts);
  EXPECT_EQ(posture_running_->load(), 0);
}

// The posture task is the tenancy's to end: none is left running once the
// collection's stop has returned.
TEST_F(FlowTest, TheCollectionsStopEndsThePostureTask) {
  store_session(kBob.sid);
  TenancyHandle tenancy = add(kBob);
  send(tenancy, cmd::DevicePosturePolicy{posture_policy("5m", {}, {})});
  sync(tenancy);
  ASSERT_TRUE(eventually([&] { return posture_starts_->load() == 1; }));
  run(tenancies_->stop(clock_.now() + std::chrono::seconds(10)));
  EXPECT_EQ(posture_running_->load(), 0);
}

// ---- logout ----

// A service that issues short-lived tokens: every token the agent holds is
// within the refresh margin. A refresh during the logout would store a
// session again after the row was deleted, and the user would be signed in
// at the next start.
TEST_F(FlowTest, ALogoutLeavesNoSessionRowWhateverTheServiceAnswers) {
  fake_mg::Account account = server_.account();
  account.token_lifetime = std::chrono::seconds(200);
  server_.set_account(account);
  struct Case {
    std::string name;
    std::optional<fake_mg::Reply> first_refresh;
  };
  const std::vector<Case> cases = {
      {"refreshes answered", std::nullopt},
      {"first refresh fails", fake_mg::Reply::json(R"({"detail":"busy"})", 500)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    if (c.first_refresh) server_.push("POST", std::string(paths::kTokenRefresh), *c.first_refresh);
    const platform::OsUser who = user(static_cast<int>(i));
    const std::string in_hand = fake_mg::access_token(account, fake_mg::unix_now() + 200);
    {
      auto guard = storage_.try_lock();
      ASSERT_TRUE(guard);
      storage::save_user(**guard, who.sid, "User");
      ASSERT_TRUE(storage::save_session(**guard, who.sid, in_hand, "refresh-token"));
    }
    TenancyHandle handle = add(who);
    ASSERT_TRUE(run(tenancy_is_logged_in(handle)));

    send(handle, cmd::LogOut{LogoutReason::User});
    sync(handle);
    EXPECT_FALSE(run(tenancy_is_logged_in(handle)));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM session WHERE uid = '" + who.sid + "'"), 0);
    ASSERT_TRUE(server_.wait_for_requests_to(paths::kLogout, 1));
    EXPECT_EQ(server_.requests_to(paths::kLogout)[0].header("Authorization"), "Bearer " + in_hand);
    ASSERT_TRUE(server_.wait_for_requests_to(paths::kPeerDisconnect, 1));
    EXPECT_EQ(server_.requests_to(paths::kPeerDisconnect)[0].header("Authorization"), "Bearer " + in_hand);
    EXPECT_TRUE(server_.requests_to(paths::kTokenRefresh).empty());
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM session WHERE uid = '" + who.sid + "'"), 0);
  }
}

// A logout whose row the database cannot delete (a full disk) is final all
// the same: the row is never taken for a session again, its deletion is
// made by the next statement that the database runs, and a sign-in after
// the logout keeps its own session.
TEST_F(FlowTest, ALogoutWhoseRowCannotBeDeletedStaysFinal) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  ASSERT_TRUE(run(tenancy_is_logged_in(handle)));
  const std::string rows = "SELECT COUNT(*) FROM session WHERE uid = '" + kAlice.sid + "'";
  const auto execute = [&](std::string_view sql) {
    auto guard = locked_storage();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch(sql));
  };
  execute("CREATE TRIGGER full_disk BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
          "END");

  send(handle, cmd::LogOut{LogoutReason::User});
  sync(handle);
  EXPECT_FALSE(run(tenancy_is_logged_in(handle)));
  EXPECT_THAT(lines_with("ERROR manager::storage::db: delete_session"), ::testing::SizeIs(1));
  ASSERT_EQ(count_rows(rows), 1);
  // A client made anew, as at the next start, is not signed in by the row,
  // and the State shows none of its facts.
  clients::marrowgate::ApiClientOptions options;
  options.ca_file = server_.ca_file();
  auto anew = run(clients::marrowgate::new_api_client(runtime_.executor(), storage_, server_.api_url(),
                                                      std::string(kUuid), kAlice.sid, clock_, options));
  ASSERT_TRUE(anew);
  EXPECT_FALSE(run(anew->is_logged_in()));
  send(handle, cmd::CompanyName{"Example Corp"});
  EXPECT_EQ(run(tenancy_state_view(handle)).value().session, SessionInfo{});

  execute("DROP TRIGGER full_disk");
  (void)run(storage::get_settings(storage_, kAlice.sid));
  EXPECT_EQ(count_rows(rows), 0);

  // Signed in again while a deletion is due: the new session stays.
  execute("CREATE TRIGGER full_disk BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
          "END");
  store_session(kAlice.sid);
  send(handle, cmd::LogOut{LogoutReason::User});
  sync(handle);
  ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  execute("DROP TRIGGER full_disk");
  (void)run(storage::get_settings(storage_, kAlice.sid));
  EXPECT_EQ(count_rows(rows), 1);
  EXPECT_TRUE(run(tenancy_is_logged_in(handle)));
}

// The bearer tokens of the requests to `path`, in the order received.
std::vector<std::string> bearers_to(const fake_mg::FakeMg& server, std::string_view path) {
  auto requests = server.requests_to(path);
  std::ranges::sort(requests, {}, &fake_mg::RecordedRequest::received_at);
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(request.header("Authorization").value_or(""));
  return out;
}

// A sign-in over a session (a tray signing in again and again) leaves the
// replaced session live at the service until its tokens expire, unless the
// service is told: each is ended, never the one in place.
TEST_F(FlowTest, ASignInOverASessionEndsTheReplacedOneAtTheService) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const auto in_hand = [&] { return "Bearer " + std::string(run(handle.client().access_token_in_hand()).value().expose()); };
  std::vector<std::string> replaced;
  fake_mg::Account account = server_.account();
  constexpr int kSignIns = 5;
  for (int i = 1; i <= kSignIns; ++i) {
    replaced.push_back(in_hand());
    // A token of its own for each sign-in.
    account.token_lifetime = std::chrono::hours(1) + std::chrono::seconds(i);
    server_.set_account(account);
    ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  }
  sync(handle);
  EXPECT_TRUE(eventually([&] { return server_.requests_to(paths::kLogout).size() >= replaced.size(); }))
      << server_.requests_to(paths::kLogout).size() << " of " << replaced.size() << " replaced sessions ended";
  EXPECT_EQ(bearers_to(server_, paths::kLogout), replaced);
  EXPECT_TRUE(run(tenancy_is_logged_in(handle)));
  EXPECT_THAT(replaced, ::testing::Not(Contains(in_hand())));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM session WHERE uid = '" + kAlice.sid + "'"), 1);
}

// A sign-in over a live session: the same account's keeps its tunnel;
// another account's first ends what the previous one held, as a sign-out
// does (its tunnel, its peer at the service, then its session), and its own
// connection is made with its own token.
TEST_F(FlowTest, ASignInAsAnotherAccountEndsWhatThePreviousOneHeld) {
  const std::string alice_token = store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  send(handle, cmd::Connect{});
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return tunnel()->config().has_value(); })) << log_lines();
  tunnel()->publish(wg::TunnelState{wireguard::AdapterState::Installed});
  ASSERT_TRUE(eventually([&] { return sync(handle).state == ConnectionState::Connected; }));

  // The same account again (a token of its own): nothing changes.
  fake_mg::Account account = server_.account();
  account.token_lifetime = std::chrono::hours(2);
  server_.set_account(account);
  ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  EXPECT_EQ(sync(handle).state, ConnectionState::Connected);
  EXPECT_TRUE(tunnel()->config().has_value());
  EXPECT_TRUE(server_.requests_to(paths::kPeerDisconnect).empty());
  const std::string same_token = std::string(run(handle.client().access_token_in_hand()).value().expose());

  // Dave signs in on the same tenancy.
  account.user_id = "0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a";
  account.email = "dave@example.com";
  server_.set_account(account);
  ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  const StateView switched = run(tenancy_state_view(handle)).value();
  EXPECT_EQ(switched.names.user_name, "dave@example.com");
  EXPECT_NE(switched.connection.state, ConnectionState::Connected);
  EXPECT_EQ(switched.connection.zone_name, std::nullopt);
  // Alice's configuration is gone from the tunnel, which waits for Dave's.
  EXPECT_FALSE(tunnel()->config().has_value());
  EXPECT_EQ(tunnel()->intent(), Intent::Connected);
  // Her peer was deleted with her own token, before her session ended.
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kLogout, 2));
  EXPECT_THAT(bearers_to(server_, paths::kPeerDisconnect), ElementsAre("Bearer " + same_token));
  const std::vector<std::string> ended = bearers_to(server_, paths::kLogout);
  EXPECT_THAT(ended, ::testing::UnorderedElementsAre("Bearer " + alice_token, "Bearer " + same_token));
  const auto received = [&](std::string_view path, const std::string& token) {
    for (const auto& request : server_.requests_to(path)) {
      if (request.header("Authorization") == "Bearer " + token) return request.received_at;
    }
    return decltype(server_.requests().front().received_at){};
  };
  EXPECT_LT(received(paths::kPeerDisconnect, same_token), received(paths::kLogout, same_token));

  // Dave's connection is his own.
  const std::string dave_token = std::string(run(handle.client().access_token_in_hand()).value().expose());
  tunnel()->publish(wg::ConfigNeeded{});
  ASSERT_TRUE(eventually([&] { return tunnel()->config().has_value(); })) << log_lines();
  const auto connects = server_.requests_to(paths::kPeerConnect);
  ASSERT_FALSE(connects.empty());
  std::vector<std::string> connect_bearers = bearers_to(server_, paths::kPeerConnect);
  EXPECT_EQ(connect_bearers.back(), "Bearer " + dave_token);
}

// A tray signing in and out as fast as it is answered, against a service
// that takes its time to answer logouts: one request ending a session is on
// its way at a time, and every session is ended in its turn, after the
// peer deletion made with its token.
TEST_F(FlowTest, LogoutsAgainstAServiceThatHoldsItsAnswersGoOutOneAtATime) {
  constexpr auto kHeld = std::chrono::seconds(2);
  fake_mg::Reply held = fake_mg::Reply::json("{}");
  held.delay = kHeld;
  server_.on("GET", std::string(paths::kLogout), held);
  TenancyHandle handle = add(kAlice);
  fake_mg::Account account = server_.account();
  std::vector<std::string> signed_in;
  constexpr int kRounds = 4;
  for (int i = 1; i <= kRounds; ++i) {
    account.token_lifetime = std::chrono::hours(1) + std::chrono::seconds(i);
    server_.set_account(account);
    ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
    signed_in.push_back("Bearer " + std::string(run(handle.client().access_token_in_hand()).value().expose()));
    send(handle, cmd::LogOut{LogoutReason::User});
    sync(handle);
  }
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kLogout, kRounds, std::chrono::seconds(60)));
  auto logouts = server_.requests_to(paths::kLogout);
  std::ranges::sort(logouts, {}, &fake_mg::RecordedRequest::received_at);
  std::size_t most_held = 0;
  for (std::size_t i = 0; i < logouts.size(); ++i) {
    std::size_t held_then = 0;
    for (const auto& other : logouts) {
      held_then += other.received_at >= logouts[i].received_at && other.received_at < logouts[i].received_at + kHeld;
    }
    most_held = std::max(most_held, held_then);
  }
  EXPECT_EQ(most_held, 1u) << "logout requests held by the service at once";
  EXPECT_EQ(bearers_to(server_, paths::kLogout), signed_in);
  // A peer deletion made with a token reached the service before that
  // token's session was ended.
  std::vector<fake_mg::RecordedRequest> all = server_.requests();
  std::ranges::sort(all, {}, &fake_mg::RecordedRequest::received_at);
  std::set<std::string> ended;
  for (const auto& request : all) {
    const std::string bearer = request.header("Authorization").value_or("");
    if (request.path == paths::kLogout) ended.insert(bearer);
    if (request.path == paths::kPeerDisconnect) EXPECT_FALSE(ended.contains(bearer)) << "a deletion after its session ended";
  }
  EXPECT_FALSE(run(tenancy_is_logged_in(handle)));
}

// The fake service answers on two threads: one answer is held while the
// user signs in again.
class SessionFlowTest : public FlowTest {
 protected:
  SessionFlowTest() : FlowTest(fake_mg::FakeMg::Options{.threads = 2}) {}
};

// A request of the session the user logged out of, refused only after she
// signed in again: the refusal tells of the session that ended, and must not
// end the new one. The refresh's case: a session whose token is due.
TEST_F(SessionFlowTest, ARefusalForAnEndedSessionLeavesTheNewOneSignedIn) {
  struct Case {
    std::string name;
    std::string_view held;
    std::chrono::seconds token_lifetime;
  };
  const std::vector<Case> cases = {
      {"connect refused", paths::kPeerConnect, std::chrono::hours(1)},
      {"refresh refused", paths::kTokenRefresh, std::chrono::seconds(200)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const platform::OsUser who = user(static_cast<int>(i));
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto seen = std::make_shared<std::atomic<int>>(0);
    server_.on("POST", std::string(c.held), [open, seen](const fake_mg::RecordedRequest&) {
      if (seen->fetch_add(1) == 0) base::async::testing::eventually([&] { return open->load(); });
      return fake_mg::Reply::json(R"({"detail":"Token is invalid or expired"})", 401);
    });
    server_.clear_requests();
    {
      auto guard = locked_storage();
      ASSERT_TRUE(guard);
      storage::save_user(**guard, who.sid, "User");
      const std::string access =
          fake_mg::access_token(server_.account(), fake_mg::unix_now() + c.token_lifetime.count());
      ASSERT_TRUE(storage::save_session(**guard, who.sid, access, "refresh-token"));
    }
    TenancyHandle handle = add(who);
    send(handle, cmd::Connect{});
    tunnel(i)->publish(wg::ConfigNeeded{});
    ASSERT_TRUE(server_.wait_for_requests_to(c.held, 1));

    send(handle, cmd::LogOut{LogoutReason::User});
    sync(handle);
    ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
    sync(handle);
    const std::size_t answers = lines_with("Message: ConfigResponse").size();
    open->store(true);
    ASSERT_TRUE(eventually([&] { return lines_with("Message: ConfigResponse").size() == answers + 1; }));
    sync(handle);
    EXPECT_TRUE(run(tenancy_is_logged_in(handle))) << log_lines();
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM session WHERE uid = '" + who.sid + "'"), 1);

    // A refusal for the session in place still ends it.
    server_.on("POST", std::string(paths::kPeerConnect),
               fake_mg::Reply::json(R"({"detail":"Token is invalid or expired"})", 401));
    tunnel(i)->publish(wg::ConfigNeeded{});
    EXPECT_TRUE(eventually([&] { return !run(tenancy_is_logged_in(handle)); })) << log_lines();
  }
}

// ---- diagnostics ----

class DiagnosticsFlowTest : public FlowTest {
 protected:
  DiagnosticsFlowTest() {
    build_diagnostics_ = [this](std::optional<std::string> user_name, std::shared_ptr<const RuntimeConfig>,
                                std::filesystem::path source)
        -> base::async::Awaitable<base::Result<diagnostics::DiagnosticsPackage>> {
      return build(std::move(user_name), std::move(source));
    };
  }

  base::async::Awaitable<base::Result<diagnostics::DiagnosticsPackage>> build(std::optional<std::string> user_name,
                                                                              std::filesystem::path source) {
    {
      const std::lock_guard lock(records_mutex_);
      sources_.push_back(source);
      users_.push_back(user_name.value_or(""));
    }
    struct Running {
      std::atomic<int>& now;
      ~Running() { --now; }
    };
    const Running running{building_now_};
    most_building_ = std::max(most_building_.load(), ++building_now_);
    // Waits while the test holds the build back.
    (void)co_await building_.lock();
    if (fail_build_) co_return std::unexpected(base::Error("unable to create archive"));
    auto folder = platform::PrivateTempDir::create(temp_root_, "mg-diag-test");
    if (!folder) co_return std::unexpected(base::Error("no folder"));
    const std::filesystem::path archive = folder->path() / ("package-" + std::to_string(sources().size()) + ".zip");
    std::ofstream(archive) << "PK fake archive";
    {
      const std::lock_guard lock(records_mutex_);
      archives_.push_back(archive);
    }
    co_return diagnostics::DiagnosticsPackage(std::move(*folder), archive);
  }

  // A request of the account (a tray's), or of `asker`; true when it queued
  // a package.
  bool ask(const TenancyHandle& handle, DiagnosticsAsker asker = DiagnosticsAsker::kAccount) {
    return run(tenancy_request_diagnostics(handle, asker));
  }

  // What the builds were given and made so far; the builds run on the
  // runtime's threads while the test polls.
  std::vector<std::filesystem::path> sources() const {
    const std::lock_guard lock(records_mutex_);
    return sources_;
  }
  std::vector<std::string> users() const {
    const std::lock_guard lock(records_mutex_);
    return users_;
  }
  std::vector<std::filesystem::path> archives() const {
    const std::lock_guard lock(records_mutex_);
    return archives_;
  }

  // The agent's packages are made only in a folder nobody else may change.
  platform::testing::TempDir temp_{"mg-diag-flows"};
  std::filesystem::path temp_root_ = temp_.path();
  base::async::Mutex<> building_;
  // Builds under way now, and the most there were at once.
  std::atomic<int> building_now_{0};
  std::atomic<int> most_building_{0};
  bool fail_build_ = false;

 private:
  mutable std::mutex records_mutex_;
  std::vector<std::filesystem::path> sources_;
  std::vector<std::string> users_;
  std::vector<std::filesystem::path> archives_;
};

TEST_F(DiagnosticsFlowTest, APackageIsUploadedAndRemovedWhateverTheOutcome) {
  config_.storage_path = "/var/lib/Marrowgate";
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  struct Case {
    std::string name;
    fake_mg::Reply upload;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"accepted", fake_mg::Reply::empty(204), false},
      {"refused", fake_mg::Reply::text("denied", 403), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    server_.push("POST", std::string(paths::kUpload), c.upload);
    send(handle, cmd::Diagnostics{});
    ASSERT_TRUE(eventually([&] { return server_.requests_to(paths::kUpload).size() == i + 1; }));
    ASSERT_EQ(archives().size(), i + 1);
    // The archive goes with its private folder.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(archives()[i].parent_path()); }));
    ASSERT_TRUE(eventually([&] { return !lines_with("Error sending diagnostics").empty() == c.warned; }));
    EXPECT_EQ(lines_with(" INFO manager::tenancies::tenancy: Sending diagnostic package...").size(), i + 1);
    // The storage service's refusal names its presigned address: the
    // display text, never the diagnostic form.
    for (const auto& line : lines_with("Error sending diagnostics")) {
      EXPECT_THAT(line, ::testing::StartsWith(" WARN manager::tenancies::tenancy: Error sending diagnostics "));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("HttpError {")));
    }

    const auto asked = server_.requests_to(std::string(paths::kDebugReport) + std::string(kUuid) + "/");
    ASSERT_EQ(asked.size(), i + 1);
    EXPECT_EQ(asked[i].method, "GET");
    EXPECT_EQ(asked[i].header("Authorization"), std::nullopt);
    const auto upload = server_.requests_to(paths::kUpload).at(i);
    const auto parts = upload.multipart();
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->back().content, "PK fake archive");
  }
  // Without a log folder, the base directory (the package leaves its database out).
  EXPECT_THAT(sources(), ElementsAre("/var/lib/Marrowgate", "/var/lib/Marrowgate"));
  EXPECT_THAT(users(), ElementsAre("alice", "alice"));
  EXPECT_EQ(lines_with("INFO manager::tenancies::tenancy: Compiling diagnostics package").size(), 2u);
  EXPECT_THAT(tunnel()->calls(), Contains("log_adapter_info"));
}

// A package zips the whole log folder: requests made while one is built or
// uploaded are folded into it. An account's are answered by it; the
// service's, which wants a package begun after it asked, get one more,
// built once the first is done with. None of them is left unanswered.
TEST_F(DiagnosticsFlowTest, RequestsMadeWhileAPackageIsOnItsWayAreFoldedIntoIt) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const auto idle = [&] { return handle.diagnostics()->idle(); };
  struct Case {
    std::string name;
    DiagnosticsAsker asker;
    std::size_t packages;
  };
  for (const Case& c : {Case{"the account", DiagnosticsAsker::kAccount, 1}, Case{"the service", DiagnosticsAsker::kService, 2}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sources().size();
    auto held = building_.try_lock();
    ASSERT_TRUE(held);
    // The service's request, for a package whatever was sent before.
    EXPECT_TRUE(ask(handle, DiagnosticsAsker::kService));
    ASSERT_TRUE(eventually([&] { return sources().size() == before + 1; }));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(ask(handle, c.asker)) << "queued: " << i;
    held.reset();
    ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, before + c.packages));
    ASSERT_TRUE(eventually(idle));
    sync(handle);
    EXPECT_EQ(sources().size(), before + c.packages);
  }
  EXPECT_EQ(lines_with("INFO manager::tenancies::tenancy: Compiling diagnostics package").size(), 3u);

  // An upload that does not end holds back every later request.
  server_.push("POST", std::string(paths::kUpload), fake_mg::Reply::hang());
  clock_.advance(kPackageAnswersFor);
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 4));
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(ask(handle)) << "queued: " << i;
    EXPECT_FALSE(ask(handle, DiagnosticsAsker::kService)) << "queued: " << i;
  }
  sync(handle);
  EXPECT_EQ(sources().size(), 4u);
}

// A package goes up whole, tens of megabytes: an account asking again soon
// after one was sent is answered by it, until a minute has passed. Another
// tenancy's package, or one sent in a session since ended, answers nobody
// else.
TEST_F(DiagnosticsFlowTest, ARequestSoonAfterAPackageWasSentIsAnsweredByIt) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const auto idle = [&] { return handle.diagnostics()->idle(); };
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 1));
  ASSERT_TRUE(eventually(idle));
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(ask(handle)) << "queued: " << i;
    clock_.advance(std::chrono::seconds(2));
  }
  clock_.advance(kPackageAnswersFor - std::chrono::seconds(41));
  EXPECT_FALSE(ask(handle));
  sync(handle);
  EXPECT_EQ(sources().size(), 1u);

  // A minute on, a fresh package.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 2));
  ASSERT_TRUE(eventually(idle));

  // Signed out and in again: the company of the new session gets its own.
  send(handle, cmd::LogOut{LogoutReason::User});
  sync(handle);
  ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 3));

  // Another account's tenancy builds its own.
  store_session(kBob.sid);
  TenancyHandle bob = add(kBob);
  EXPECT_TRUE(ask(bob));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 4));

  // The service wants a package begun after it asked.
  ASSERT_TRUE(eventually(idle));
  EXPECT_FALSE(ask(handle));
  EXPECT_TRUE(ask(handle, DiagnosticsAsker::kService));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 5));
  EXPECT_THAT(users(), ElementsAre("alice", "alice", "alice", "bob", "alice"));
}

// A package the storage service did not take never reached anybody: the
// user's next request, however soon, builds another, and so does one made
// while the failing upload was under way. Once one is taken, the window
// holds again.
TEST_F(DiagnosticsFlowTest, APackageWhoseUploadFailedAnswersNoLaterRequest) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  const auto idle = [&] { return handle.diagnostics()->idle(); };
  server_.push("POST", std::string(paths::kUpload), fake_mg::Reply::text("storage down", 500));
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 1));
  ASSERT_TRUE(eventually(idle));
  ASSERT_TRUE(eventually([&] { return lines_with("Error sending diagnostics").size() == 1; }));
  clock_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(ask(handle)) << "the failed package answered the request";
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 2));
  ASSERT_TRUE(eventually(idle));

  // Asked while the failing upload is held: made again once it failed.
  auto held = building_.try_lock();
  ASSERT_TRUE(held);
  server_.push("POST", std::string(paths::kUpload), fake_mg::Reply::text("storage down", 500));
  clock_.advance(kPackageAnswersFor);
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(eventually([&] { return sources().size() == 3; }));
  EXPECT_FALSE(ask(handle));
  held.reset();
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 4));
  ASSERT_TRUE(eventually(idle));
  // The last went up: it answers the account's requests for a while.
  clock_.advance(std::chrono::seconds(20));
  EXPECT_FALSE(ask(handle));
  sync(handle);
  EXPECT_EQ(sources().size(), 4u);
  EXPECT_EQ(lines_with("Error sending diagnostics").size(), 2u);
}

// A build that failed would fail again from the same files: neither the
// request folded into it nor one made just after builds another; a while
// on, the account's next request does.
TEST_F(DiagnosticsFlowTest, ABuildThatFailedIsNotStartedAgainAtOnce) {
  fail_build_ = true;
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  auto held = building_.try_lock();
  ASSERT_TRUE(held);
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(eventually([&] { return sources().size() == 1; }));
  EXPECT_FALSE(ask(handle));
  held.reset();
  ASSERT_TRUE(eventually([&] { return !lines_with("Unable to compile diagnostics package").empty(); }));
  ASSERT_TRUE(eventually([&] { return handle.diagnostics()->idle(); }));
  EXPECT_FALSE(ask(handle)) << "a request made just after the failure built another package";
  sync(handle);
  EXPECT_EQ(sources().size(), 1u);

  clock_.advance(kPackageAnswersFor);
  EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(eventually([&] { return sources().size() == 2; }));
  EXPECT_TRUE(server_.requests_to(paths::kUpload).empty());
}

TEST_F(DiagnosticsFlowTest, AConfiguredLogFolderIsTheSourceAndAFailedBuildUploadsNothing) {
  config_.log_dir = std::filesystem::path("/srv/agent-logs");
  fail_build_ = true;
  store_session("default");
  TenancyHandle handle = add(std::nullopt);
  send(handle, cmd::Diagnostics{});
  ASSERT_TRUE(eventually([&] { return !lines_with("Unable to compile diagnostics package").empty(); }));
  sync(handle);
  EXPECT_THAT(sources(), ElementsAre("/srv/agent-logs"));
  EXPECT_THAT(users(), ElementsAre(""));
  for (std::string_view line : {"INFO manager::tenancies::tenancy: Settings: ", "INFO manager::tenancies::tenancy: DPP: None",
                                "INFO manager::tenancies::tenancy: PBR: ",
                                "INFO manager::tenancies::tenancy: Tunnel status: Disconnected"}) {
    EXPECT_EQ(lines_with(line).size(), 1u) << line;
  }
  EXPECT_EQ(lines_with("Unable to compile diagnostics package").size(), 1u);
  EXPECT_TRUE(server_.requests_to(std::string(paths::kDebugReport) + std::string(kUuid) + "/").empty());
}

// Packages of several tenancies are built one after another, each in its
// turn, and every one of them is built and sent.
TEST_F(DiagnosticsFlowTest, OnePackageIsBuiltAtATimeOnTheMachine) {
  build_diagnostics_ = one_package_at_a_time(build_diagnostics_, clock_);
  std::vector<TenancyHandle> handles;
  auto held = building_.try_lock();
  ASSERT_TRUE(held);
  for (const platform::OsUser& who : {kAlice, kBob, kCarol}) {
    store_session(who.sid);
    handles.push_back(add(who));
    EXPECT_TRUE(ask(handles.back()));
    ASSERT_TRUE(eventually([&] {
      return !lines_with("Compiling diagnostics package tenancy=" + who.sid).empty();
    })) << log_lines();
  }
  ASSERT_TRUE(eventually([&] { return lines_with("Tunnel status: ").size() == 3; }));
  EXPECT_EQ(sources().size(), 1u);
  held.reset();
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 3));
  for (const TenancyHandle& handle : handles) sync(handle);
  EXPECT_EQ(sources().size(), 3u);
  EXPECT_EQ(most_building_.load(), 1);
}

// A package waiting for the machine's turn, or being built, holds up none
// of its tenancy's other commands: another account's package may take a
// whole pass over the log folder.
TEST_F(DiagnosticsFlowTest, APackageInTheMachinesTurnHoldsUpNoOtherCommand) {
  build_diagnostics_ = one_package_at_a_time(build_diagnostics_, clock_);
  auto held = building_.try_lock();
  ASSERT_TRUE(held);
  std::vector<TenancyHandle> handles;
  for (const platform::OsUser& who : {kAlice, kBob}) {
    store_session(who.sid);
    handles.push_back(add(who));
    EXPECT_TRUE(ask(handles.back()));
  }
  // Alice's package is being built; Bob's waits for its turn.
  ASSERT_TRUE(eventually([&] { return sources().size() == 1 && lines_with("Tunnel status: ").size() == 2; }));
  static base::async::SystemClock real;
  for (const TenancyHandle& handle : handles) {
    EXPECT_TRUE(run(base::async::timeout(real, std::chrono::seconds(10), tenancy_connection_state(handle))))
        << "the tenancy's loop waited for the package";
  }
  held.reset();
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 2));
  EXPECT_EQ(most_building_.load(), 1);
}

// A build that never ends (its file system's server never answers) holds
// the machine's turn only so long: then it fails, its tenancy's request is
// answered, and the next account's package is built in its turn. Built
// again at once, it would hold the turn as long again: the account's next
// request builds one only a while later.
TEST_F(DiagnosticsFlowTest, ABuildThatNeverEndsGivesUpTheMachinesTurn) {
  build_diagnostics_ = one_package_at_a_time(build_diagnostics_, clock_);
  auto held = building_.try_lock();
  ASSERT_TRUE(held);
  std::vector<TenancyHandle> handles;
  for (const platform::OsUser& who : {kAlice, kBob}) {
    store_session(who.sid);
    handles.push_back(add(who));
    sync(handles.back());
  }
  const std::size_t sleeping = clock_.sleepers();
  for (const TenancyHandle& handle : handles) EXPECT_TRUE(ask(handle));
  ASSERT_TRUE(eventually([&] { return sources().size() == 1 && lines_with("Tunnel status: ").size() == 2; }));
  // Whichever tenancy came first holds the turn; the limit is armed once
  // its build has started.
  const bool alice_first = users().at(0) == "alice";
  const TenancyHandle& first = handles[alice_first ? 0 : 1];
  ASSERT_TRUE(clock_.wait_for_sleepers(sleeping + 1));
  clock_.advance(kPackageBuildLimit - std::chrono::seconds(1));
  sync(first);
  EXPECT_EQ(sources().size(), 1u);
  EXPECT_FALSE(first.diagnostics()->idle());

  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return first.diagnostics()->idle(); })) << log_lines();
  EXPECT_EQ(lines_with("Unable to compile diagnostics package: not built within 5 minutes").size(), 1u);
  ASSERT_TRUE(eventually([&] { return sources().size() == 2; })) << "the next account's build never started";

  held.reset();
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 1));
  EXPECT_THAT(users(), alice_first ? ElementsAre("alice", "bob") : ElementsAre("bob", "alice"));
  EXPECT_FALSE(ask(first)) << "the build that failed was started again at once";
  clock_.advance(kPackageAnswersFor);
  EXPECT_TRUE(ask(first));
  ASSERT_TRUE(server_.wait_for_requests_to(paths::kUpload, 2));
}

// A package goes to the company of a session: without one, whether asked
// for by a tray or the server, nothing is built, sent or logged about the
// tenancy's state.
TEST_F(DiagnosticsFlowTest, ATenancyWithoutASessionBuildsNothing) {
  TenancyHandle handle = add(kAlice);
  for (int i = 0; i < 20; ++i) ask(handle);
  sync(handle);
  ASSERT_TRUE(eventually([&] { return handle.diagnostics()->idle(); }));
  sync(handle);
  EXPECT_TRUE(sources().empty());
  EXPECT_TRUE(lines_with("Compiling diagnostics package").empty());
  EXPECT_TRUE(lines_with("Settings: ").empty());
  EXPECT_THAT(tunnel()->calls(), ::testing::Not(Contains("log_adapter_info")));
  EXPECT_TRUE(server_.requests_to(std::string(paths::kDebugReport) + std::string(kUuid) + "/").empty());
  EXPECT_FALSE(lines_with("INFO manager::tenancies::tenancy: Not compiling diagnostics package: not logged in").empty());
}

}  // namespace
}  // namespace manager::tenancies
