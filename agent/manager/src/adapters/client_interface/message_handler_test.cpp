// The tray requests against a scripted tenancy and the fake management
// service: what each request sends the tenancy, asks the service, answers
// the tray and writes to the log.

#include "manager/src/adapters/client_interface/message_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ctime>

#include "base/async/eventually.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/log/capture.hpp"
#include "manager/src/adapters/client_interface/handler_test_fixture.hpp"
#include "manager/src/adapters/client_interface/login_support.hpp"
#include "support/fake_mg/tokens.hpp"

namespace manager::adapters::client_interface {
namespace {

using ::testing::HasSubstr;
using ipc::kTrayLogBurst;
using ipc::kTrayLogRate;
using testing::HandlerTest;
namespace cmd = tenancies::cmd;

constexpr std::uint32_t kMarker = 999;

class MessageHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    ctx_ = context();
  }

  base::async::Task<base::Result<void>> start(ipc::Message msg, std::uint32_t id = 2,
                                              std::shared_ptr<ClientContext> ctx = nullptr) {
    return base::async::spawn(runtime_.executor(), "request",
                              handle_client_message(ctx ? ctx : ctx_, ipc::MessageWrapper{std::move(msg), id}));
  }
  // Waits for `task` to end. One that does not is a failure, naming the
  // command it may wait on, and is aborted rather than awaited. The bound
  // only turns a hang into a failure: a request carrying a 64 MiB line took
  // over 10 s under the sanitizers on a machine loaded by parallel runs.
  void finish(base::async::Task<base::Result<void>>& task) {
    if (!base::async::testing::eventually([&] { return task.is_finished(); }, std::chrono::minutes(1))) {
      auto waiting = commands_.second.try_recv();
      ADD_FAILURE() << "the request's task did not end; queued for the tenancy: "
                    << (waiting ? base::codec::diagnostic(*waiting) : std::string("nothing"));
      task.abort();
    }
    auto done = run(task.join());
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
  }
  // Handles `msg` to its end; for requests that ask the tenancy nothing.
  void handle(ipc::Message msg, std::uint32_t id = 2, std::shared_ptr<ClientContext> ctx = nullptr) {
    auto task = start(std::move(msg), id, std::move(ctx));
    finish(task);
  }
  // The next message to the tray, which must be `T`.
  template <class T>
  std::optional<T> reply(std::optional<std::uint32_t> id = 2) {
    auto w = written();
    if (!w || !std::holds_alternative<T>(w->msg)) {
      ADD_FAILURE() << "expected another message than " << (w ? base::codec::diagnostic(w->msg) : "none");
      return std::nullopt;
    }
    if (id) {
      EXPECT_EQ(w->id, *id);
    } else {
      EXPECT_EQ(w->id % 2, 1u);
    }
    return std::get<T>(std::move(w->msg));
  }
  // The request before sent nothing to the tray: the next message is the
  // answer to a marker request.
  void expect_nothing_sent() {
    handle(ipc::msg::FetchAzClientId{}, kMarker);
    auto w = written();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->id, kMarker) << base::codec::diagnostic(w->msg);
  }
  // Signs the account in with a password, as a tray would.
  void log_in() {
    handle(ipc::msg::QueryUserType{"alice@example.com"}, 100);
    ASSERT_TRUE(reply<ipc::msg::UserType>(100));
    handle(ipc::msg::Login{"alice@example.com", base::Secret(std::string("pw"))}, 102);
    ASSERT_EQ(login_result(102), ipc::LoginResult{});
    ASSERT_TRUE(expect_command<cmd::LoggedIn>());
  }
  void expect_no_command() { EXPECT_FALSE(commands_.second.try_recv()); }
  ipc::LoginResult login_result(std::uint32_t id = 2) { return reply<ipc::msg::LoginResult>(id).value_or(ipc::msg::LoginResult{}).value; }
  bool logged(std::string_view text) const {
    const bool found = log_.contains(text);
    if (!found && std::getenv("DUMP_LOG")) for (const auto& l : log_.lines()) std::cerr << l;
    return found;
  }

  base::log::LogCapture log_;
  std::shared_ptr<ClientContext> ctx_;
};

constexpr std::string_view kHandler = "manager::adapters::client_interface::message_handler: ";

TEST_F(MessageHandlerTest, KindsTheAgentDoesNotServeAreLoggedAndIgnored) {
  const ipc::Message kinds[] = {ipc::msg::Ping{}, ipc::msg::Ack{}, ipc::msg::State{}, ipc::msg::LoginResult{},
                                ipc::msg::UserType{}, ipc::msg::AzClientId{}, ipc::msg::TeleportTargets{},
                                ipc::msg::QueryMarrowgateObjects{}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(base::codec::diagnostic(kind));
    handle(kind);
    EXPECT_TRUE(logged(" WARN " + std::string(kHandler) + "Unhandled message " + base::codec::diagnostic(kind) +
                       " from alice@WORKGROUP\n"));
    expect_nothing_sent();
    expect_no_command();
  }
}

TEST_F(MessageHandlerTest, SmallRequestsBecomeTheirCommands) {
  log_in();
  const struct {
    ipc::Message request;
    std::string command;
  } cases[] = {
      {ipc::msg::ShowWindow{}, "BroadcastToClients(ShowWindow)"},
      {ipc::msg::UploadDiagnosticPackage{}, "Diagnostics"},
      {ipc::msg::Unteleport{}, "Unteleport"},
  };
  for (const auto& c : cases) {
    handle(c.request);
    auto command = next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(base::codec::diagnostic(*command), c.command);
    expect_nothing_sent();
  }
}

// Each package zips the whole log folder: a tray repeating the request
// while one is on its way queues nothing more.
TEST_F(MessageHandlerTest, DiagnosticsRequestsJoinThePackageOnItsWay) {
  log_in();
  for (int i = 0; i < 5; ++i) handle(ipc::msg::UploadDiagnosticPackage{});
  auto first = next_command();
  ASSERT_TRUE(first);
  EXPECT_EQ(base::codec::diagnostic(*first), "Diagnostics");
  expect_no_command();
  // The package is done with: the next request starts another.
  first.reset();
  handle(ipc::msg::UploadDiagnosticPackage{});
  auto second = next_command();
  ASSERT_TRUE(second);
  EXPECT_EQ(base::codec::diagnostic(*second), "Diagnostics");
  expect_nothing_sent();
}

// A package goes to the company of a session: a tray of an account that is
// not signed in asks the tenancy for none, and its refusals are held to the
// account's budget like its other lines.
TEST_F(MessageHandlerTest, ASignedOutAccountsDiagnosticsRequestsAskForNothing) {
  ctx_->log_budget = std::make_shared<TrayLogBudget>(clock_, "alice@WORKGROUP");
  for (int i = 0; i < 2000; ++i) handle(ipc::msg::UploadDiagnosticPackage{});
  expect_no_command();
  expect_nothing_sent();
  const std::string line =
      " INFO " + std::string(kHandler) + "Not requesting diagnostics package: not logged in user=alice@WORKGROUP\n";
  const auto lines = log_.lines();
  const auto refused = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); });
  EXPECT_GE(refused, 1);
  EXPECT_LT(refused, 2000);
}

TEST_F(MessageHandlerTest, ATrayLogLineCannotForgeLines) {
  handle(ipc::msg::DebugLog{"clicked\r\n ERROR manager: forged\x1b"});
  EXPECT_TRUE(logged(std::string(" INFO ") + std::string(kHandler) +
                     "client-log-proxy: clicked\\r\\n ERROR manager: forged\\u{1b} user=alice@WORKGROUP\n"));
  handle(ipc::msg::DebugLog{""});
  EXPECT_TRUE(logged(std::string(kHandler) + "client-log-proxy:  user=alice@WORKGROUP\n"));
  expect_nothing_sent();
}

TEST_F(MessageHandlerTest, ATraysTextInTheLogIsCutAndHeldToItsBudget) {
  ctx_->log_budget = std::make_shared<TrayLogBudget>(clock_, "alice@WORKGROUP");
  const auto log_bytes = [&] {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.size();
    return n;
  };
  const std::size_t before = log_bytes();
  // 64 MiB of lines at once, the largest a frame holds: each is cut, and
  // the budget ends the flood in the log.
  const std::string huge(ipc::kMaxPayloadSize - 64, 'x');
  for (int i = 0; i < 64; ++i) handle(ipc::msg::DebugLog{huge});
  const std::size_t flooded = log_bytes() - before;
  EXPECT_LE(flooded, 2 * kTrayLogBurst);
  const std::string cut = "client-log-proxy: " + std::string(base::codec::kMaxLogText, 'x') +
                          "...[truncated: " + std::to_string(huge.size()) + " bytes] user=alice@WORKGROUP\n";
  EXPECT_TRUE(logged(cut));

  // A second later, a second's worth, after a word about the gap.
  clock_.advance(std::chrono::seconds(kTrayLogBurst / kTrayLogRate));
  handle(ipc::msg::DebugLog{"after"});
  EXPECT_TRUE(logged(" WARN ipc: Left out "));
  EXPECT_TRUE(logged(" log line(s) of this account's trays over its budget user_id=alice@WORKGROUP\n"));
  EXPECT_TRUE(logged("client-log-proxy: after user=alice@WORKGROUP\n"));

  // Names are cut shorter; the allow-list line carries no control character.
  // The looked-up account is allowed; the name the login names is not.
  config_.allowed_users = std::vector<std::string>{"alice@example.com"};
  auto ctx = context();
  handle(ipc::msg::QueryUserType{"alice@example.com"}, 100, ctx);
  ASSERT_TRUE(reply<ipc::msg::UserType>(100));
  handle(ipc::msg::Login{std::string(100'000, 'n') + "\n FAKE", base::Secret(std::string("pw"))}, 102, ctx);
  (void)login_result(102);
  EXPECT_TRUE(logged(" INFO " + std::string(kHandler) + std::string(256, 'n') +
                     "...[truncated: 100006 bytes] attempted login via Internal but was not in the allowlist\n"));
}

// Lines with no text of the tray's own still cost: sent in a loop, they
// would fill the log as surely.
TEST_F(MessageHandlerTest, EveryLineATrayCausesIsChargedToItsAccount) {
  ctx_->log_budget = std::make_shared<TrayLogBudget>(clock_, "alice@WORKGROUP");
  const ipc::Message login = ipc::msg::Login{"alice@example.com", base::Secret(std::string("pw"))};
  const auto attempts = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(log_.lines(), [](const std::string& line) {
      return line.find("Attempted login before looking up username user=alice@WORKGROUP\n") != std::string::npos;
    }));
  };
  std::size_t handled = 0;
  while (attempts() == handled && handled < kTrayLogBurst) {
    handle(login);
    ++handled;
  }
  // The burst allowed hundreds, then none.
  EXPECT_GT(handled, 100u);
  EXPECT_EQ(attempts(), handled - 1);
  handle(ipc::msg::Ping{});
  EXPECT_FALSE(logged("Unhandled message"));

  clock_.advance(std::chrono::seconds(1));
  handle(login);
  EXPECT_TRUE(logged(" log line(s) of this account's trays over its budget user_id=alice@WORKGROUP\n"));
  EXPECT_EQ(attempts(), handled);
  // Each login was answered, with nothing else.
  handle(ipc::msg::FetchAzClientId{}, kMarker);
  std::optional<ipc::MessageWrapper> w = written();
  for (; w && w->id != kMarker; w = written()) {
    EXPECT_TRUE(std::holds_alternative<ipc::msg::LoginResult>(w->msg)) << base::codec::diagnostic(w->msg);
  }
  EXPECT_TRUE(w);
  expect_no_command();
}

TEST_F(MessageHandlerTest, SettingsAreAppliedThenTheStateIsSent) {
  ipc::Settings settings;
  settings.wifi_protection = true;
  auto task = start(ipc::msg::Settings{settings});
  auto applied = expect_command<cmd::ApplySettings>();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->value, settings);
  answer_state();
  finish(task);
  EXPECT_TRUE(reply<ipc::msg::State>(std::nullopt));
}

// A tenancy that has published its State inputs: States are built from the
// snapshot without a turn of its loop, which the test plays by publishing
// what the loop would after each command.
class PublishedStateTest : public MessageHandlerTest {
 protected:
  void SetUp() override {
    MessageHandlerTest::SetUp();
    // Copied first: emplace ends the handle they come from.
    auto client = tenancy_->client();
    auto commands = tenancy_->commands();
    tenancy_.emplace(std::move(client), std::move(commands), published_);
    ctx_ = context();
  }

  static ipc::Settings wifi_settings(bool wifi_protection) {
    ipc::Settings settings;
    settings.wifi_protection = wifi_protection;
    return settings;
  }

  // The loop has handled `handled` commands (none: every command queued so
  // far) and now stands at `settings` and `state`.
  void publish_handled(bool wifi_protection, ipc::ConnectionState state = ipc::ConnectionState::Disconnected,
                       std::optional<std::uint64_t> handled = std::nullopt) {
    tenancies::ConnectionFacts facts;
    facts.shared = collection().shared();
    facts.intent = wireguard::Intent::Disconnected;
    facts.tunnel_down = state == ipc::ConnectionState::Disconnected;
    tenancies::StateSnapshot snapshot{.handled = handled.value_or(tenancy_->commands().accepted()),
                                      .connection = std::move(facts),
                                      .settings = wifi_settings(wifi_protection),
                                      .user = std::nullopt,
                                      .session = {},
                                      .names = run(tenancy_->client().session_names()),
                                      .tunnel = tunnel_};
    ASSERT_EQ(run(tenancies::build_connection(snapshot.connection)).state, state);
    published_->publish(std::make_shared<const tenancies::StateSnapshot>(std::move(snapshot)));
  }

  // What the tray was shown last, of every State and Connection written up
  // to the first message `last` accepts.
  struct Shown {
    std::optional<bool> wifi_protection;
    std::optional<ipc::ConnectionState> connection;
    std::size_t states = 0;
  };
  Shown shown_until(const std::function<bool(const ipc::MessageWrapper&)>& last) {
    Shown shown;
    for (auto w = written(); w && !last(*w); w = written()) {
      if (auto* state = std::get_if<ipc::msg::State>(&w->msg)) {
        shown.wifi_protection = state->value->settings.wifi_protection;
        shown.connection = state->value->connection.state;
        ++shown.states;
      } else if (auto* connection = std::get_if<ipc::msg::Connection>(&w->msg)) {
        shown.connection = connection->value->state;
      }
    }
    return shown;
  }
  // The same up to the answer to a marker request.
  Shown shown_until_marker() {
    handle(ipc::msg::FetchAzClientId{}, kMarker);
    return shown_until([](const ipc::MessageWrapper& w) { return w.id == kMarker; });
  }

  // Plays the loop until `task` has ended: a State asked of it (the task
  // found the snapshot behind the queue) is answered from the last snapshot
  // published, as the loop answers once the commands before it are handled.
  void finish_answering_states(base::async::Task<base::Result<void>>& task) {
    const bool ended = eventually([&] {
      if (auto command = commands_.second.try_recv()) {
        if (auto* asked = std::get_if<cmd::State>(&*command)) {
          std::move(asked->reply).send(tenancies::state_view_from(*published_->latest(), {}));
        } else {
          ADD_FAILURE() << "unexpected " << base::codec::diagnostic(*command);
        }
      }
      return task.is_finished();
    });
    ASSERT_TRUE(ended) << "the request's task did not end";
    finish(task);
  }

  // The loop's answer to ConnectionState, given when it had handled
  // `handled` commands.
  static tenancies::ConnectionView connection_answer(ipc::Connection connection, std::uint64_t handled) {
    return tenancies::ConnectionView{.connection = std::move(connection), .handled = handled};
  }

  std::shared_ptr<tenancies::PublishedState> published_ = std::make_shared<tenancies::PublishedState>();
  std::shared_ptr<wireguard::fake::FakeTunnel> tunnel_ = std::make_shared<wireguard::fake::FakeTunnel>();
};

// An event's State held up after its check (a read of the tunnel's counters
// there would be held here) must not reach the tray after the State that
// answers the tray's own Settings: the tray would show Wi-Fi protection off
// right after switching it on.
TEST_F(PublishedStateTest, AStateHeldUpIsNotShownAfterTheAnswerToTheTraysSettings) {
  publish_handled(false);
  const std::uint64_t before_settings = tenancy_->commands().accepted();
  auto gate = tunnel_->hold_next_traffic_read();
  ASSERT_TRUE(gate);
  auto event_state = base::async::spawn(runtime_.executor(), "event state", build_state_reply(ctx_));
  ASSERT_TRUE(eventually([&] { return tunnel_->traffic_reads() == 1 || event_state.is_finished(); }));

  auto settings = start(ipc::msg::Settings{wifi_settings(true)});
  ASSERT_TRUE(expect_command<cmd::ApplySettings>());
  // The loop has handled ApplySettings. The request's State may have looked
  // before this and asked the loop: that comes after, and is answered.
  publish_handled(true, ipc::ConnectionState::Disconnected, before_settings + 1);
  finish_answering_states(settings);
  gate.reset();
  ASSERT_TRUE(run(event_state.join()));

  const Shown shown = shown_until_marker();
  EXPECT_GE(shown.states, 1u);
  EXPECT_EQ(shown.wifi_protection, true) << "the tray was last shown Wi-Fi protection off";
}

// A Connection the loop answered before a newer State was written (the
// tray asked for a State once the disconnect was done) must not follow it:
// the tray would show Disconnecting after Disconnected.
TEST_F(PublishedStateTest, AConnectionAnsweredEarlierIsNotShownAfterANewerState) {
  auto events = start_event_task(ctx_);
  answer_subscription();
  publish_handled(false, ipc::ConnectionState::Disconnecting);
  publish(tenancies::event::ConnectionStateUpdate{});
  auto asked = expect_command<cmd::ConnectionState>();
  ASSERT_TRUE(asked);
  // The loop answers it at once, as it stands; the answer is on its way
  // when the loop goes on and the tray's State overtakes it.
  const std::uint64_t answered_at = tenancy_->commands().accepted() - 1;
  publish_handled(false, ipc::ConnectionState::Disconnected);
  handle(ipc::msg::RequestState{});
  ipc::Connection disconnecting;
  disconnecting.state = ipc::ConnectionState::Disconnecting;
  std::move(asked->reply).send(connection_answer(std::move(disconnecting), answered_at));
  // The event task's next write comes after whatever it does with the answer.
  publish(tenancies::event::BroadcastToClients{ipc::msg::ShowWindow{}});

  const Shown shown =
      shown_until([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::ShowWindow>(w.msg); });
  EXPECT_EQ(shown.connection, ipc::ConnectionState::Disconnected);
  events.abort();
}

// A tray's State never waits on the driver: with the counters' read hung
// (a wireguard-go that does not answer), the State comes at once and shows
// the counters last sampled.
TEST_F(PublishedStateTest, AStateDoesNotWaitForAHungCounterRead) {
  tunnel_->set_traffic(data_model::TrafficData{.tx = 10, .rx = 20});
  publish_handled(false);
  auto gate = tunnel_->hold_next_traffic_read();
  ASSERT_TRUE(gate);
  auto task = start(ipc::msg::RequestState{});
  auto sent = written();
  gate.reset();
  finish(task);
  ASSERT_TRUE(sent) << "no State while the counters' read hangs";
  const auto* state = std::get_if<ipc::msg::State>(&sent->msg);
  ASSERT_TRUE(state) << base::codec::diagnostic(sent->msg);
  EXPECT_EQ(state->value->traffic, (ipc::TrafficData{.rx = 20, .tx = 10}));
}

// A signed-in account whose loop the test plays. The tray asks to log out;
// the loop handles LogOut (the session goes, LoggedOut is published), then
// the State the request asked for and the one the event task asks for on
// LoggedOut. Whichever of them is built or written first, the tray is left
// showing the user signed out, and is shown so after the Logout message.
enum class LogoutOrder {
  // The loop answers the request's State, then the event task's.
  RequestFirst,
  EventFirst,
  // The event task comes to LoggedOut once the loop has published: its
  // State is built from that snapshot, before the request's is answered.
  EventFromSnapshot,
};

class LogoutStateTest : public PublishedStateTest, public ::testing::WithParamInterface<LogoutOrder> {
 protected:
  void SetUp() override {
    store_session(tenancies::testing::kAlice.sid);
    PublishedStateTest::SetUp();
  }

  // The session ends as the loop's LogOut ends it.
  void end_session() {
    base::async::TaskSet server_logout(runtime_.executor());
    run(tenancy_->client().logout(server_logout));
    run(server_logout.join_all());
  }

  static void answer(std::optional<cmd::State> asked, const tenancies::StateSnapshot& snapshot) {
    ASSERT_TRUE(asked);
    std::move(asked->reply).send(tenancies::state_view_from(snapshot, {}));
  }
};

TEST_P(LogoutStateTest, TheTrayIsLeftShowingTheUserSignedOut) {
  const LogoutOrder order = GetParam();
  publish_handled(false);
  ASSERT_TRUE(run(tenancy_->client().session_names()).logged_in);
  auto events = start_event_task(ctx_);
  answer_subscription();

  const std::uint64_t before = tenancy_->commands().accepted();
  auto logout = start(ipc::msg::Logout{});
  if (auto fetch = expect_command<cmd::FetchSettings>()) std::move(fetch->reply).send(ipc::Settings{});
  ASSERT_TRUE(expect_command<cmd::LogOut>());
  // Queued behind LogOut: the loop answers it once LogOut is handled.
  auto asked_by_request = expect_command<cmd::State>();
  ASSERT_TRUE(asked_by_request);

  // The loop handles LogOut: the session goes and LoggedOut is published
  // before the loop counts the command and publishes its snapshot.
  end_session();
  if (order == LogoutOrder::EventFromSnapshot) {
    publish_handled(false);
    publish(tenancies::event::LoggedOut{});
    answer(std::move(asked_by_request), *published_->latest());
  } else {
    publish(tenancies::event::LoggedOut{});
    auto asked_by_event = expect_command<cmd::State>();
    ASSERT_TRUE(asked_by_event);
    publish_handled(false, ipc::ConnectionState::Disconnected, before + 2);
    const auto snapshot = published_->latest();
    if (order == LogoutOrder::RequestFirst) {
      answer(std::move(asked_by_request), *snapshot);
      answer(std::move(asked_by_event), *snapshot);
    } else {
      answer(std::move(asked_by_event), *snapshot);
      answer(std::move(asked_by_request), *snapshot);
    }
  }
  finish(logout);
  // The event task writes in the order of the events: this comes last.
  publish(tenancies::event::BroadcastToClients{ipc::msg::ShowWindow{}});

  bool told_logged_out = false;
  bool state_after_logout = false;
  std::optional<bool> last_logged_in;
  for (auto w = written(); w && !std::holds_alternative<ipc::msg::ShowWindow>(w->msg); w = written()) {
    if (std::holds_alternative<ipc::msg::Logout>(w->msg)) told_logged_out = true;
    if (auto* state = std::get_if<ipc::msg::State>(&w->msg)) {
      last_logged_in = state->value->identity.logged_in;
      state_after_logout = told_logged_out;
    }
  }
  EXPECT_TRUE(told_logged_out);
  EXPECT_TRUE(state_after_logout) << "no State after the Logout message";
  EXPECT_EQ(last_logged_in, false) << "the tray was left showing the user signed in";
  events.abort();
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, LogoutStateTest,
                         ::testing::Values(LogoutOrder::RequestFirst, LogoutOrder::EventFirst,
                                           LogoutOrder::EventFromSnapshot));

// A signed-in account's State: the tenancy's part and the session's names
// land in their places, the tunnel's counters in the tray's order.
class SignedInMessageHandlerTest : public MessageHandlerTest {
 protected:
  void SetUp() override {
    store_session(tenancies::testing::kAlice.sid);
    MessageHandlerTest::SetUp();
  }
};

TEST_F(SignedInMessageHandlerTest, AStateShowsTheTenancysPartAndTheSessionsNames) {
  auto task = start(ipc::msg::RequestState{});
  auto asked = expect_command<cmd::State>();
  ASSERT_TRUE(asked);
  tenancies::StateView view;
  view.connection.state = ipc::ConnectionState::Connected;
  view.settings.wifi_protection = true;
  view.session = tenancies::SessionInfo{data_model::AccountType::Azure, "Example Corp"};
  // As the loop reads them.
  view.names = run(tenancy_->client().session_names());
  view.user = data_model::MgUser{.id = "u-1", .email = "alice@example.com", .mfa_mode = "totp", .can_teleport = true};
  view.traffic = data_model::TrafficData{.tx = 10, .rx = 20};
  std::move(asked->reply).send(view);
  finish(task);
  auto sent = reply<ipc::msg::State>(std::nullopt);
  ASSERT_TRUE(sent);
  const ipc::State& state = *sent->value;
  EXPECT_EQ(state.connection, view.connection);
  EXPECT_EQ(state.settings, view.settings);
  EXPECT_EQ(state.branding, ipc::Branding{"Example Corp"});
  EXPECT_EQ(state.traffic, (ipc::TrafficData{.rx = 20, .tx = 10}));
  const ipc::Identity& id = state.identity;
  EXPECT_TRUE(id.logged_in);
  EXPECT_EQ(id.username, "alice@example.com");
  EXPECT_EQ(id.display_name, "Alice Smith");
  EXPECT_TRUE(id.external_user);
  EXPECT_EQ(id.mfa_mode, "totp");
  EXPECT_TRUE(id.can_teleport);
  EXPECT_EQ(id.uuid, tenancies::testing::kUuid);
  EXPECT_EQ(id.portal_url, config_.portal_host());
}

// The tray asks to sign out, then signs in again before the tenancy has
// come to the logout (nothing makes a tray wait for it): the logout ends
// the session it was asked in, never the sign-in after it.
TEST_F(SignedInMessageHandlerTest, ALogoutTheTenancyComesToAfterASignInLeavesThatSignIn) {
  auto task = start(ipc::msg::Logout{});
  if (auto fetch = expect_command<cmd::FetchSettings>()) std::move(fetch->reply).send(ipc::Settings{});
  auto logout = expect_command<cmd::LogOut>();
  ASSERT_TRUE(logout);
  answer_state();
  finish(task);
  ASSERT_TRUE(reply<ipc::msg::State>(std::nullopt));
  log_in();

  // The tenancy comes to the logout now.
  tenancies::TenancyHandle tenancy = add(tenancies::testing::kAlice);
  send(tenancy, std::move(*logout));
  sync(tenancy);
  EXPECT_TRUE(run(tenancy_->client().is_logged_in()));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM session WHERE uid = '" + tenancies::testing::kAlice.sid + "'"), 1);
}

// ---- logins ----

TEST_F(MessageHandlerTest, APasswordLoginUsesTheLookupOfAnotherTrayOfTheAccount) {
  auto tray_b = context();
  handle(ipc::msg::QueryUserType{"alice@example.com"});
  auto type = reply<ipc::msg::UserType>();
  ASSERT_TRUE(type);
  EXPECT_EQ(type->value, ipc::UserTypeResult(ipc::login_flow::Internal{}));
  auto lookups = server_.requests_to("/api/login/agent/");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].body, R"({"email":"alice@example.com"})");

  handle(ipc::msg::Login{"alice@example.com", base::Secret(std::string("hunter2-pw"))}, 4, tray_b);
  EXPECT_EQ(login_result(4), ipc::LoginResult{});
  auto logins = server_.requests_to("/api/login/pw/");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(R"("token":"login-token")"));
  EXPECT_THAT(logins[0].body, HasSubstr(R"("password":"hunter2-pw")"));
  auto logged_in = expect_command<cmd::LoggedIn>();
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(logged_in->value, data_model::AccountType::Internal);
  EXPECT_FALSE(run(account_->read())->login_token) << "the login has ended: its token goes";
  EXPECT_TRUE(logged("Login alice@example.com via Internal succeeded "));
  for (const auto& line : log_.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2")));
  // The identity telemetry of the login.
  bool identity = false;
  for (const auto& record : telemetry_records()) {
    identity |= base::codec::diagnostic(record).find("Identity") != std::string::npos;
  }
  EXPECT_TRUE(identity);
}

TEST_F(MessageHandlerTest, ALoginWithoutLookupOrRefusedByTheAllowListNeverReachesTheService) {
  handle(ipc::msg::Login{"alice", base::Secret(std::string("pw"))});
  EXPECT_TRUE(logged(" WARN " + std::string(kHandler) +
                     "Attempted login before looking up username user=alice@WORKGROUP\n"));
  EXPECT_TRUE(login_result().error);

  config_.allowed_users = std::vector<std::string>{"alice"};
  auto ctx = context();
  handle(ipc::msg::QueryUserType{"bob"}, 2, ctx);
  ASSERT_TRUE(reply<ipc::msg::UserType>());
  handle(ipc::msg::Login{"bob", base::Secret(std::string("pw"))}, 4, ctx);
  ipc::LoginResult refused;
  refused.error = "User not included in allowlist";
  EXPECT_EQ(login_result(4), refused);
  EXPECT_TRUE(logged(" INFO " + std::string(kHandler) + "bob attempted login via Internal but was not in the allowlist\n"));
  EXPECT_TRUE(server_.requests_to("/api/login/pw/").empty());
}

// Two trays of one account sign in at once: B looks its name up, then A
// looks up and signs in, which ends the account's login and takes B's
// look-up with it. B's password is answered all the same, with the error
// that sends its user back to the start, and never reaches the service.
TEST_F(MessageHandlerTest, ALoginWhoseLookupEndedWithAnotherTraysSignInIsAnswered) {
  auto tray_a = context();
  auto tray_b = context();
  handle(ipc::msg::QueryUserType{"alice@example.com"}, 10, tray_b);
  ASSERT_TRUE(reply<ipc::msg::UserType>(10));
  handle(ipc::msg::QueryUserType{"alice@example.com"}, 12, tray_a);
  ASSERT_TRUE(reply<ipc::msg::UserType>(12));
  handle(ipc::msg::Login{"alice@example.com", base::Secret(std::string("pw-a"))}, 14, tray_a);
  EXPECT_EQ(login_result(14), ipc::LoginResult{});
  ASSERT_TRUE(expect_command<cmd::LoggedIn>());

  handle(ipc::msg::Login{"alice@example.com", base::Secret(std::string("pw-b"))}, 16, tray_b);
  const ipc::LoginResult answer = login_result(16);
  ASSERT_TRUE(answer.error);
  EXPECT_THAT(*answer.error, HasSubstr("again"));
  EXPECT_EQ(server_.requests_to("/api/login/pw/").size(), 1u);
  expect_no_command();
}

// A single sign-on the allow list refuses before the service is asked is
// answered with the refusal, as one the service's names refuse is.
TEST_F(MessageHandlerTest, ASingleSignOnRefusedByTheAllowListIsAnswered) {
  config_.allowed_users = std::vector<std::string>{"alice@example.com"};
  auto ctx = context();
  const std::string token = fake_mg::identity_token("mallory@example.com", fake_mg::unix_now() + 3600);
  handle(ipc::msg::OsLogin{base::Secret(token)}, 2, ctx);
  ipc::LoginResult refused;
  refused.error = "User not included in allowlist";
  EXPECT_EQ(login_result(), refused);
  EXPECT_TRUE(server_.requests_to("/api/login/ad/").empty());
  expect_no_command();
}

// The allow list admits the account that is signed in, not a name a tray
// types: the lookup's name decides before the service is asked, and every
// name the service reports afterwards (its answer's, its session's) must
// pass too, or the fresh session is logged out again.
TEST_F(MessageHandlerTest, TheAllowListChecksTheAccountThatIsSignedIn) {
  config_.allowed_users = std::vector<std::string>{"alice@example.com", "alias@example.com"};
  auto ctx = context();
  fake_mg::Account alice = server_.account();
  fake_mg::Account mallory = alice;
  mallory.email = "mallory@example.com";
  struct Case {
    const char* name;
    std::string looked_up;            // QueryUserType
    const fake_mg::Account* session;  // whose tokens the service issues
    std::string claimed = "alice@example.com";  // the name in the Login
    std::string answer_user = "null"; // the login answer's `user`, as JSON
    bool mfa = false;                 // the password asks for a code first
    bool admitted = false;
    bool reaches_service = true;
  };
  const Case cases[] = {
      {.name = "a blocked lookup with an allowed name in the login", .looked_up = "mallory@example.com",
       .session = &mallory, .reaches_service = false},
      {.name = "an allowed lookup with a blocked name in the login", .looked_up = "alice@example.com",
       .session = &alice, .claimed = "mallory@example.com", .reaches_service = false},
      {.name = "an allowed alias the service signs in as a blocked user", .looked_up = "alias@example.com",
       .session = &mallory},
      {.name = "an answer that names a blocked user", .looked_up = "alice@example.com", .session = &alice,
       .answer_user = R"("mallory@example.com")"},
      {.name = "a one-time code that signs in a blocked user", .looked_up = "alias@example.com",
       .session = &mallory, .mfa = true},
      {.name = "an allowed user", .looked_up = "alice@example.com", .session = &alice, .admitted = true},
      {.name = "an allowed user after a one-time code", .looked_up = "alice@example.com", .session = &alice,
       .mfa = true, .admitted = true},
  };
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_account(*c.session);
    const std::string tokens = R"({"access":")" + fake_mg::access_token(*c.session, fake_mg::unix_now() + 3600) +
                               R"(","refresh":"r"})";
    server_.on("POST", "/api/login/pw/",
               fake_mg::Reply::json(c.mfa ? R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":true,)"
                                            R"("user":null,"mode":"sms","token":"mfa-access",)"
                                            R"("last_four_phone_number":"4321"})"
                                          : R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,)"
                                            R"("user":)" + c.answer_user + R"(,"mode":null,"token":)" + tokens +
                                                R"(,"last_four_phone_number":null})"));
    server_.on("POST", "/api/login/mfa/", fake_mg::Reply::json(tokens));
    const std::size_t logins = server_.requests_to("/api/login/pw/").size();
    const auto refusals = [this] {
      std::size_t n = 0;
      for (const auto& line : log_.lines()) {
        n += line.find("mallory@example.com attempted login via Internal but was not in the allowlist") !=
             std::string::npos;
      }
      return n;
    };
    const std::size_t refused_before = refusals();

    handle(ipc::msg::QueryUserType{c.looked_up}, id += 2, ctx);
    ASSERT_TRUE(reply<ipc::msg::UserType>(id));
    handle(ipc::msg::Login{c.claimed, base::Secret(std::string("pw"))}, id += 2, ctx);
    ipc::LoginResult answer = login_result(id);
    EXPECT_EQ(server_.requests_to("/api/login/pw/").size(), logins + (c.reaches_service ? 1 : 0));
    if (c.mfa) {
      ASSERT_TRUE(answer.challenge);
      handle(ipc::msg::VerifyMfa{base::Secret(std::string("123456"))}, id += 2, ctx);
      answer = login_result(id);
    }
    if (c.admitted) {
      EXPECT_EQ(answer, ipc::LoginResult{});
      auto logged_in = expect_command<cmd::LoggedIn>();
      ASSERT_TRUE(logged_in);
      EXPECT_EQ(logged_in->value, data_model::AccountType::Internal);
    } else {
      ipc::LoginResult refused;
      refused.error = "User not included in allowlist";
      EXPECT_EQ(answer, refused);
      EXPECT_EQ(refusals(), refused_before + 1);
      // The tenancy never hears of the login; a session the service opened
      // is closed again.
      if (c.reaches_service) {
        auto logout = expect_command<cmd::LogOut>();
        ASSERT_TRUE(logout);
        EXPECT_EQ(logout->value, tenancies::LogoutReason::User);
      }
    }
    expect_no_command();
  }
}

TEST_F(MessageHandlerTest, AOneTimeCodeCompletesALoginThatAsksForIt) {
  server_.on("POST", "/api/login/pw/",
             fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":true,"user":null,)"
                                  R"("mode":"sms","token":"mfa-access","last_four_phone_number":"4321"})"));
  handle(ipc::msg::QueryUserType{"alice@example.com"});
  ASSERT_TRUE(reply<ipc::msg::UserType>());
  handle(ipc::msg::Login{"alice@example.com", base::Secret(std::string("pw"))}, 4);
  ipc::LoginResult challenge;
  challenge.challenge = ipc::MfaChallenge{.mode = "sms", .last_four_phone_number = "4321", .token = {}};
  EXPECT_EQ(login_result(4), challenge);
  EXPECT_TRUE(logged("Login alice@example.com via Internal requires mfa "));

  server_.push("POST", "/api/login/mfa/", fake_mg::Reply::json(R"({"detail":"bad"})", 401));
  handle(ipc::msg::VerifyMfa{base::Secret(std::string("000000"))}, 6);
  ipc::LoginResult wrong;
  wrong.error = "Wrong code. Try again.";
  EXPECT_EQ(login_result(6), wrong);

  EXPECT_TRUE(run(account_->read())->mfa_token) << "kept for the next code";

  handle(ipc::msg::VerifyMfa{base::Secret(std::string("123456"))}, 8);
  EXPECT_EQ(login_result(8), ipc::LoginResult{});
  EXPECT_FALSE(run(account_->read())->mfa_token);
  EXPECT_FALSE(run(account_->read())->login_token);
  auto codes = server_.requests_to("/api/login/mfa/");
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1].body, R"({"code":"123456","token":"mfa-access"})");
  EXPECT_TRUE(expect_command<cmd::LoggedIn>());
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("123456")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("mfa-access")));
  }
}

TEST_F(MessageHandlerTest, AnAzureLookupHandsOutTheChallengeOfTheStoredVerifier) {
  config_.identity_platform_url = server_.identity_url();
  server_.on("POST", "/api/login/agent/", fake_mg::Reply::json(R"({"token":"t","type":"azure"})"));
  auto ctx = context();
  handle(ipc::msg::QueryUserType{"bob smith@example.com"}, 2, ctx);
  auto type = reply<ipc::msg::UserType>();
  ASSERT_TRUE(type && type->value && std::holds_alternative<ipc::login_flow::External>(*type->value));
  const std::string url = std::get<ipc::login_flow::External>(*type->value).redirect;
  std::string verifier = run(account_->read())->pkce_verifier.value_or(base::Secret()).expose();
  ASSERT_EQ(verifier.size(), 43u);
  EXPECT_EQ(url, authorize_url({.base_url = server_.identity_url(),
                                .client_id = "client-id",
                                .login_hint = "bob smith@example.com",
                                .redirect_uri = agent_portal_url(config_.portal_host()),
                                .challenge = pkce_challenge(verifier)}));
  EXPECT_THAT(url, HasSubstr("login_hint=bob%20smith%40example.com&"));
  EXPECT_FALSE(run(account_->read())->login_token);

  // The browser's code is exchanged with that verifier.
  ::setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
  auto task = start(ipc::msg::OAuthLogin{base::Secret(std::string("the-code"))}, 4, ctx);
  auto logged_in = expect_command<cmd::LoggedIn>();
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(logged_in->value, data_model::AccountType::Azure);
  auto broadcast = expect_command<cmd::BroadcastToClients>();
  finish(task);
  EXPECT_EQ(login_result(4), ipc::LoginResult{});
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(broadcast->value, ipc::Message(ipc::msg::LoginResult{}));
  auto exchanges = server_.requests_to("/common/oauth2/v2.0/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_THAT(exchanges[0].body, HasSubstr("code=the-code&"));
  EXPECT_THAT(exchanges[0].body, HasSubstr("code_verifier=" + verifier));
  EXPECT_EQ(server_.requests_to("/api/login/ad/").size(), 1u);
  EXPECT_FALSE(run(account_->read())->pkce_verifier) << "the login has ended: its verifier goes";
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("the-code")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr(verifier)));
  }
}

TEST_F(MessageHandlerTest, AnOAuthCodeWithoutVerifierIsAnsweredEmpty) {
  auto task = start(ipc::msg::OAuthLogin{base::Secret(std::string("c"))});
  auto broadcast = expect_command<cmd::BroadcastToClients>();
  finish(task);
  EXPECT_EQ(login_result(), ipc::LoginResult{});
  EXPECT_TRUE(broadcast);
  EXPECT_TRUE(logged(" WARN " + std::string(kHandler) +
                     "Got oauth code but never received pkce verifier! user=alice@WORKGROUP\n"));
  EXPECT_EQ(run(account_->read())->auth_method, AuthMethod::OAuth);
}

TEST_F(MessageHandlerTest, AHungCodeExchangeGivesUpAndReleasesTheAccount) {
  config_.identity_platform_url = server_.identity_url();
  ::setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
  server_.on("POST", "/common/oauth2/v2.0/token", fake_mg::Reply::hang());
  auto ctx = context();
  run(account_->write())->pkce_verifier = base::Secret(std::string(43, 'a'));
  const std::size_t sleeping = clock_.sleepers();
  auto task = start(ipc::msg::OAuthLogin{base::Secret(std::string("c"))}, 2, ctx);
  ASSERT_TRUE(clock_.wait_for_sleepers(sleeping + 1));
  ASSERT_TRUE(server_.wait_for_requests(1));
  clock_.advance(std::chrono::seconds(30));
  auto broadcast = expect_command<cmd::BroadcastToClients>();
  finish(task);
  ipc::LoginResult timed_out;
  timed_out.error = "timed out";
  EXPECT_EQ(login_result(), timed_out);
  EXPECT_TRUE(logged("Failed to acquire oauth token: timed out user=alice@WORKGROUP"));
  // Nobody holds the account's state any more.
  EXPECT_TRUE(run(account_->write())->pkce_verifier);
}

TEST_F(MessageHandlerTest, ATokenLoginIsUndoneWhenTheServiceNamesAUserOutsideTheAllowList) {
  // The token claims an allowed name; the service knows the user otherwise.
  config_.allowed_users = std::vector<std::string>{"alice@example.com"};
  server_.on("POST", "/api/login/ad/",
             fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,)"
                                  R"("user":"mallory@example.com","mode":null,"token":{"access":")" +
                                  fake_mg::access_token(server_.account(), fake_mg::unix_now() + 3600) +
                                  R"(","refresh":"r"},"last_four_phone_number":null})"));
  auto ctx = context();
  const std::string token = fake_mg::identity_token("alice@example.com", fake_mg::unix_now() + 3600);
  auto task = start(ipc::msg::OsLogin{base::Secret(token)}, 2, ctx);
  // The tenancy is never told of the login: it would connect.
  auto logout = expect_command<cmd::LogOut>();
  finish(task);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->value, tenancies::LogoutReason::User);
  ipc::LoginResult refused;
  refused.error = "User not included in allowlist";
  EXPECT_EQ(login_result(), refused);
  EXPECT_TRUE(logged("mallory@example.com attempted login via Prt but was not in the allowlist"));
}

TEST_F(MessageHandlerTest, AnUnreadableSsoTokenIsRefusedWithoutAskingTheService) {
  handle(ipc::msg::OsLogin{base::Secret(std::string("not-a-jwt"))});
  ipc::LoginResult invalid;
  invalid.error = "Invalid SSO token";
  EXPECT_EQ(login_result(), invalid);
  EXPECT_TRUE(server_.requests_to("/api/login/ad/").empty());
  EXPECT_TRUE(logged(" WARN " + std::string(kHandler) + "Unable to extract username from ad token! "));
}

// ---- connection requests ----

// Seconds from the tenancy's clock to the local date-time `deadline`, read
// back through the C library's own conversion.
std::int64_t seconds_until(const ipc::LocalDateTime& deadline, base::async::Clock& clock) {
  std::tm fields{};
  fields.tm_year = deadline.year() - 1900;
  fields.tm_mon = static_cast<int>(deadline.month()) - 1;
  fields.tm_mday = static_cast<int>(deadline.day());
  fields.tm_hour = static_cast<int>(deadline.hour());
  fields.tm_min = static_cast<int>(deadline.minute());
  fields.tm_sec = static_cast<int>(deadline.second());
  fields.tm_isdst = -1;
  return std::mktime(&fields) - std::chrono::system_clock::to_time_t(clock.wall_now());
}

TEST_F(MessageHandlerTest, DisconnectFollowsTheControlPolicy) {
  const struct {
    std::optional<data_model::DisconnectPolicy> policy;
    const char* command;  // none: refused
  } cases[] = {
      {std::nullopt, "Disconnect"},
      {data_model::DisconnectPolicy::Unrestricted, "Disconnect"},
      {data_model::DisconnectPolicy::Never, nullptr},
      {data_model::DisconnectPolicy::Pause, "Pause"},
      {data_model::DisconnectPolicy::Unknown, "Pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command ? c.command : "refused");
    log_.clear();
    auto task = start(ipc::msg::Disconnect{});
    ipc::Settings settings;
    if (c.policy) {
      settings.policy.emplace();
      settings.policy->allow_disconnect = *c.policy;
    }
    if (auto fetch = expect_command<cmd::FetchSettings>()) std::move(fetch->reply).send(settings);
    if (c.command) {
      auto command = next_command();
      ASSERT_TRUE(command);
      EXPECT_THAT(base::codec::diagnostic(*command), ::testing::StartsWith(c.command));
      if (auto* pause = std::get_if<cmd::Pause>(&*command)) EXPECT_EQ(seconds_until(pause->value, clock_), 31);
    }
    if (auto state = expect_command<cmd::ConnectionState>()) std::move(state->reply).send(tenancies::ConnectionView{});
    finish(task);
    EXPECT_EQ(logged(" WARN " + std::string(kHandler) + "Denied client's request for disconnect user=alice@WORKGROUP\n"),
              c.command == nullptr);
    EXPECT_TRUE(reply<ipc::msg::Connection>(std::nullopt));
    EXPECT_EQ(logged("disconnect policy: "), c.policy.has_value());
    expect_no_command();
  }
}

TEST_F(MessageHandlerTest, ConnectQueuesTheIntentThenShowsTheConnection) {
  auto task = start(ipc::msg::Connect{});
  EXPECT_TRUE(expect_command<cmd::Connect>());
  if (auto state = expect_command<cmd::ConnectionState>()) std::move(state->reply).send(tenancies::ConnectionView{});
  finish(task);
  EXPECT_TRUE(reply<ipc::msg::Connection>(std::nullopt));
  EXPECT_TRUE(logged(" INFO " + std::string(kHandler) + "Connect user=alice@WORKGROUP\n"));
}

TEST_F(MessageHandlerTest, IdentifyReconnectsUnlessTheUserQuitsDisconnected) {
  for (const bool disconnect_on_quit : {false, true}) {
    auto task = start(ipc::msg::Identify{});
    ipc::Settings settings;
    settings.disconnect_on_quit = disconnect_on_quit;
    if (auto fetch = expect_command<cmd::FetchSettings>()) std::move(fetch->reply).send(settings);
    if (!disconnect_on_quit) EXPECT_TRUE(expect_command<cmd::Connect>());
    EXPECT_TRUE(expect_command<cmd::SyncUserData>());
    answer_state();
    finish(task);
    EXPECT_TRUE(reply<ipc::msg::State>(std::nullopt));
  }
}

TEST_F(MessageHandlerTest, LogoutFollowsThePolicy) {
  for (const bool allowed : {true, false}) {
    auto task = start(ipc::msg::Logout{});
    ipc::Settings settings;
    settings.policy.emplace();
    settings.policy->allow_logout = allowed;
    if (auto fetch = expect_command<cmd::FetchSettings>()) std::move(fetch->reply).send(settings);
    if (allowed) {
      auto logout = expect_command<cmd::LogOut>();
      ASSERT_TRUE(logout);
      EXPECT_EQ(logout->value, tenancies::LogoutReason::User);
      answer_state();
      finish(task);
      EXPECT_TRUE(reply<ipc::msg::State>(std::nullopt));
    } else {
      finish(task);
      EXPECT_TRUE(logged(" WARN " + std::string(kHandler) + "Denied client's request for logout user=alice@WORKGROUP\n"));
      expect_nothing_sent();
    }
  }
}

// ---- teleport ----

TEST_F(MessageHandlerTest, TeleportTargetsAreRetriedAfterTransportErrors) {
  log_in();
  for (int i = 0; i < 3; ++i) {
    server_.push("GET", "/api/zones/peers/teleport/targets/", fake_mg::Reply::text("busy", 502));
  }
  const std::size_t sleeping = clock_.sleepers();
  auto task = start(ipc::msg::QueryTeleportTargets{});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(sleeping + 1));
    clock_.advance(std::chrono::seconds(3));
  }
  finish(task);
  auto targets = reply<ipc::msg::TeleportTargets>();
  ASSERT_TRUE(targets);
  EXPECT_FALSE(targets->value.empty());
  EXPECT_EQ(server_.requests_to("/api/zones/peers/teleport/targets/").size(), 4u);
  EXPECT_TRUE(logged("Sending " + std::to_string(targets->value.size()) + " teleport targets"));

  server_.push("GET", "/api/zones/peers/teleport/targets/", fake_mg::Reply::json(R"({"detail":"no"})", 403));
  handle(ipc::msg::QueryTeleportTargets{}, 4);
  auto none = reply<ipc::msg::TeleportTargets>(4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->value.empty());
  EXPECT_TRUE(logged(" WARN " + std::string(kHandler) + "Unable to get tp targets "));
  EXPECT_TRUE(logged("Sending 0 teleport targets"));
}

TEST_F(MessageHandlerTest, AnAcceptedTeleportConnectsBeforeTheConfigurationArrives) {
  log_in();
  handle(ipc::msg::RequestTeleportChallenge{});
  auto challenge = reply<ipc::msg::TeleportChallenge>();
  ASSERT_TRUE(challenge && challenge->value);

  auto task = start(ipc::msg::PeerTeleport{.zone_id = "zone-2",
                                           .reason = "lab work",
                                           .code = base::Secret(std::string("424242")),
                                           .token = base::Secret(std::string("challenge-tok"))},
                    4);
  if (auto metadata = expect_command<cmd::Metadata>()) std::move(metadata->reply).send(data_model::Metadata{});
  if (auto policy = expect_command<cmd::FetchDevicePosturePolicy>()) std::move(policy->reply).send(std::nullopt);
  if (auto key = expect_command<cmd::Pubkey>()) std::move(key->reply).send(tenancies::PublicKey{});
  EXPECT_TRUE(expect_command<cmd::Connect>());
  auto config = expect_command<cmd::ConfigResponse>();
  finish(task);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->value);
  auto result = reply<ipc::msg::TeleportResult>(4);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->value);
  EXPECT_TRUE(logged(" INFO " + std::string(kHandler) + "Teleport request zone-2: Ok(())\n"));
  auto sent = server_.requests_to("/api/zones/peers/teleport/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("424242"));
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("424242")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("challenge-tok")));
  }
}

TEST_F(MessageHandlerTest, ARefusedTeleportQueuesNothing) {
  log_in();
  server_.on("POST", "/api/zones/peers/teleport/", fake_mg::Reply::json(R"({"detail":"Not allowed"})", 400));
  auto task = start(ipc::msg::PeerTeleport{.zone_id = "zone-9", .reason = "", .code = {}, .token = {}});
  if (auto metadata = expect_command<cmd::Metadata>()) std::move(metadata->reply).send(data_model::Metadata{});
  if (auto policy = expect_command<cmd::FetchDevicePosturePolicy>()) std::move(policy->reply).send(std::nullopt);
  if (auto key = expect_command<cmd::Pubkey>()) std::move(key->reply).send(tenancies::PublicKey{});
  finish(task);
  auto result = reply<ipc::msg::TeleportResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, ipc::TeleportOutcome(std::unexpected(std::string("Not allowed"))));
  EXPECT_TRUE(logged("Teleport request zone-9: Err(\"Not allowed\")"));
  expect_no_command();
}

}  // namespace
}  // namespace manager::adapters::client_interface
