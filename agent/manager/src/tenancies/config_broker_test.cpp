/*
 * Drives the configuration broker directly, without a network or a tunnel: answers and tunnel
 * reports are passed in as values, and the tests then read the broker's public fields, the
 * computed state, the returned action and the captured log. Each test gets a new shared state and
 * a broker built on it, so the offline and enabled flags last through a test but not beyond it.
 * Table-driven tests reuse that one broker or shared state across rows and therefore set the
 * inputs they depend on in each row. The expected log lines are compared literally, so changing a
 * message, its level or its order in the broker breaks these tests. The last two tests go one
 * layer up, to the Connection built from the broker, and need a runtime because building it is
 * asynchronous.
 */
#include "manager/src/tenancies/config_broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/siphash.hpp"
#include "base/log/capture.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::tenancies {
namespace {

using clients::marrowgate::ApiError;
using ipc::ConnectionState;
using testing::zone_answer;
using ::testing::ElementsAre;
using wireguard::Intent;
using namespace std::chrono_literals;

// Passed to every handle_config_response call below. No expectation depends on its bytes: the
// accepted hash is compared with a hash taken from the returned configuration itself.
const wireguard::WireguardKey kPrivateKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Members are constructed in the order they are declared, and that order matters: the log capture
// comes first and is destroyed last, and shared_ must exist before broker_, which is initialised
// from it.
class BrokerTest : public ::testing::Test {
 protected:
  // The log lines of the broker, without time and target.
  std::vector<std::string> broker_lines() const {
    std::vector<std::string> lines;
    // The surrounding spaces are part of the match. Cutting them out and putting one space back
    // turns " INFO manager::tenancies::config_broker: Err override: Offline" into " INFO Err
    // override: Offline". A message that itself starts with a space keeps it, which is why some
    // expected lines further down have two spaces after the level.
    const std::string target = " manager::tenancies::config_broker: ";
    for (const std::string& line : log_.without_time()) {
      const auto at = line.find(target);
      // Lines logged under another target are skipped, so exact comparisons are not disturbed by
      // what other modules log.
      if (at == std::string::npos) continue;
      lines.push_back(line.substr(0, at) + " " + line.substr(at + target.size()));
    }
    return lines;
  }

  // Unlike broker_lines(), this keeps the whole line with level and target, so the searched text
  // can include both, and lines that do not match never matter.
  std::vector<std::string> lines_of(std::string_view text) const {
    std::vector<std::string> found;
    for (const std::string& line : log_.without_time()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  base::log::LogCapture log_;
  std::shared_ptr<SharedConnectionState> shared_ = shared_connection_state_new();
  // Starts with intent Disconnected and the tunnel down. Tests that expect any other state must
  // set the intent first, since the Disconnected rule comes before all others.
  ConfigBroker broker_ = config_broker_new(shared_);
};

// Several rows set inputs for more than one rule, so that the order of the rules is checked and
// not just each rule alone. "down hides everything" has connections disabled, offline, an override
// and three broken reports at once, and still gives Disconnecting.
TEST_F(BrokerTest, StateFollowsTheFirstRuleThatApplies) {
  struct Case {
    std::string name;
    Intent intent;
    bool tunnel_down;
    bool enabled;
    bool offline;
    std::optional<ConnectionState> override_state;
    std::uint64_t broken;
    ConnectionState expected;
  };
  const std::vector<Case> cases = {
      {"new tenancy", Intent::Disconnected, true, true, false, {}, 0, ConnectionState::Disconnected},
      {"going down", Intent::Disconnected, false, true, false, {}, 0, ConnectionState::Disconnecting},
      {"down hides everything", Intent::Disconnected, false, false, true, ConnectionState::ConnectionLimit, 3,
       ConnectionState::Disconnecting},
      {"disabled wins over offline", Intent::Connected, true, false, true, {}, 0, ConnectionState::Disabled},
      {"offline", Intent::Connected, false, true, true, ConnectionState::AccountPending, 0, ConnectionState::Offline},
      {"override wins over count", Intent::Connected, true, true, false, ConnectionState::ConnectionLimit, 3,
       ConnectionState::ConnectionLimit},
      {"broken configuration", Intent::Connected, false, true, false, {}, 1, ConnectionState::Retrying},
      {"waiting for the tunnel", Intent::Connected, true, true, false, {}, 0, ConnectionState::Connecting},
      {"connected", Intent::Connected, false, true, false, {}, 0, ConnectionState::Connected},
  };
  for (const Case& c : cases) {
    // All six inputs are written for every row because broker and shared flags carry over from the
    // row before; an input left out here would keep its old value and could decide the next row.
    broker_.intent = c.intent;
    broker_.tunnel_down = c.tunnel_down;
    set_enabled(*shared_, c.enabled);
    set_offline(*shared_, c.offline);
    broker_.error_override = c.override_state;
    broker_.broken_config_count = c.broken;
    EXPECT_EQ(compute_connection_state(broker_), c.expected) << c.name;
  }
}

// One row per error kind of the configuration request: the override it
// leaves, the broker's log lines, the action and the collection's offline
// flag. Where the service gives the device no configuration, the one it
// accepted before is dropped with its facts.
TEST_F(BrokerTest, ErrorAnswersSetTheStateAndTheAction) {
  // Stands for the alternatives of ConfigAction that an error answer can lead to in this table;
  // ApplyConfig has no entry because no row expects it.
  enum class Act { None, Register, LeaveTeleport, Posture, Drop };
  struct Case {
    std::string name;
    ApiError error;
    bool teleported;
    std::optional<ConnectionState> override_state;
    std::vector<std::string> lines;
    Act action;
    bool offline;
  };
  const auto transport = [](base::http::HttpError error) { return ApiError::transport(std::move(error)); };
  const base::http::HttpError connect(base::http::HttpError::Kind::Connect, "https://mg.example/api");
  const base::http::HttpError handshake(base::http::HttpError::Kind::Tls, "https://mg.example/api");
  // Same kind of error as answer_timeout below, but marked as having happened before the
  // connection stood. That mark alone decides between Offline with the shared flag set, and
  // Retrying with the flag cleared.
  const auto connect_timeout =
      base::http::HttpError(base::http::HttpError::Kind::Timeout, "https://mg.example/api").before_connection();
  const base::http::HttpError answer_timeout(base::http::HttpError::Kind::Timeout, "https://mg.example/api");
  // Used by two rows that differ only in is_teleported: while teleported, a 404 means leaving the
  // teleport; otherwise it is an ordinary failure that gives Retrying.
  const auto not_found = base::http::HttpError::status_error(404, "https://mg.example/api/zones/peers/teleport/");
  // Both policies lead to ApplyPosturePolicy, but only the one that lists a process shows
  // CollectingDPC; the other leaves no override.
  const auto with_processes = testing::posture_policy("5m", {}, {"agent.exe"});
  const auto without_processes = testing::posture_policy("1h", {"C:\\x"}, {});

  // Two rows pin down how messages are matched. "not attached" carries the connection-limit
  // message first and still gives AccountPending, so the position in the list does not decide.
  // "near miss" differs from the no-gateway message by a final full stop and falls through to the
  // unexpected-error branch, so the comparison is exact.
  const std::vector<Case> cases = {
      {"unreachable", transport(connect), false, ConnectionState::Offline,
       {" INFO Unable to establish connection with mg api", " INFO Err override: Offline"}, Act::None, true},
      {"TLS handshake failed", transport(handshake), false, ConnectionState::Offline,
       {" INFO Unable to establish connection with mg api", " INFO Err override: Offline"}, Act::None, true},
      {"timed out connecting", transport(connect_timeout), false, ConnectionState::Offline,
       {" INFO Unable to establish connection with mg api", " INFO Err override: Offline"}, Act::None, true},
      {"timed out waiting for the answer", transport(answer_timeout), false, ConnectionState::Retrying,
       {" INFO Error reaching mg api: " + base::codec::diagnostic(answer_timeout), " INFO Err override: Retrying"},
       Act::None, false},
      {"404 while teleported", transport(not_found), true, ConnectionState::Reconnecting,
       {" INFO Err override: Reconnecting"}, Act::LeaveTeleport, false},
      {"404 while not teleported", transport(not_found), false, ConnectionState::Retrying,
       {" INFO Error reaching mg api: " + base::codec::diagnostic(not_found), " INFO Err override: Retrying"},
       Act::None, false},
      {"posture with processes", ApiError::dpc_policy(with_processes), false, ConnectionState::CollectingDPC,
       {" INFO Err override: CollectingDPC"}, Act::Posture, false},
      {"posture without processes", ApiError::dpc_policy(without_processes), false, std::nullopt,
       {"DEBUG Err override: None"}, Act::Posture, false},
      {"not attached", ApiError::non_field_error({"Agent user connection limit exceeded", "You are not attached to a zone"}),
       false, ConnectionState::AccountPending,
       {" INFO Cannot resolve zone assignment", " INFO Err override: AccountPending"}, Act::Drop, false},
      {"no gateway", ApiError::non_field_error({"Your zone is not attached to a gateway"}), false,
       ConnectionState::AccountPending, {" INFO Assigned zone has no gateway", " INFO Err override: AccountPending"},
       Act::Drop, false},
      {"connection limit", ApiError::non_field_error({"Agent user connection limit exceeded"}), false,
       ConnectionState::ConnectionLimit, {" INFO Connection limit exceeded", " INFO Err override: ConnectionLimit"},
       Act::Drop, false},
      {"near miss", ApiError::non_field_error({"Your zone is not attached to a gateway."}), false,
       ConnectionState::Retrying,
       {R"( WARN Unexpected non-field error: ["Your zone is not attached to a gateway."])",
        " INFO Err override: Retrying"},
       Act::None, false},
      {"device error", ApiError::device_error({"unknown device"}), false, std::nullopt,
       {R"(DEBUG Device error ["unknown device"])", "DEBUG Err override: None"}, Act::Register, false},
      {"no permission", ApiError::detail_error("You do not have permission to perform this action."), false,
       ConnectionState::AccountPending,
       {" INFO User does not have permission to use agent", " INFO Err override: AccountPending"}, Act::Drop, false},
      {"other detail", ApiError::detail_error("Not found."), false, std::nullopt,
       {" WARN Server returned unexpected detail error: Not found.", "DEBUG Err override: None"}, Act::None, false},
      {"logged out", ApiError::logged_out(), false, std::nullopt, {"DEBUG Err override: None"}, Act::None, false},
      {"forbidden", ApiError::forbidden(), false, ConnectionState::Retrying,
       {"ERROR Unexpected error fetching config! " + clients::marrowgate::fmt_api_error(ApiError::forbidden()),
        " INFO Err override: Retrying"},
       Act::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker drops the counters and the policy hash of the previous row. Without it, a
    // posture row could meet a remembered hash and be judged as a repeated refusal. The shared
    // state is not replaced, so its offline flag is set by hand below.
    broker_ = config_broker_new(shared_);
    broker_.intent = Intent::Connected;
    broker_.is_teleported = c.teleported;
    // A previous error state that each row replaces.
    broker_.error_override = ConnectionState::Retrying;
    // Starts from the opposite of the expected value, so a row passes only if the answer really
    // writes the flag: unreachable sets it, and every other answer in the table clears it, since
    // the service did reply or was at least connected to.
    set_offline(*shared_, !c.offline);
    // An accepted configuration from before.
    broker_.accepted_config_hash = 5;
    // Marker values, chosen so that the checks at the end of the loop can tell facts that were
    // kept from facts that were forgotten.
    broker_.peer_id = 7;
    broker_.zone_name = "Main";
    broker_.iface_ip = "100.64.0.2";
    // Leaves only the lines of the call below for the exact comparison.
    log_.clear();

    const ConfigAction action = handle_config_response(broker_, std::unexpected(c.error), kPrivateKey);

    EXPECT_EQ(broker_.error_override, c.override_state);
    EXPECT_EQ(shared_->offline.load(), c.offline);
    // Compares content and order: where a reason is logged, it comes before the override line.
    EXPECT_EQ(broker_lines(), c.lines);
    switch (c.action) {
      case Act::None:
        EXPECT_TRUE(std::holds_alternative<config_action::NoAction>(action));
        break;
      case Act::Register:
        EXPECT_TRUE(std::holds_alternative<config_action::RegisterDevice>(action));
        break;
      case Act::LeaveTeleport:
        EXPECT_TRUE(std::holds_alternative<config_action::LeaveTeleport>(action));
        break;
      case Act::Posture:
        // ASSERT rather than EXPECT, because std::get on the next line throws if the variant holds
        // another alternative.
        ASSERT_TRUE(std::holds_alternative<config_action::ApplyPosturePolicy>(action));
        EXPECT_EQ(std::get<config_action::ApplyPosturePolicy>(action).policy, *c.error.posture_policy());
        break;
      case Act::Drop:
        EXPECT_TRUE(std::holds_alternative<config_action::DropConfig>(action));
        break;
    }
    // Only DropConfig forgets the accepted configuration. After Offline, Retrying, a posture
    // refusal or a device error the hash stays 5 and the facts stay too, so a passing failure does
    // not cost the device its configuration.
    const bool dropped = c.action == Act::Drop;
    EXPECT_EQ(broker_.accepted_config_hash, dropped ? 0u : 5u);
    EXPECT_EQ(broker_.peer_id, dropped ? std::nullopt : std::optional<std::uint64_t>(7));
    EXPECT_EQ(broker_.zone_name, dropped ? std::nullopt : std::optional<std::string>("Main"));
    EXPECT_EQ(broker_.iface_ip, dropped ? std::nullopt : std::optional<std::string>("100.64.0.2"));
  }
}

// The first refusal only stores the policy's hash and asks for the policy to be applied. A further
// refusal with the same hash means applying it did not help: it returns NoAction, shows FailedDPC
// and raises the count. Three identical answers thus give counts 0, 1 and 2, and the back-off
// starts at 2 with 2 x 3 s = 6 s.
TEST_F(BrokerTest, TheSamePolicyRefusedAgainCountsTowardsTheBackOff) {
  const auto policy = testing::posture_policy("5m", {}, {"agent.exe"});
  broker_.intent = Intent::Connected;

  auto first = handle_config_response(broker_, std::unexpected(ApiError::dpc_policy(policy)), kPrivateKey);
  EXPECT_TRUE(std::holds_alternative<config_action::ApplyPosturePolicy>(first));
  EXPECT_EQ(compute_connection_state(broker_), ConnectionState::CollectingDPC);
  EXPECT_EQ(broker_.failed_policy_hash, data_model::device_posture_policy_hash(policy));

  auto second = handle_config_response(broker_, std::unexpected(ApiError::dpc_policy(policy)), kPrivateKey);
  EXPECT_TRUE(std::holds_alternative<config_action::NoAction>(second));
  EXPECT_EQ(compute_connection_state(broker_), ConnectionState::FailedDPC);
  EXPECT_EQ(broker_.failed_policy_count, 1u);
  EXPECT_EQ(config_fetch_backoff(broker_), std::nullopt);

  (void)handle_config_response(broker_, std::unexpected(ApiError::dpc_policy(policy)), kPrivateKey);
  EXPECT_EQ(broker_.failed_policy_count, 2u);
  EXPECT_EQ(config_fetch_backoff(broker_), std::chrono::seconds(6));
}

// Rebuilds the hash by hand to fix its input format: each string is followed by a 0xFF byte and
// each list is preceded by its length as a 64-bit number, in the order of the fields.
TEST_F(BrokerTest, PolicyHashIsSipHashOverTheFieldsInOrder) {
  const data_model::DevicePosturePolicy policy{.schedule = "5m",
                                               .disk_encryption_requirements = {},
                                               .registry_key_requirements = {"HKLM\\Software\\X"},
                                               .file_requirements = {"C:\\a", "C:\\b"},
                                               .process_requirements = {"agent.exe"}};
  base::codec::SipHasher13 hasher;
  hasher.write("5m").write_u8(0xFF);
  // An empty list still contributes its length of 0; skipping it would let the following list take
  // its place unnoticed.
  hasher.write_u64(0);
  hasher.write_u64(1).write("HKLM\\Software\\X").write_u8(0xFF);
  hasher.write_u64(2).write("C:\\a").write_u8(0xFF).write("C:\\b").write_u8(0xFF);
  hasher.write_u64(1).write("agent.exe").write_u8(0xFF);
  EXPECT_EQ(data_model::device_posture_policy_hash(policy), hasher.finish());

  // Moving an item into the next list changes the hash.
  data_model::DevicePosturePolicy moved = policy;
  // The strings still come in the same sequence, a, b, agent.exe; only the lengths change, from 2
  // and 1 to 1 and 2. Without the length prefixes the two policies would hash alike.
  moved.file_requirements = {"C:\\a"};
  moved.process_requirements = {"C:\\b", "agent.exe"};
  EXPECT_NE(data_model::device_posture_policy_hash(moved), data_model::device_posture_policy_hash(policy));
}

// The larger counter decides, not the sum: 1 and 1 give no delay, and 19 and 2 give 19 x 3 = 57 s,
// where a sum of 21 would reach the cap. 20 is the first count to reach 60 s. The largest 64-bit
// count must give 60 s as well, although tripling it would wrap around, so the limit has to hold
// before the multiplication can overflow.
TEST_F(BrokerTest, BackOffGrowsByThreeSecondsUpToAMinute) {
  struct Case {
    std::uint64_t broken;
    std::uint64_t refused;
    std::optional<std::chrono::seconds> delay;
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt}, {1, 1, std::nullopt}, {2, 0, 6s},  {0, 3, 9s},  {19, 2, 57s},
      {20, 0, 60s},         {25, 0, 60s},         {0, ~0ull, 60s},
  };
  for (const Case& c : cases) {
    broker_.broken_config_count = c.broken;
    broker_.failed_policy_count = c.refused;
    log_.clear();
    // The permit holds the fetch lock until the end of the loop body. If it outlived its row, the
    // next call would find the lock taken and return nothing.
    auto permit = config_fetch_delay(broker_);
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->delay, c.delay) << c.broken << "/" << c.refused;
    const auto lines = broker_lines();
    if (c.delay) {
      EXPECT_THAT(lines, ElementsAre("DEBUG Delaying for " + std::to_string(c.delay->count()) + "s"));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Each unknown-device answer is followed by a registration and a new fetch;
// they count like broken configurations, until the service accepts one.
TEST_F(BrokerTest, DeviceErrorsCountTowardsTheBackOffUntilAnAnswerIsAccepted) {
  broker_.intent = Intent::Connected;
  // Unlike a repeated posture refusal, every unknown-device answer asks for the registration
  // again; only the delay grows, here to 3 x 3 s = 9 s.
  for (int i = 0; i < 3; ++i) {
    auto action = handle_config_response(broker_, std::unexpected(ApiError::device_error({"Unknown device"})), kPrivateKey);
    EXPECT_TRUE(std::holds_alternative<config_action::RegisterDevice>(action));
  }
  EXPECT_EQ(broker_.device_error_count, 3u);
  EXPECT_EQ(config_fetch_backoff(broker_), 9s);

  EXPECT_TRUE(
      std::holds_alternative<config_action::ApplyConfig>(handle_config_response(broker_, zone_answer(7), kPrivateKey)));
  EXPECT_EQ(broker_.device_error_count, 0u);
  EXPECT_EQ(config_fetch_backoff(broker_), std::nullopt);

  // The second way to clear the count: a reset does it without any accepted answer, even when the
  // configuration's facts are kept.
  broker_.device_error_count = 4;
  reset_config_and_policy(broker_, false);
  EXPECT_EQ(broker_.device_error_count, 0u);
}

TEST_F(BrokerTest, OnlyOneFetchHoldsTheLock) {
  broker_.broken_config_count = 2;
  // Holding this permit stands in for a running fetch; with two broken reports its delay is 6 s.
  auto running = config_fetch_delay(broker_);
  ASSERT_TRUE(running);
  log_.clear();
  EXPECT_FALSE(config_fetch_delay(broker_));
  // The delay is still worked out and logged for the dropped trigger.
  EXPECT_THAT(broker_lines(), ElementsAre("DEBUG Delaying for 6s"));
  // Destroying the permit releases the lock, after which the next attempt succeeds.
  running.reset();
  EXPECT_TRUE(config_fetch_delay(broker_));
}

// Follows one configuration through acceptance, two broken reports and being handed out again,
// then replaces it with another.
TEST_F(BrokerTest, AnAcceptedConfigurationIsRecordedAndResetsCountsOnlyWhenNew) {
  broker_.intent = Intent::Connected;
  // Any accepted answer proves that the service can be reached, so the shared flag must be cleared
  // along with recording the facts.
  set_offline(*shared_, true);

  auto first = handle_config_response(broker_, zone_answer(7), kPrivateKey);
  ASSERT_TRUE(std::holds_alternative<config_action::ApplyConfig>(first));
  const wireguard::Config& config = std::get<config_action::ApplyConfig>(first).config;
  // The stored hash must be the one computed from the returned configuration, because later broken
  // reports are matched against it.
  EXPECT_EQ(broker_.accepted_config_hash, wireguard::hash_tunnel_config(config));
  EXPECT_FALSE(shared_->offline.load());
  EXPECT_EQ(broker_.peer_id, 7u);
  EXPECT_EQ(broker_.iface_ip, "10.8.0.5");
  EXPECT_EQ(broker_.zone_id, "zone-1");
  EXPECT_EQ(broker_.zone_name, "Office");
  EXPECT_EQ(broker_.endpoint->to_string(), "203.0.113.7:51820");
  EXPECT_EQ(broker_.private_probe->to_string(), "10.8.0.1");
  EXPECT_EQ(lines_of(" INFO manager::tenancies::config_broker: Config { ").size(), 1u);

  // The tunnel keeps finding it broken and the service hands it out again.
  record_broken_config(broker_, wireguard::conn_probe_error::PrivateProbe{}, broker_.accepted_config_hash);
  record_broken_config(broker_, wireguard::conn_probe_error::PrivateProbe{}, broker_.accepted_config_hash);
  broker_.error_override = ConnectionState::Retrying;
  (void)handle_config_response(broker_, zone_answer(7), kPrivateKey);
  // Getting the same configuration again clears the override but keeps the count at 2. If the
  // count were reset here, a configuration that the tunnel keeps finding broken would be fetched
  // again and again without any back-off.
  EXPECT_EQ(broker_.error_override, std::nullopt);
  EXPECT_EQ(broker_.broken_config_count, 2u);

  // A different one starts from zero.
  (void)handle_config_response(broker_, zone_answer(8), kPrivateKey);
  EXPECT_EQ(broker_.broken_config_count, 0u);
  EXPECT_EQ(broker_.peer_id, 8u);
}

TEST_F(BrokerTest, AnUnusableConfigurationSetsRetrying) {
  broker_.intent = Intent::Connected;
  auto answer = zone_answer();
  // The prefix length makes the interface address unreadable for the configuration builder, so the
  // answer arrives as a success and fails only when it is built.
  answer.interface.address = "10.8.0.5/32";
  auto action = handle_config_response(broker_, std::move(answer), kPrivateKey);
  EXPECT_TRUE(std::holds_alternative<config_action::NoAction>(action));
  EXPECT_EQ(compute_connection_state(broker_), ConnectionState::Retrying);
  // A failed build must leave no facts behind; otherwise the tray would show a peer of a
  // configuration that was never applied.
  EXPECT_EQ(broker_.peer_id, std::nullopt);
  const auto errors = lines_of("ERROR manager::tenancies::config_broker: Unable to parse server config response! ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("malformed iface addr"), std::string::npos);
  EXPECT_NE(errors[0].find("Caused by:"), std::string::npos);
}

TEST_F(BrokerTest, BrokenReportsCountOnlyForTheAcceptedConfiguration) {
  broker_.intent = Intent::Connected;
  broker_.tunnel_down = false;
  // Set directly instead of accepting an answer, so that the hashes in the reports and in the log
  // lines are easy to follow.
  broker_.accepted_config_hash = 42;

  log_.clear();
  // The hash matches, yet a missing configuration says nothing about whether the accepted one
  // works, so it is logged without a count.
  record_broken_config(broker_, wireguard::conn_probe_error::MissingConf{}, 42);
  EXPECT_EQ(broker_.broken_config_count, 0u);
  EXPECT_THAT(broker_lines(), ElementsAre("DEBUG  config=42 error=MissingConf"));

  log_.clear();
  // Hash 41 belongs to some other configuration, such as one already replaced. Counting it would
  // blame the accepted one, 42, and delay its next fetch.
  record_broken_config(broker_, wireguard::conn_probe_error::DnsProbe{}, 41);
  EXPECT_EQ(broker_.broken_config_count, 0u);
  EXPECT_TRUE(broker_lines().empty());

  // An operating-system error adds a WARN line after the DEBUG line with the count; the failed DNS
  // probe gives the DEBUG line only. Both raise the count, which ends at 2.
  record_broken_config(broker_, wireguard::conn_probe_error::OsError{"route failed"}, 42);
  record_broken_config(broker_, wireguard::conn_probe_error::DnsProbe{}, 42);
  EXPECT_EQ(broker_.broken_config_count, 2u);
  EXPECT_EQ(compute_connection_state(broker_), ConnectionState::Retrying);
  EXPECT_THAT(broker_lines(), ElementsAre(R"(DEBUG  config=42 error=OsError("route failed") count=1)",
                                          R"( WARN  config=42 error=OsError("route failed"))",
                                          "DEBUG  config=42 error=DnsProbe count=2"));
  EXPECT_EQ(config_fetch_backoff(broker_), std::chrono::seconds(6));
}

TEST_F(BrokerTest, ResetClearsTheErrorStateAndOnlyOnRequestTheConfiguration) {
  (void)handle_config_response(broker_, zone_answer(7, /*teleported=*/true), kPrivateKey);
  broker_.error_override = ConnectionState::ConnectionLimit;
  broker_.broken_config_count = 3;
  broker_.failed_policy_count = 2;
  broker_.failed_policy_hash = 9;
  set_offline(*shared_, true);

  // Without `clear`, everything that reports or delays after a failure goes, while the peer and
  // the teleport flag remain for a connection that goes on with the same configuration.
  reset_config_and_policy(broker_, false);
  EXPECT_EQ(broker_.error_override, std::nullopt);
  EXPECT_EQ(broker_.broken_config_count + broker_.failed_policy_count + broker_.failed_policy_hash, 0u);
  EXPECT_FALSE(shared_->offline.load());
  EXPECT_EQ(broker_.peer_id, 7u);
  EXPECT_TRUE(broker_.is_teleported);

  // With `clear`, the teleport flag falls as well, which forget_accepted_config alone leaves
  // standing.
  reset_config_and_policy(broker_, true);
  EXPECT_EQ(broker_.peer_id, std::nullopt);
  EXPECT_EQ(broker_.iface_ip, std::nullopt);
  EXPECT_EQ(broker_.endpoint, std::nullopt);
  EXPECT_EQ(broker_.private_probe, std::nullopt);
  EXPECT_EQ(broker_.zone_id, std::nullopt);
  EXPECT_FALSE(broker_.is_teleported);
  EXPECT_EQ(broker_.accepted_config_hash, 0u);
}

// Offline, the override and the broken count would each win over Connected, so reaching it shows
// that the Installed report cleared all three. Uninstalled then only marks the tunnel down; with
// the intent still Connected that reads as Connecting.
TEST_F(BrokerTest, InstalledTunnelClearsTheErrorState) {
  broker_.intent = Intent::Connected;
  broker_.error_override = ConnectionState::ConnectionLimit;
  broker_.broken_config_count = 2;
  set_offline(*shared_, true);
  set_tunnel_down(broker_, wireguard::AdapterState::Installed);
  EXPECT_EQ(compute_connection_state(broker_), ConnectionState::Connected);
  set_tunnel_down(broker_, wireguard::AdapterState::Uninstalled);
  EXPECT_EQ(compute_connection_state(broker_), ConnectionState::Connecting);
}

// The applied configuration is hidden from the tray while the tenancy is
// meant to be down; wants_teleport never is.
TEST_F(BrokerTest, ConnectionRecordHidesTheConfigurationWhileMeantToBeDown) {
  // build_connection waits for the locks of the shared lists, so it has to run as a coroutine;
  // block_on drives it to its end on the test's thread.
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  (void)handle_config_response(broker_, zone_answer(7, /*teleported=*/true), kPrivateKey);
  struct Case {
    Intent intent;
    bool tunnel_down;
    ConnectionState state;
    bool hidden;
  };
  // Hiding follows the intent, not the tunnel: Disconnecting, with the tunnel still up, already
  // hides the facts, while Connecting, with the tunnel down, shows them.
  const std::vector<Case> cases = {
      {Intent::Disconnected, true, ConnectionState::Disconnected, true},
      {Intent::Disconnected, false, ConnectionState::Disconnecting, true},
      {Intent::Connected, true, ConnectionState::Connecting, false},
      {Intent::Connected, false, ConnectionState::Connected, false},
  };
  for (const Case& c : cases) {
    broker_.intent = c.intent;
    broker_.tunnel_down = c.tunnel_down;
    const ipc::Connection connection = runtime.block_on(build_connection(broker_));
    EXPECT_EQ(connection.state, c.state);
    EXPECT_EQ(connection.peer_id.has_value(), !c.hidden);
    EXPECT_EQ(connection.iface_ip.has_value(), !c.hidden);
    EXPECT_EQ(connection.zone_id.has_value(), !c.hidden);
    EXPECT_EQ(connection.zone_name.has_value(), !c.hidden);
    // Hidden here means false, as this field is not optional. The broker itself keeps its flag,
    // which is why the later rows show it again.
    EXPECT_EQ(connection.is_teleported, !c.hidden);
    EXPECT_TRUE(connection.wants_teleport);
  }
}

TEST_F(BrokerTest, ConnectionRecordShowsTheSharedState) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  ipc::Connection fresh = runtime.block_on(build_connection(broker_));
  // A default-constructed record with only the state set: a new broker must add nothing else, and
  // comparing whole records also covers fields not named here.
  ipc::Connection expected;
  expected.state = ConnectionState::Disconnected;
  EXPECT_EQ(fresh, expected);

  runtime.block_on(set_active_users(shared_, {{1, "alice@WORKGROUP"}, {2, "bob@WORKGROUP"}}));
  // The shared state is passed as a parameter and not captured, so the coroutine's frame owns its
  // own reference. The write guard is a local of the coroutine and is gone when it ends, before
  // build_connection needs to read the gateway.
  runtime.block_on([](std::shared_ptr<SharedConnectionState> shared) -> base::async::Awaitable<void> {
    auto gateway = co_await shared->default_gateway.write();
    *gateway = data_model::parse_ip_address("fe80::1");
  }(shared_));
  broker_.intent = Intent::Connected;
  // The task handle is empty and no timer runs; only the deadline matters, which must come back
  // exactly as it was stored.
  broker_.paused_reconnect = PausedReconnect{{}, *ipc::LocalDateTime::from_parts(2030, 1, 2, 3, 4, 5), {}};
  // Disabling changes only the state. The gateway, the user list and the reconnect deadline must
  // still be shown.
  set_enabled(*shared_, false);

  const ipc::Connection connection = runtime.block_on(build_connection(broker_));
  EXPECT_EQ(connection.state, ConnectionState::Disabled);
  EXPECT_EQ(connection.local_gateway, "fe80::1");
  EXPECT_EQ(connection.active_users, (ActiveUsers{{1, "alice@WORKGROUP"}, {2, "bob@WORKGROUP"}}));
  EXPECT_EQ(connection.reconnect_deadline, ipc::LocalDateTime::from_parts(2030, 1, 2, 3, 4, 5));
}

}  // namespace
}  // namespace manager::tenancies
