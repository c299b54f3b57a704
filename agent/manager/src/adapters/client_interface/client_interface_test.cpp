// The tray interface over in-process pipes, with real tenancies (fake
// tunnels, the fake management service, a database in memory): who is
// served, the cap of 32, what each tray receives and in which order; and
// over the agent's own socket, what it holds of the trays it lets go of.

#include "manager/src/adapters/client_interface/client_interface.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <latch>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/timer.hpp"
#include "ipc/log_budget.hpp"
#include "ipc/pipe_test_support.hpp"
#include "manager/src/host_name/device_hostname.hpp"
#include "manager/src/platform/fake/fake_accounts.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::adapters::client_interface {
namespace {

using namespace std::chrono_literals;
using ipc::testing::frame_of;
using ipc::testing::hex;
using platform::PeerCredentials;
using platform::fake::FakeAccounts;
using platform::fake::FakePipe;
using platform::fake::FakePipeEndpoint;
using tenancies::testing::kAlice;
using tenancies::testing::kBob;
using tenancies::testing::kUuid;
namespace cmd = tenancies::cmd;

constexpr std::uint32_t kAliceUid = 1001;
constexpr std::uint32_t kBobUid = 1002;

struct Tray {
  std::shared_ptr<FakePipe> pipe;
};

class ClientInterfaceTest : public tenancies::testing::TenancyTest {
 protected:
  // `runtime`: kServingRuntime serves each tray on a loop of its own, as the
  // agent does.
  explicit ClientInterfaceTest(base::async::RuntimeOptions runtime = kTestRuntime)
      : TenancyTest(fake_mg::FakeMg::Options{}, runtime) {
    accounts_->add(kAliceUid, kAlice.name, kAlice.domain);
    accounts_->add(kBobUid, kBob.name, kBob.domain);
    config_.azure_client_id = "2f7c0e3a-client";
  }
  ~ClientInterfaceTest() override {
    if (adapter_) run(adapter_->stop(clock_.now() + 10s));
  }

  // On `endpoint` instead of the fake one.
  void start(std::shared_ptr<platform::PipeEndpoint> endpoint = nullptr) {
    if (!endpoint) endpoint = endpoint_;
    AdapterContext context{.uuid = std::string(kUuid),
                           .storage = storage_,
                           .config = std::make_shared<const RuntimeConfig>(config_),
                           .telemetry = telemetry_,
                           .tenancies = collection(),
                           .clock = clock_};
    adapter_.emplace(
        context, collection(),
        ClientInterfaceDeps{.endpoint = std::move(endpoint), .accounts = accounts_, .clock = clock_, .collect_posture = {}});
    ASSERT_TRUE(run(adapter_->init()));
  }

  Tray connect(std::optional<std::uint32_t> uid, std::uint32_t pid) {
    std::optional<PeerCredentials> peer;
    if (uid) peer = PeerCredentials{.pid = pid, .uid = *uid};
    return Tray{endpoint_->connect(peer)};
  }

  using TenancyTest::send;
  static void send(Tray& tray, const ipc::MessageWrapper& wrapper) { tray.pipe->send(frame_of(wrapper)); }

  std::optional<std::vector<std::uint8_t>> frame(Tray& tray) {
    return ipc::testing::written_frame(runtime_, *tray.pipe);
  }
  std::optional<ipc::MessageWrapper> written(Tray& tray) {
    return ipc::testing::written_message(runtime_, *tray.pipe);
  }

  std::optional<ipc::State> state(Tray& tray) {
    auto message = written(tray);
    if (!message || !std::holds_alternative<ipc::msg::State>(message->msg)) {
      ADD_FAILURE() << "expected a State, got "
                    << (message ? base::codec::diagnostic(message->msg) : std::string("nothing"));
      return std::nullopt;
    }
    EXPECT_EQ(message->id % 2, 1u);
    return *std::get<ipc::msg::State>(message->msg).value;
  }

  // The telemetry Client records queued so far.
  std::vector<clients::telemetry::Client> clients() {
    std::vector<clients::telemetry::Client> found;
    for (auto& record : telemetry_records()) {
      if (const auto* client = record.get_if<clients::telemetry::Client>()) found.push_back(*client);
    }
    return found;
  }

  std::size_t dropped_lines() const {
    return std::ranges::count_if(log_.lines(), [](const std::string& line) {
      return line.find("Dropped connection") != std::string::npos;
    });
  }

  std::shared_ptr<FakePipeEndpoint> endpoint_ = std::make_shared<FakePipeEndpoint>();
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::optional<ClientInterfaceAdapter> adapter_;
};

using clients::telemetry::Client;
using clients::telemetry::ClientAction;

TEST_F(ClientInterfaceTest, ATrayIsGreetedWithTheStateOfItsAccount) {
  start();
  Tray tray = connect(kAliceUid, 4242);
  auto greeting = state(tray);
  ASSERT_TRUE(greeting);
  const ipc::Identity& id = greeting->identity;
  EXPECT_FALSE(id.logged_in);
  EXPECT_EQ(id.username, "");
  EXPECT_EQ(id.mfa_mode, "");
  EXPECT_FALSE(id.can_teleport);
  EXPECT_FALSE(id.external_user);
  EXPECT_EQ(id.display_name, std::nullopt);
  EXPECT_EQ(id.uuid, kUuid);
  EXPECT_EQ(id.hostname, device_hostname());
  EXPECT_EQ(id.portal_url, config_.portal_host());
  EXPECT_EQ(greeting->branding, std::nullopt);
  EXPECT_EQ(greeting->traffic, std::nullopt);
  EXPECT_EQ(greeting->connection.state, ipc::ConnectionState::Disconnected);

  EXPECT_TRUE(log_.contains(" INFO manager::adapters::client_interface: Client connected user=alice@WORKGROUP pid=4242"));
  EXPECT_TRUE(log_.contains("DEBUG manager::adapters::client_interface::message_handler: STATE State { connection: "));
  EXPECT_THAT(clients(), ::testing::ElementsAre(Client{.pid = 4242, .uid = kAlice.sid, .action = ClientAction::Connect}));
}

TEST_F(ClientInterfaceTest, RepliesCarryTheRequestIdAndStatesAFreshOne) {
  start();
  Tray tray = connect(kAliceUid, 1);
  ASSERT_TRUE(state(tray));
  tray.pipe->send(hex("00 00 00 08 | 17 00 00 00 | 04 00 00 00"));
  const std::string id = config_.azure_client_id;
  auto expected = hex("00 00 00 1F | 0E 00 00 00 | 0F 00 00 00 00 00 00 00");
  expected.insert(expected.end(), id.begin(), id.end());
  for (std::uint8_t b : hex("04 00 00 00")) expected.push_back(b);
  EXPECT_EQ(frame(tray), expected);

  send(tray, {ipc::msg::RequestState{}, 6});
  auto reply = written(tray);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<ipc::msg::State>(reply->msg));
  EXPECT_EQ(reply->id % 2, 1u);
}

TEST_F(ClientInterfaceTest, AClientWithoutAccountIsRefusedAndClosedAtOnce) {
  start();
  const struct {
    std::optional<std::uint32_t> uid;
    const char* line;
  } cases[] = {
      {std::nullopt, " WARN manager::adapters::client_interface: Rejected client (None) connection UnknownUser"},
      {5000, " WARN manager::adapters::client_interface: Rejected client (Some(\"S-1-5-21-1-2-3-5000\")) connection "
             "InvalidUid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Tray tray = connect(c.uid, 99);
    EXPECT_TRUE(eventually([&] { return log_.contains(c.line); }));
    EXPECT_TRUE(eventually([&] { return !tray.pipe->read_half_alive() && !tray.pipe->write_half_alive(); }));
    EXPECT_TRUE(tray.pipe->unreceived().empty());
  }
  EXPECT_TRUE(clients().empty());
  EXPECT_TRUE(run(tenancies::tenancy_collection_handles(collection())).empty());
}

// Whoever may take uids without an account (subordinate ids in a user
// namespace) connects from a new one each time: the lines of their
// rejections share one budget, whatever the uid, and the count of those
// left out is told with the next line the budget holds.
TEST_F(ClientInterfaceTest, RejectionsOfClientsWithoutAccountShareOneBudget) {
  start();
  const auto rejections = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(log_.lines(), [](const std::string& line) {
      return line.find("Rejected client") != std::string::npos;
    }));
  };
  constexpr std::uint32_t kFirstUid = 200'000;
  constexpr std::uint32_t kUids = 2'000;
  std::vector<Tray> trays;
  for (std::uint32_t uid = kFirstUid; uid < kFirstUid + kUids; ++uid) trays.push_back(connect(uid, 7));
  // Connections are taken in order: every one before was dealt with once
  // Alice's tray is greeted.
  Tray alice = connect(kAliceUid, 8);
  ASSERT_TRUE(state(alice));
  const std::size_t written = rejections();
  // A line costs its variable text and the fixed part more.
  EXPECT_LE(written, ipc::kTrayLogBurst / ipc::kTrayLogLineCost);
  EXPECT_GE(written, 1u);

  clock_.advance(std::chrono::seconds(ipc::kTrayLogBurst / ipc::kTrayLogRate));
  Tray later = connect(kFirstUid + kUids, 7);
  EXPECT_TRUE(eventually([&] { return rejections() == written + 1; }));
  EXPECT_TRUE(log_.contains("Left out " + std::to_string(kUids - written) +
                            " log line(s) of clients without an account over their budget"));
}

TEST_F(ClientInterfaceTest, AnAccountsNextTrayPushesOutOnlyItsOwnOldestAtOnce) {
  start();
  std::vector<Tray> alices;
  alices.push_back(connect(kAliceUid, 1));
  ASSERT_TRUE(state(alices.back()));
  Tray bob = connect(kBobUid, 100);
  ASSERT_TRUE(state(bob));
  for (std::uint32_t pid = 2; pid <= kMaxHandlersPerAccount; ++pid) {
    alices.push_back(connect(kAliceUid, pid));
    ASSERT_TRUE(state(alices.back()));
  }
  // Alice's oldest tray has a request in hand that cannot end yet.
  auto busy = tunnel(0)->hold_shutdown();
  ASSERT_TRUE(busy);
  send(add(kAlice), cmd::Shutdown{});
  send(alices.front(), {ipc::msg::RequestState{}, 2});
  (void)clients();

  Tray newest = connect(kAliceUid, 9);
  EXPECT_TRUE(eventually([&] {
    return log_.contains(
        " WARN manager::adapters::client_interface: Dropped connection user_id=S-1-5-21-1-2-3-1001 pid=1");
  }));
  // Closed while its request is still held: nothing waits for it.
  EXPECT_TRUE(eventually([&] {
    return !alices.front().pipe->read_half_alive() && !alices.front().pipe->write_half_alive();
  }));
  busy.reset();
  ASSERT_TRUE(state(newest));
  for (std::size_t i = 1; i < alices.size(); ++i) EXPECT_TRUE(alices[i].pipe->read_half_alive()) << i;
  send(bob, {ipc::msg::FetchAzClientId{}, 4});
  auto answer = written(bob);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 4u);
  EXPECT_EQ(dropped_lines(), 1u);
  EXPECT_THAT(clients(), ::testing::ElementsAre(Client{.pid = 1, .uid = kAlice.sid, .action = ClientAction::Disconnect},
                                                Client{.pid = 9, .uid = kAlice.sid, .action = ClientAction::Connect}));
}

TEST_F(ClientInterfaceTest, OverTheTotalCapTheAccountHoldingTheMostLosesItsOldest) {
  // Alice, bob and carol hold 8 trays each, dave 7, erin 1: 32 in all.
  accounts_->add(2001, "carol", "WORKGROUP");
  accounts_->add(2002, "dave", "WORKGROUP");
  accounts_->add(2003, "erin", "WORKGROUP");
  start();
  const struct {
    std::uint32_t uid;
    std::size_t trays;
  } holders[] = {{kBobUid, 8}, {kAliceUid, 8}, {2001, 8}, {2002, 7}, {2003, 1}};
  std::vector<Tray> trays;
  std::uint32_t pid = 1;
  for (const auto& holder : holders) {
    for (std::size_t i = 0; i < holder.trays; ++i) {
      trays.push_back(connect(holder.uid, pid++));
      ASSERT_TRUE(state(trays.back()));
    }
  }
  ASSERT_EQ(trays.size(), kMaxHandlers);

  // Erin's second tray: bob's first, the oldest of the busiest, goes.
  Tray erins = connect(2003, 100);
  ASSERT_TRUE(state(erins));
  EXPECT_TRUE(log_.contains(
      " WARN manager::adapters::client_interface: Dropped connection user_id=S-1-5-21-1-2-3-1002 pid=1"));
  EXPECT_TRUE(eventually([&] { return !trays.front().pipe->read_half_alive(); }));
  // Dave's eighth: bob holds 7 now, alice and carol 8; alice's first goes.
  Tray daves = connect(2002, 101);
  ASSERT_TRUE(state(daves));
  EXPECT_TRUE(log_.contains(
      " WARN manager::adapters::client_interface: Dropped connection user_id=S-1-5-21-1-2-3-1001 pid=9"));
  EXPECT_EQ(dropped_lines(), 2u);
  EXPECT_TRUE(trays[1].pipe->read_half_alive());
  EXPECT_TRUE(trays.back().pipe->read_half_alive());
}

// As many accounts as the cap holds trays, one tray each: a tray of one
// more account is refused, and none of theirs goes; once an account holds
// two, its older one makes the room.
TEST_F(ClientInterfaceTest, OverTheTotalCapAnAccountsOnlyTrayIsNeverPushedOut) {
  constexpr std::uint32_t kFirstUid = 3000;
  for (std::uint32_t uid = kFirstUid; uid <= kFirstUid + kMaxHandlers + 1; ++uid) {
    accounts_->add(uid, "user" + std::to_string(uid), "WORKGROUP");
  }
  start();
  std::vector<Tray> trays;
  for (std::uint32_t i = 0; i < kMaxHandlers; ++i) {
    trays.push_back(connect(kFirstUid + i, 1 + i));
    ASSERT_TRUE(state(trays.back()));
  }
  const auto dropped = [&](std::uint32_t uid, std::uint32_t pid) {
    return " WARN manager::adapters::client_interface: Dropped connection user_id=" + FakeAccounts::sid_of(uid) +
           " pid=" + std::to_string(pid);
  };

  Tray newcomer = connect(kFirstUid + kMaxHandlers, 100);
  EXPECT_TRUE(eventually([&] { return log_.contains(dropped(kFirstUid + kMaxHandlers, 100)); }));
  EXPECT_TRUE(eventually([&] { return !newcomer.pipe->read_half_alive() && !newcomer.pipe->write_half_alive(); }));
  EXPECT_EQ(dropped_lines(), 1u);
  // Every tray is still served, the oldest first.
  for (std::size_t i = 0; i < trays.size(); ++i) {
    send(trays[i], {ipc::msg::FetchAzClientId{}, 4});
    auto answer = written(trays[i]);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->id, 4u) << i;
  }

  // One account leaves, another takes its place with a second tray: the
  // next account's tray pushes out the older of those two, not the oldest
  // tray of all; the one after it is refused again.
  trays[5].pipe->close();
  ASSERT_TRUE(eventually([&] { return !trays[5].pipe->read_half_alive(); }));
  Tray second = connect(kFirstUid + 1, 101);
  ASSERT_TRUE(state(second));
  Tray next = connect(kFirstUid + kMaxHandlers, 102);
  ASSERT_TRUE(state(next));
  EXPECT_TRUE(log_.contains(dropped(kFirstUid + 1, 2)));
  EXPECT_TRUE(eventually([&] { return !trays[1].pipe->read_half_alive(); }));
  Tray another = connect(kFirstUid + kMaxHandlers + 1, 103);
  EXPECT_TRUE(eventually([&] { return log_.contains(dropped(kFirstUid + kMaxHandlers + 1, 103)); }));
  EXPECT_TRUE(eventually([&] { return !another.pipe->read_half_alive() && !another.pipe->write_half_alive(); }));
  EXPECT_EQ(dropped_lines(), 3u);
  EXPECT_TRUE(trays[0].pipe->read_half_alive());
  send(trays[0], {ipc::msg::FetchAzClientId{}, 6});
  auto answer = written(trays[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 6u);
  EXPECT_TRUE(second.pipe->read_half_alive());
}

TEST_F(ClientInterfaceTest, ATrayThatLeftIsPrunedWhenTheNextOneComes) {
  start();
  Tray first = connect(kAliceUid, 1);
  ASSERT_TRUE(state(first));
  first.pipe->close();
  EXPECT_TRUE(eventually([&] { return !first.pipe->read_half_alive(); }));
  (void)clients();
  EXPECT_TRUE(clients().empty());  // the handler stays until the next tray

  Tray second = connect(kBobUid, 2);
  ASSERT_TRUE(state(second));
  EXPECT_THAT(clients(), ::testing::ElementsAre(Client{.pid = 1, .uid = kAlice.sid, .action = ClientAction::Disconnect},
                                                Client{.pid = 2, .uid = kBob.sid, .action = ClientAction::Connect}));
  // The pruned handler's writer unwinds on its own.
  EXPECT_TRUE(eventually([&] { return !first.pipe->write_half_alive(); }));
}

TEST_F(ClientInterfaceTest, ATrayThatHangsUpTakesItsRequestsWithIt) {
  start();
  Tray alice = connect(kAliceUid, 1);
  ASSERT_TRUE(state(alice));
  // Her tenancy is kept busy: the first request stays in hand, three
  // package builds wait behind it.
  auto busy = tunnel(0)->hold_shutdown();
  ASSERT_TRUE(busy);
  send(add(kAlice), cmd::Shutdown{});
  send(alice, {ipc::msg::RequestState{}, 2});
  for (std::uint32_t id = 4; id <= 8; id += 2) send(alice, {ipc::msg::UploadDiagnosticPackage{}, id});
  alice.pipe->close();

  // Nothing of hers runs on, though her tenancy is still busy: only the
  // accept loop is left.
  EXPECT_TRUE(eventually([&] { return adapter_->running() == 1; }));
  busy.reset();
  // Her next tray is served after whatever her tenancy was asked before:
  // no package among it.
  Tray next = connect(kAliceUid, 2);
  ASSERT_TRUE(state(next));
  send(next, {ipc::msg::RequestState{}, 2});
  ASSERT_TRUE(state(next));
  EXPECT_FALSE(log_.contains("Compiling diagnostics package"));
}

TEST_F(ClientInterfaceTest, AnAccountsLogBudgetOutlivesItsTrays) {
  start();
  const auto lines = [&](Tray& tray, const std::vector<std::string>& texts) {
    std::uint32_t id = 2;
    for (const auto& text : texts) send(tray, {ipc::msg::DebugLog{text}, id += 2});
    // Requests are handled in order: the answer comes after every line.
    send(tray, {ipc::msg::FetchAzClientId{}, id += 2});
    auto answer = written(tray);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id);
  };
  // Twenty lines of 4 KB and thirty short ones, more than the burst, then
  // the tray hangs up.
  {
    Tray first = connect(kAliceUid, 1);
    ASSERT_TRUE(state(first));
    for (int batch = 0; batch < 2; ++batch) lines(first, std::vector<std::string>(10, std::string(4000, 'x')));
    for (int batch = 0; batch < 3; ++batch) lines(first, std::vector<std::string>(10, "short"));
    first.pipe->close();
  }
  Tray second = connect(kAliceUid, 2);
  ASSERT_TRUE(state(second));
  lines(second, {"after reconnecting"});
  EXPECT_FALSE(log_.contains("client-log-proxy: after reconnecting"));
  // Another account's budget is its own.
  Tray bob = connect(kBobUid, 3);
  ASSERT_TRUE(state(bob));
  lines(bob, {"bob's line"});
  EXPECT_TRUE(log_.contains("client-log-proxy: bob's line user=bob@WORKGROUP\n"));

  clock_.advance(1s);
  lines(second, {"a second later"});
  EXPECT_TRUE(log_.contains("client-log-proxy: a second later user=alice@WORKGROUP\n"));
  EXPECT_TRUE(log_.contains(" log line(s) of this account's trays over its budget user_id=S-1-5-21-1-2-3-1001\n"));
}

TEST_F(ClientInterfaceTest, OneTraysRequestsInOrderAnotherTrayMeanwhile) {
  start();
  Tray alice = connect(kAliceUid, 1);
  ASSERT_TRUE(state(alice));
  Tray bob = connect(kBobUid, 2);
  ASSERT_TRUE(state(bob));

  // Alice's tenancy (the first) is kept busy.
  auto busy = tunnel(0)->hold_shutdown();
  ASSERT_TRUE(busy);
  send(add(kAlice), cmd::Shutdown{});
  send(alice, {ipc::msg::RequestState{}, 2});
  send(alice, {ipc::msg::FetchAzClientId{}, 4});

  send(bob, {ipc::msg::RequestState{}, 2});
  send(bob, {ipc::msg::FetchAzClientId{}, 4});
  ASSERT_TRUE(state(bob));
  auto bobs = written(bob);
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->id, 4u);
  // Alice's answer to the second request waits behind the first.
  EXPECT_TRUE(alice.pipe->unreceived().empty());

  busy.reset();
  ASSERT_TRUE(state(alice));
  auto alices = written(alice);
  ASSERT_TRUE(alices);
  EXPECT_EQ(*alices, (ipc::MessageWrapper{ipc::msg::AzClientId{config_.azure_client_id}, 4}));
}

TEST_F(ClientInterfaceTest, EveryTrayOfTheAccountFollowsItsTenancy) {
  start();
  Tray one = connect(kAliceUid, 1);
  Tray two = connect(kAliceUid, 2);
  Tray other = connect(kBobUid, 3);
  for (Tray* tray : {&one, &two, &other}) ASSERT_TRUE(state(*tray));
  const tenancies::TenancyHandle alice = add(kAlice);

  send(alice, cmd::TunnelEvent{wireguard::wg_event::TunnelState{wireguard::AdapterState::Uninstalled}});
  data_model::MgUser user;
  user.id = "u-1";
  user.email = "alice@example.com";
  user.can_teleport = true;
  send(alice, cmd::MgUser{user});
  send(alice, cmd::BroadcastToClients{ipc::msg::ShowWindow{}});
  for (Tray* tray : {&one, &two}) {
    auto connection = written(*tray);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(std::holds_alternative<ipc::msg::Connection>(connection->msg));
    EXPECT_EQ(connection->id % 2, 1u);
    auto updated = state(*tray);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->identity.mfa_mode, "");
    EXPECT_TRUE(updated->identity.can_teleport);
    auto shown = written(*tray);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->msg, ipc::Message(ipc::msg::ShowWindow{}));
  }
  // Another account's tray hears nothing of it.
  sync(alice);
  EXPECT_TRUE(other.pipe->unreceived().empty());

  tunnel(0)->set_traffic(data_model::TrafficData{.tx = 5, .rx = 9});
  send(one, {ipc::msg::RequestState{}, 2});
  auto counted = state(one);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->traffic, (ipc::TrafficData{.rx = 9, .tx = 5}));
}

TEST_F(ClientInterfaceTest, ShutdownLetsGoOfEveryTrayAndStopRemovesThePipe) {
  start();
  Tray one = connect(kAliceUid, 1);
  Tray two = connect(kBobUid, 2);
  ASSERT_TRUE(state(one));
  ASSERT_TRUE(state(two));
  (void)clients();
  ASSERT_GT(adapter_->running(), 0u);
  ASSERT_TRUE(run(adapter_->shutdown()));
  // The loop, the handlers' tasks and the workers have all unwound.
  EXPECT_EQ(adapter_->running(), 0u);
  for (Tray* tray : {&one, &two}) {
    EXPECT_TRUE(eventually([&] { return !tray->pipe->read_half_alive() && !tray->pipe->write_half_alive(); }));
  }
  auto gone = clients();
  EXPECT_EQ(gone.size(), 2u);
  for (const auto& client : gone) EXPECT_EQ(client.action, ClientAction::Disconnect);

  run(adapter_->stop(clock_.now() + 10s));
  EXPECT_FALSE(endpoint_->is_open());
  EXPECT_EQ(endpoint_->remove_calls(), 1);
  adapter_.reset();
}

TEST_F(ClientInterfaceTest, WithoutThePipeTheAgentRunsOnWithoutTrays) {
  endpoint_->fail_open(platform::PipeIoError{.code = EADDRINUSE, .text = "another process listens"});
  start();
  EXPECT_TRUE(eventually([&] { return log_.contains("server stopped accepting clients"); }));
  EXPECT_TRUE(log_.contains("ERROR ipc: failed to open new socket: another process listens (os error 98)"));
}

// The tray interface on the agent's own runtime: each tray's connection, its
// workers and its event task on a serving loop, a thread of its own, while
// the tenancies and the accept loop run on the worker.
class ServedClientInterfaceTest : public ClientInterfaceTest {
 protected:
  ServedClientInterfaceTest() : ClientInterfaceTest(kServingRuntime) {}
};

// Several trays of two accounts at once, more than there are loops: their
// requests reach the tenancies and the service from every loop, the
// account's login state is shared by trays on different threads, and the
// tenancy's pushes cross to each tray's loop while its requests are
// answered.
TEST_F(ServedClientInterfaceTest, TraysOnLoopsOfTheirOwnAreAnsweredSideBySide) {
  start();
  std::vector<Tray> alices;
  std::vector<Tray> bobs;
  for (std::uint32_t pid = 1; pid <= 4; ++pid) {
    alices.push_back(connect(kAliceUid, pid));
    bobs.push_back(connect(kBobUid, 100 + pid));
  }
  for (Tray& tray : alices) ASSERT_TRUE(state(tray));
  for (Tray& tray : bobs) ASSERT_TRUE(state(tray));
  const tenancies::TenancyHandle alice = add(kAlice);

  for (std::vector<Tray>* trays : {&alices, &bobs}) {
    for (Tray& tray : *trays) {
      send(tray, {ipc::msg::QueryUserType{"alice@example.com"}, 2});
      send(tray, {ipc::msg::FetchAzClientId{}, 4});
      send(tray, {ipc::msg::RequestState{}, 6});
    }
  }
  data_model::MgUser user;
  user.id = "u-1";
  user.email = "alice@example.com";
  user.can_teleport = true;
  send(alice, cmd::BroadcastToClients{ipc::msg::ShowWindow{}});
  send(alice, cmd::MgUser{user});
  send(alice, cmd::BroadcastToClients{ipc::msg::ShowWindow{}});

  // What each tray must get, in whatever order its loop wrote the pushes
  // between the answers: the answers in the order asked, then the State
  // asked for last, and every push of its own account, the pushed user in a
  // State among them.
  const auto served = [&](Tray& tray, bool pushed) {
    std::vector<std::uint32_t> answers;
    int shown = 0;
    bool user_shown = false;
    bool state_after_answers = false;
    while (!state_after_answers || (pushed && (shown < 2 || !user_shown))) {
      auto message = written(tray);
      if (!message) {
        ADD_FAILURE() << "answers " << answers.size() << ", windows shown " << shown << ", user shown " << user_shown;
        return;
      }
      if (std::holds_alternative<ipc::msg::ShowWindow>(message->msg)) ++shown;
      if (const auto* state = std::get_if<ipc::msg::State>(&message->msg)) {
        user_shown = user_shown || state->value->identity.can_teleport;
        state_after_answers = answers.size() == 2;
      }
      if (message->id % 2 == 0) answers.push_back(message->id);
    }
    EXPECT_THAT(answers, ::testing::ElementsAre(2u, 4u));
    EXPECT_EQ(shown, pushed ? 2 : 0);
  };
  for (Tray& tray : alices) served(tray, true);
  for (Tray& tray : bobs) served(tray, false);
}

// The shutdown aborts the trays' tasks on their loops while they are in the
// middle of requests, some waiting for the service: every tray is let go,
// and nothing of theirs runs on.
TEST_F(ServedClientInterfaceTest, ShutdownLetsGoOfTraysServedOnOtherThreadsMidRequest) {
  start();
  std::vector<Tray> trays;
  for (std::uint32_t pid = 1; pid <= 6; ++pid) trays.push_back(connect(pid % 2 == 1 ? kAliceUid : kBobUid, pid));
  for (Tray& tray : trays) ASSERT_TRUE(state(tray));
  (void)clients();
  for (Tray& tray : trays) {
    for (std::uint32_t id = 2; id <= 16; id += 4) {
      send(tray, {ipc::msg::QueryUserType{"alice@example.com"}, id});
      send(tray, {ipc::msg::FetchAzClientId{}, id + 2});
    }
  }
  ASSERT_TRUE(run(adapter_->shutdown()));
  EXPECT_EQ(adapter_->running(), 0u);
  for (Tray& tray : trays) {
    EXPECT_TRUE(eventually([&] { return !tray.pipe->read_half_alive() && !tray.pipe->write_half_alive(); }));
  }
  auto gone = clients();
  EXPECT_EQ(gone.size(), trays.size());
  for (const auto& client : gone) EXPECT_EQ(client.action, ClientAction::Disconnect);
}

// Holds every serving loop of the runtime with a job that waits to be
// released, as a loaded machine starves them: what was posted to them waits.
class HeldLoops {
 public:
  HeldLoops(const base::async::Executor& any, std::size_t loops) : state_(std::make_shared<State>(loops)) {
    std::set<const void*> held;
    while (held.size() < loops) {
      const base::async::Executor loop = base::async::serving_executor(any);
      if (!held.insert(&boost::asio::query(loop, boost::asio::execution::context)).second) continue;
      boost::asio::post(loop, [state = state_] {
        state->started.count_down();
        state->released.wait();
      });
    }
    state_->started.wait();
  }
  ~HeldLoops() { state_->release.set_value(); }
  HeldLoops(const HeldLoops&) = delete;
  HeldLoops& operator=(const HeldLoops&) = delete;

 private:
  struct State {
    explicit State(std::size_t loops) : started(static_cast<std::ptrdiff_t>(loops)) {}
    std::latch started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_;
};

// Whether the agent closed its end: the tray reads the end of the stream.
bool hung_up(const platform::UniqueFd& tray) {
  char byte = 0;
  return ::recv(tray.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Trays of the test's own account over the agent's socket, while every loop
// that would serve them is held: whether the account is known (its newest
// trays are kept, the others pushed out) or not (every tray is refused).
class StarvedClientInterfaceTest : public ServedClientInterfaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  StarvedClientInterfaceTest() {
    if (known()) accounts_->add(::geteuid(), "tray", "WORKGROUP");
  }
  static bool known() { return GetParam(); }

  platform::testing::TempDir temp_{"mg-trays"};
};

// Trays the agent let go of are closed there and then, not once the loop
// that serves them gets round to it: the descriptors the agent holds are
// those of the trays it keeps, however long its loops are held.
TEST_P(StarvedClientInterfaceTest, TraysLetGoOfAreClosedAtOnceWhileTheirLoopsAreHeld) {
  constexpr std::size_t kTrays = 100;
  const std::size_t kept = known() ? kMaxHandlersPerAccount : 0;
  start(platform::make_pipe_endpoint("\\\\.\\pipe\\com.example.trays", temp_.path() / "pipes"));
  std::vector<platform::UniqueFd> trays;
  {
    const HeldLoops held(runtime_.executor(), kServingRuntime.serving_loops);
    const std::size_t before = platform::testing::open_descriptors();
    for (std::size_t i = 0; i < kTrays; ++i) {
      trays.push_back(platform::testing::connect_unix_socket(temp_.path() / "pipes" / "com.example.trays"));
      ASSERT_TRUE(trays.back()) << i << ": " << std::strerror(errno);
    }
    // Every tray was taken and dealt with: each kept or pushed out tray
    // connected, each pushed out one left.
    std::size_t records = 0;
    ASSERT_TRUE(eventually([&] {
      records += clients().size();
      if (known()) return records >= kTrays + (kTrays - kept);
      return static_cast<std::size_t>(std::ranges::count_if(log_.lines(), [](const std::string& line) {
               return line.find("Rejected client") != std::string::npos;
             })) == kTrays;
    }));
    const auto first_kept = trays.begin() + static_cast<std::ptrdiff_t>(kTrays - kept);
    EXPECT_TRUE(eventually([&] { return std::all_of(trays.begin(), first_kept, hung_up); }))
        << std::ranges::count_if(trays, hung_up) << " of " << kTrays - kept << " closed";
    EXPECT_TRUE(std::none_of(first_kept, trays.end(), hung_up));
    const std::size_t held_by_agent = platform::testing::open_descriptors() - before - kTrays;
    std::cout << "the agent held " << held_by_agent << " descriptors for " << kTrays << " trays, " << kept
              << " kept\n";
    // Each kept tray's two, and a few of the runtime's own (each serving
    // loop's event poll, opened with its first socket).
    EXPECT_LE(held_by_agent, 2 * kept + 24);
  }
}

INSTANTIATE_TEST_SUITE_P(KnownOrNot, StarvedClientInterfaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PushedOut" : "Refused"; });

}  // namespace
}  // namespace manager::adapters::client_interface
