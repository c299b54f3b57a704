/*
 * These tests drive the websocket dispatch table with fakes and check what each server message
 * causes. Most feed one payload to dispatch_payload through the fixture and then compare four
 * records: the tenancy actions, the telemetry commands, the frames sent back and the captured log
 * lines. The later ones start the login promotion task, the adapter's run loop over a client or a
 * whole WebSocketAdapter, with a fake server pushing the frames. Time is a manual clock that moves
 * only when a test advances it, while waits for background tasks poll in real time. Work is held
 * at chosen points by oneshot channels, a gate or a promise, so that ordering can be checked
 * without sleeps.
 */
#include "manager/src/adapters/websocket/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/eventually.hpp"
#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/mutex.hpp"
#include "base/async/timer.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/capture.hpp"
#include "manager/src/adapters/websocket/websocket_adapter.hpp"
#include "manager/src/clients/websocket/testing/fake_transport.hpp"
#include "manager/src/data_model/mg_message.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::adapters::websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace p = data_model::mg_payload;
using base::async::Awaitable;

// A valid key (32 bytes) and one that is not.
constexpr std::string_view kKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// The tenancy handle of these tests, which carries just a name so that recorded actions can be
// read as text.
struct Named final : TenancyRef {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
};
// The unchecked cast holds only for a handle made by FakeTenancies::make, which creates a Named
// behind each one.
std::string name_of(const Tenancy& t) { return static_cast<const Named&>(*t).name; }

// Shortens a command to the part the tests compare. A policy shows only whether it has a value, so
// {"policy":null} gives "AgentControlPolicy(none)", and a kind without a branch here becomes
// "other".
std::string command_name(const tenancies::TenancyCommand& command) {
  namespace cmd = tenancies::cmd;
  if (auto* c = std::get_if<cmd::DevicePosturePolicy>(&command)) {
    return std::string("DevicePosturePolicy(") + (c->value ? "policy" : "none") + ")";
  }
  if (auto* c = std::get_if<cmd::AgentControlPolicy>(&command)) {
    return std::string("AgentControlPolicy(") + (c->value ? "policy" : "none") + ")";
  }
  if (auto* c = std::get_if<cmd::MgUser>(&command)) return "MgUser(" + c->value.email + ")";
  if (std::holds_alternative<cmd::ConfigChanged>(command)) return "ConfigChanged";
  if (auto* c = std::get_if<cmd::ConfigRemoved>(&command)) return "ConfigRemoved(" + c->value.to_string() + ")";
  return "other";
}

// Tenancies by name: "alice" and "bob" belong to user "u1", "carol" to
// "u2"; alice holds kKey. What each was sent is kept in order.
class FakeTenancies final : public ServerTenancies {
 public:
  // Guards actions, because commands can be recorded on a runtime worker while the test thread
  // reads them through taken().
  std::mutex mutex;
  std::vector<std::string> actions;
  bool logged_in = true;
  std::vector<std::string> tokens{"tok-a", "tok-b"};
  // When set, each send_posture fails with this text, after it has recorded the attempt.
  std::optional<std::string> posture_error;
  // Only the sender of the new pair is kept and its receiver goes away at once. The receiver count
  // therefore starts at 0, and the tests take a nonzero count as the sign that promote_on_login
  // has subscribed.
  tenancies::EventSender events = base::async::broadcast::channel<tenancies::TenancyEvent>(4).first;
  // Set: access_tokens waits for it (a slow token refresh).
  std::optional<base::async::oneshot::Receiver<bool>> hold_tokens;

  Awaitable<std::optional<Tenancy>> first_logged_in() override {
    if (!logged_in) co_return std::nullopt;
    co_return make("alice");
  }
  // An unknown user gives an empty list, not an error. For "u1" alice comes before bob, and the
  // expected action lists rely on that order.
  Awaitable<std::vector<Tenancy>> by_user_id(std::string user_id) override {
    std::vector<Tenancy> out;
    if (user_id == "u1") out = {make("alice"), make("bob")};
    if (user_id == "u2") out = {make("carol")};
    co_return out;
  }
  Awaitable<std::optional<Tenancy>> by_pubkey(tenancies::PublicKey key) override {
    // Compares the encoded form, so the key has to survive decoding and encoding again to match
    // kKey.
    if (wireguard::encode_wireguard_key(key) == kKey) co_return make("alice");
    co_return std::nullopt;
  }
  Awaitable<std::vector<std::string>> access_tokens() override {
    if (hold_tokens) {
      // The hold serves one call. A moved-from optional still counts as set, so without the reset
      // the next call would wait on a receiver that has already been given away.
      auto held = std::move(*hold_tokens);
      hold_tokens.reset();
      (void)co_await held.recv();
    }
    // Read after the wait, so the caller gets the tokens as they are when the hold ends.
    co_return tokens;
  }
  // A fixed id that the probe test finds again in the telemetry as "peer: Some(42)".
  Awaitable<std::optional<std::uint64_t>> peer_id() override { co_return 42; }
  Awaitable<void> send(Tenancy tenancy, tenancies::TenancyCommand command) override {
    record(name_of(tenancy) + ": " + command_name(command));
    co_return;
  }
  Awaitable<base::Result<void>> send_posture(Tenancy tenancy) override {
    // Recorded before the error check, so a failing report still shows in taken() and can be told
    // from one that was never tried.
    record(name_of(tenancy) + ": posture");
    if (posture_error) co_return base::fail(*posture_error);
    co_return base::Result<void>{};
  }
  tenancies::EventReceiver subscribe() override { return events.subscribe(); }

  // Returns a copy made under the lock, so the caller can compare it while more actions arrive.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return actions;
  }

 private:
  static Tenancy make(std::string name) { return std::make_shared<const Named>(std::move(name)); }
  void record(std::string action) {
    std::lock_guard lock(mutex);
    actions.push_back(std::move(action));
  }
};

// Holds the fakes, the dispatch's dependencies and the runtime its tasks run on. Member order
// matters: runtime_ is declared after the records, gates and send_ that its tasks use, so it is
// destroyed before them.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // The test keeps the receiving end, so telemetry commands stay in the channel until
    // telemetry() takes them out. It has room for 32, and the largest batch here is 8, from four
    // probes at once.
    auto [tx, rx] = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(32);
    telemetry_rx_.emplace(std::move(rx));
    deps_.emplace(DispatchDeps{
        .tenancies = tenancies_,
        .telemetry = clients::telemetry::TelemetryHandle(clients::telemetry::TelemetryHandle::Commands(std::move(tx)),
                                                         clock_),
        .ping_series = [this](boost::asio::ip::address target, std::uint16_t count)
            -> Awaitable<base::Result<pinginator::PingResult, pinginator::PingError>> {
          // Taken out by swap under the lock, so only one ping gets the hold and the ones after it
          // find nothing to wait for. The lock's scope ends before the co_await, since a
          // std::mutex must not stay locked while the coroutine is suspended.
          std::optional<base::async::oneshot::Receiver<bool>> held;
          {
            std::lock_guard lock(mutex_);
            pings_.push_back(target.to_string() + " x" + std::to_string(count));
            held.swap(hold_ping_);
          }
          if (held) (void)co_await held->recv();
          { auto passed = co_await ping_gate_.lock(); }
          // Each ping counts as answered, so a request for 10 reports 10 samples and 10 successes
          // without any network traffic.
          co_return pinginator::PingResult{.target = target, .samples = count, .successful = count};
        },
        .run_http_probe = [](pinginator::ProbeUri target)
            -> Awaitable<std::pair<pinginator::HttpResult, pinginator::HttpOutcome>> {
          pinginator::HttpResult result;
          result.target = target.text();
          pinginator::HttpOutcome outcome;
          // Only the scheme decides the outcome. "ftp" becomes the invalid scheme error, while
          // http and https leave the default outcome, which counts as a success.
          if (target.scheme() != "http" && target.scheme() != "https") {
            outcome = std::unexpected(pinginator::PingError::invalid_scheme(target.scheme().value_or("")));
          }
          co_return std::pair{result, outcome};
        },
        .clock = clock_});
    // Given the real clock, because a time limit on clock_ would never run out unless a test
    // advanced it.
    tasks_.emplace(runtime_.executor(), real_clock_);
  }
  // Stops the background tasks while the members they refer to still exist.
  ~DispatchTest() override { runtime_.block_on(tasks_->stop()); }

  // Runs one payload through the table.
  void dispatch(data_model::MgPayload payload) {
    // Returns once the payload has been dispatched. Probes and agent configurations may still be
    // running in tasks_ by then, so tests that look at their results wait first.
    runtime_.block_on(dispatch_payload(send_, *deps_, *tasks_, std::move(payload)));
  }
  // Waits (real time) for the probes started so far.
  void wait_for_probes() {
    (void)base::async::testing::eventually([this] { return tasks_->running_probes() == 0; });
  }

  // Empties the channel without waiting, so each call returns only the commands queued since the
  // last one. A test that expects a probe's commands calls wait_for_probes first.
  std::vector<std::string> telemetry() {
    std::vector<std::string> out;
    while (auto command = telemetry_rx_->try_recv()) out.push_back(base::codec::diagnostic(*command));
    return out;
  }
  std::vector<std::string> lines() const { return capture_.without_time(); }
  // What a test gives the server channel's adapter; the rest is fixed (the
  // dispatch's probes where none is given).
  struct AdapterParts {
    // Empty members mean that the adapter gets no hook, and for ping_series that it gets the
    // fixture's own fake.
    AgentConfigurationHook on_agent_configuration = {};
    std::function<Awaitable<void>(base::async::Deadline)> stop_agent_configuration = {};
    telemetry::PingSeriesRun ping_series = {};
  };
  // The server channel's adapter for "api.example", served by `server`.
  std::unique_ptr<WebSocketAdapter> start_adapter(const std::shared_ptr<clients::websocket::testing::FakeServer>& server,
                                                  AdapterParts parts) {
    // Starts from the default configuration and changes only the host, then gives the adapter an
    // in-memory database, the fake connector and the manual clock. A deadline counted from clock_
    // therefore passes only if the test advances it.
    RuntimeConfig config = default_runtime_config();
    config.api = "api.example";
    const AdapterContext context{.uuid = "uuid",
                                 .storage = std::move(storage::open_memory_database(clock_.wall_now()).value()),
                                 .config = std::make_shared<const RuntimeConfig>(config),
                                 .telemetry = deps_->telemetry,
                                 .tenancies = std::nullopt,
                                 .clock = clock_,
                                 .executor = runtime_.executor()};
    WebSocketAdapterDeps deps{.on_agent_configuration = std::move(parts.on_agent_configuration),
                              .stop_agent_configuration = std::move(parts.stop_agent_configuration),
                              .collect_posture = {},
                              .ping_series = parts.ping_series ? std::move(parts.ping_series)
                                                               : deps_->ping_series.get(),
                              .run_http_probe = deps_->run_http_probe,
                              .connect = clients::websocket::testing::fake_connector(server, clock_),
                              .random = base::codec::system_random(),
                              .fatal = [](std::string_view message) { ADD_FAILURE() << "fatal: " << message; }};
    // A failure is reported here and comes back as a null pointer, so callers check the pointer
    // with ASSERT_TRUE before they use it.
    auto made = websocket_adapter_new(context, std::move(deps));
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  base::log::LogCapture capture_;
  // Stands still until a test calls advance, which lets the tests place the repeat window and the
  // reconnect back-off exactly.
  base::async::ManualClock clock_;
  std::shared_ptr<FakeTenancies> tenancies_ = std::make_shared<FakeTenancies>();
  std::optional<DispatchDeps> deps_;
  std::optional<base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand>> telemetry_rx_;
  // Guards pings_, hold_ping_ and sent_, which coroutines on the runtime's threads touch as well
  // as the test.
  std::mutex mutex_;
  std::vector<std::string> pings_;
  // When set, the next ping takes it and waits for its sender, and pings after that go straight on
  // to the gate.
  std::optional<base::async::oneshot::Receiver<bool>> hold_ping_;
  // Every ping waits while the test holds it.
  base::async::Mutex<int> ping_gate_{0};
  std::vector<std::string> sent_;
  // While false, send_ reports "Not connected!" but still records the frame.
  bool connected_ = true;
  MgSend send_ = [this](data_model::MgPayload payload) -> Awaitable<base::Result<void>> {
    // The fixed payload id lets tests compare whole frames as text. A payload that fails to
    // serialize leaves its error message in sent_ instead, where the comparison shows it.
    auto text = data_model::serialize_mg_message({.payload_id = "Abc1234", .payload = std::move(payload)});
    std::lock_guard lock(mutex_);
    sent_.push_back(text ? *text : text.error().message());
    if (!connected_) co_return base::fail("Not connected!");
    co_return base::Result<void>{};
  };
  base::async::Runtime runtime_{{.worker_threads = 2}};
  // Bounds the wait for the dispatch's tasks at the end of a test.
  base::async::SystemClock real_clock_;
  // Optional because it needs the runtime's executor, so the constructor fills it in once runtime_
  // exists.
  std::optional<DispatchTasks> tasks_;
};

// A frame that does not parse fails the test but not the run: the caller gets a Hello, which the
// dispatch drops without a line, and the remaining checks still report.
data_model::MgPayload parse(std::string_view text) {
  auto message = data_model::deserialize_mg_message(text);
  EXPECT_TRUE(message) << text << ": " << message.error().message();
  return message ? message->payload : data_model::MgPayload(p::Hello{});
}

// One row per kind that reaches tenancies: what each tenancy was given.
TEST_F(DispatchTest, TenancyRowsReachTheRightTenanciesInOrder) {
  struct Row {
    std::string frame;
    std::vector<std::string> actions;
    // Only the start of the expected line, since some lines go on with the policy's contents or
    // the key.
    std::string log;
  };
  // User "u1" has two tenancies, so a posture policy change gives four actions: each tenancy gets
  // the policy and then reports its posture before the next one's turn. The last row names an
  // unknown user, for whom nothing is sent though the line is still logged.
  const std::vector<Row> rows{
      {R"({"payload_id":"a","type":"send.posture.data","data":null})", {"alice: posture"},
       " INFO manager::adapters::websocket: Server requsted posture data..."},
      {R"({"payload_id":"a","type":"posture.policy.changed","data":{"policy":null,"user_id":"u1"}})",
       {"alice: DevicePosturePolicy(none)", "alice: posture", "bob: DevicePosturePolicy(none)", "bob: posture"},
       " INFO manager::adapters::websocket: Server published posture policy change None user_id=u1"},
      {R"({"payload_id":"a","type":"control.policy.changed","data":{"policy":{"wifi_protection":"enforce_true","launch_on_login":"default_true","disconnect_on_quit":"default_false","allow_logout":true,"allow_disconnect":"Never","device_exemptions":[]},"user_id":"u1"}})",
       {"alice: AgentControlPolicy(policy)", "bob: AgentControlPolicy(policy)"},
       " INFO manager::adapters::websocket: Server published control policy: Some("},
      {R"({"payload_id":"a","type":"user","data":{"id":"u2","email":"carol@example.com","mfa_mode":null,"can_use_agent":true,"can_teleport":false}})",
       {"carol: MgUser(carol@example.com)"}, " INFO manager::adapters::websocket: Server sent info for carol@example.com"},
      {R"({"payload_id":"a","type":"peer.config.removed","data":{"public_key":")" + std::string(kKey) +
           R"(","ip_address":"10.8.0.5"}})",
       {"alice: ConfigRemoved(10.8.0.5)"}, " INFO manager::adapters::websocket: Server removed peer config public_key="},
      {R"({"payload_id":"a","type":"control.policy.changed","data":{"policy":null,"user_id":"nobody"}})", {},
       " INFO manager::adapters::websocket: Server published control policy: None user_id=nobody"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frame);
    // Both records start empty for each row, so an action or line from an earlier row cannot
    // satisfy this one.
    tenancies_->actions.clear();
    capture_.clear();
    dispatch(parse(row.frame));
    EXPECT_EQ(tenancies_->taken(), row.actions);
    EXPECT_THAT(lines(), Contains(StartsWith(row.log)));
  }
}

TEST_F(DispatchTest, PeerConfigChangedNamesTheTenancyByItsKey) {
  data_model::ConfigResponse config;
  config.interface.public_key = std::string(kKey);
  dispatch(p::PeerConfigChanged{config});
  EXPECT_THAT(tenancies_->taken(), ElementsAre("alice: ConfigChanged"));
  EXPECT_THAT(lines(), Contains(" INFO manager::adapters::websocket: Server changed peer config public_key=" +
                                std::string(kKey)));

  // Missing, not Base64, or not 32 bytes: nothing at all.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("not base64!"),
                                         std::optional<std::string>("AAAA")}) {
    tenancies_->actions.clear();
    capture_.clear();
    // "AAAA" is valid Base64 but decodes to 3 bytes, so it passes the decoding and fails on the
    // length.
    config.interface.public_key = key;
    dispatch(p::PeerConfigChanged{config});
    EXPECT_THAT(tenancies_->taken(), IsEmpty());
    EXPECT_THAT(lines(), IsEmpty());
  }
}

TEST_F(DispatchTest, BadPeerConfigRemovedShowsBothParseResults) {
  // The key parses and the address does not, because 300 is above the 255 an IPv4 octet can hold.
  // The line shows Ok for the one and Err for the other, and nothing is removed.
  dispatch(p::PeerConfigRemoved{.public_key = std::string(kKey), .ip_address = "10.8.0.300"});
  EXPECT_THAT(tenancies_->taken(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(StartsWith(" WARN manager::adapters::websocket: Error parsing config removed (Ok(")));
  EXPECT_THAT(lines()[0], HasSubstr("Err(invalid IP address syntax)"));
}

TEST_F(DispatchTest, FailedPostureReportIsLoggedAndTheNextTenancyStillReports) {
  tenancies_->posture_error = "Unauthorized";
  dispatch(parse(R"({"payload_id":"a","type":"posture.policy.changed","data":{"policy":null,"user_id":"u1"}})"));
  // Two tenancies with a policy and a posture attempt each make four actions. If alice's failure
  // ended the loop there would be only two.
  EXPECT_EQ(tenancies_->taken().size(), 4u);
  std::size_t warnings = 0;
  // The comparison is made first and its true or false is added as 1 or 0, so this counts exact
  // matches.
  for (const auto& line : lines()) warnings += line == " WARN manager::adapters::websocket: Error sending posture data: Unauthorized";
  EXPECT_EQ(warnings, 2u);

  tenancies_->actions.clear();
  // With nobody logged in first_logged_in gives nothing, so the request leaves its own line and no
  // warning.
  tenancies_->logged_in = false;
  capture_.clear();
  dispatch(p::SendPostureData{});
  EXPECT_THAT(tenancies_->taken(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(" INFO manager::adapters::websocket: Server requsted posture data..."));
}

TEST_F(DispatchTest, ProbesReportToTelemetryAndFlush) {
  dispatch(parse(R"({"payload_id":"a","type":"telemetry.probe.icmp","data":{"target":"127.0.0.1"}})"));
  wait_for_probes();
  // The message names only the target, so the 10 in the record is the dispatch's own sample count.
  // Reading pings_ without the lock works here because no probe is left running.
  EXPECT_THAT(pings_, ElementsAre("127.0.0.1 x10"));
  auto sent = telemetry();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr("PingResult"));
  EXPECT_THAT(sent[0], HasSubstr("peer: Some(42)"));
  EXPECT_THAT(sent[0], HasSubstr("target_type: Custom"));
  EXPECT_THAT(sent[0], HasSubstr("samples: 10"));
  EXPECT_EQ(sent[1], "Flush");
  EXPECT_THAT(lines(), Contains(" INFO manager::adapters::websocket: Server requested icmp probe to 127.0.0.1"));

  // This target parses as a URI, so the probe starts and its failure goes to telemetry with a
  // flush like any result. The target with a space further down does not parse, so no probe starts
  // and neither a result nor a flush is queued.
  dispatch(p::HttpProbeRequest{.target = "ftp://files.example/x"});
  wait_for_probes();
  sent = telemetry();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr("HttpFailure"));
  EXPECT_THAT(sent[0], HasSubstr("Scheme 'ftp' unsupported"));
  EXPECT_EQ(sent[1], "Flush");

  dispatch(p::HttpProbeRequest{.target = "https://probe.example/health"});
  wait_for_probes();
  sent = telemetry();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr("HttpSuccess"));

  capture_.clear();
  dispatch(p::HttpProbeRequest{.target = "http://bad host/"});
  wait_for_probes();
  EXPECT_THAT(telemetry(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(StartsWith(
                           " WARN manager::adapters::websocket: Invalid http probe request unable to parse 'http://bad host/': ")));
}

TEST_F(DispatchTest, LongProbeDoesNotHoldTheDispatch) {
  // The ping waits on this channel, so if the dispatch waited for its probe the first dispatch
  // call below would not return.
  auto [release, held] = base::async::oneshot::channel<bool>();
  hold_ping_.emplace(std::move(held));
  dispatch(p::IcmpProbeRequest{.target = boost::asio::ip::make_address_v4("192.0.2.1")});
  // The probe still waits; the next message is handled meanwhile.
  dispatch(parse(R"({"payload_id":"a","type":"control.policy.changed","data":{"policy":null,"user_id":"u2"}})"));
  EXPECT_THAT(tenancies_->taken(), ElementsAre("carol: AgentControlPolicy(none)"));
  EXPECT_EQ(tasks_->running_probes(), 1u);
  // Neither the result nor the flush is queued while the ping waits, and both are there once it
  // has ended.
  EXPECT_THAT(telemetry(), IsEmpty());
  (void)std::move(release).send(true);
  wait_for_probes();
  EXPECT_EQ(telemetry().size(), 2u);
}

TEST_F(DispatchTest, OnlyAFewServerProbesRunAtOnceTheRestAreRefused) {
  // The test holds the gate itself, so each ping that starts stays running and the count cannot
  // fall during the loop.
  auto gate = runtime_.block_on(ping_gate_.lock());
  // Six pings and one HTTP probe make seven requests against a limit of 4. Four pings run, and two
  // pings and the HTTP probe are refused, which also shows that both kinds share one limit.
  for (int i = 0; i < 6; ++i) dispatch(p::IcmpProbeRequest{.target = boost::asio::ip::make_address_v4("192.0.2.1")});
  dispatch(p::HttpProbeRequest{.target = "https://198.51.100.7/"});
  EXPECT_EQ(tasks_->running_probes(), kMaxServerProbes);
  std::size_t refused = 0;
  for (const auto& line : lines()) refused += line.find(" WARN manager::adapters::websocket: Refused ") == 0 ? 1 : 0;
  EXPECT_EQ(refused, 3u);
  EXPECT_THAT(lines(), Contains(" WARN manager::adapters::websocket: Refused http probe to https://198.51.100.7/: 4 "
                                "probes already running"));

  // Once they end, probes run again.
  { auto released = std::move(gate); }
  wait_for_probes();
  // Two commands for each probe that ran, a result and a flush, so 8 here. The refused ones added
  // nothing.
  EXPECT_EQ(telemetry().size(), 2 * kMaxServerProbes);
  dispatch(p::IcmpProbeRequest{.target = boost::asio::ip::make_address_v4("192.0.2.1")});
  wait_for_probes();
  EXPECT_EQ(telemetry().size(), 2u);
}

TEST_F(DispatchTest, AgentConfigurationsNeverHoldTheDispatchAndEveryDropIsLogged) {
  auto [release, held] = base::async::oneshot::channel<bool>();
  // The hook owns its state through shared pointers because a failed ASSERT leaves the test early,
  // and the worker may then still run the hook until the fixture's destructor stops it.
  auto hold = std::make_shared<std::optional<base::async::oneshot::Receiver<bool>>>(std::move(held));
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  deps_->on_agent_configuration = [hold, seen, seen_mutex](p::AgentConfig config, MgSend) -> Awaitable<void> {
    {
      std::lock_guard lock(*seen_mutex);
      seen->push_back(config.config.requested_version);
    }
    // The first is a long upgrade.
    if (config.config.requested_version == "1") (void)co_await (*hold)->recv();
  };
  auto applied = [&] {
    std::lock_guard lock(*seen_mutex);
    return *seen;
  };
  base::async::SystemClock real;
  // Bounded by real time, so a dispatch that waited for the running configuration fails the test
  // after 10 s and does not hang it. The clock_ member would never reach the limit.
  const auto dispatch_within = [&](std::string version) {
    p::AgentConfig config;
    config.config.requested_version = std::move(version);
    data_model::MgPayload payload = std::move(config);
    return runtime_.block_on(base::async::timeout(real, 10s, dispatch_payload(send_, *deps_, *tasks_, payload)))
        .has_value();
  };
  ASSERT_TRUE(dispatch_within("1"));
  // The worker must have taken the first configuration before more are sent. Otherwise it would
  // still fill a place in the queue and an earlier version would be dropped.
  ASSERT_TRUE(base::async::testing::eventually([&] { return applied().size() == 1; }));
  // Sends versions 2 to 18. The first 16 of them, 2 to 17, fill the queue behind the one being
  // applied, so 18 is the one the warning names.
  for (std::size_t i = 2; i <= kQueuedConfigurations + 2; ++i) ASSERT_TRUE(dispatch_within(std::to_string(i)));
  EXPECT_THAT(lines(), Contains(" WARN manager::adapters::websocket: Agent config dropped, too many wait behind the "
                                "one being applied: AgentConfig { dirty: false, requested_version: \"18\", "
                                "pending_diagnostics: false, log_level: Any, pending_pbr_update: false }"));

  (void)std::move(release).send(true);
  // The held one and the 16 queued make 17 applied, and the last is "17": the newest is dropped
  // when the queue is full, and those already waiting keep their place.
  ASSERT_TRUE(base::async::testing::eventually([&] { return applied().size() == kQueuedConfigurations + 1; }));
  EXPECT_EQ(applied().back(), std::to_string(kQueuedConfigurations + 1));

  // A worker that has ended drops every later one, each with its line.
  runtime_.block_on(tasks_->stop());
  capture_.clear();
  for (const char* late : {"late", "later"}) ASSERT_TRUE(dispatch_within(late));
  EXPECT_THAT(lines(), ElementsAre(StartsWith(" WARN manager::adapters::websocket: Agent config dropped, the "
                                              "configuration worker has ended: "),
                                   StartsWith(" WARN manager::adapters::websocket: Agent config dropped, the "
                                              "configuration worker has ended: ")));
}

TEST_F(DispatchTest, ConnectPromotesWithEveryTokenAndStatusIsLogged) {
  dispatch(p::MetaConnect{});
  EXPECT_THAT(sent(), ElementsAre(R"({"payload_id":"Abc1234","type":"promote","data":{"tokens":["tok-a","tok-b"]}})"));
  EXPECT_THAT(lines(), ElementsAre("DEBUG manager::adapters::websocket: Websocket has connected ✅",
                                   "DEBUG manager::adapters::websocket: Requested promotion for 2 users"));

  capture_.clear();
  // An empty token list still sends a promote frame, with "tokens":[]. The frame is recorded
  // although the send fails, so both the frame and the warning can be checked.
  tenancies_->tokens.clear();
  connected_ = false;
  dispatch(p::MetaConnect{});
  EXPECT_EQ(sent().back(), R"({"payload_id":"Abc1234","type":"promote","data":{"tokens":[]}})");
  EXPECT_THAT(lines(), Contains(" WARN manager::adapters::websocket: Error promoting Not connected!"));

  capture_.clear();
  dispatch(p::PromotionStatus{.user_ids = {"u1"}});
  EXPECT_THAT(lines(), ElementsAre(" INFO manager::adapters::websocket: Server confirmed promotion for 1 users"));
}

// The lines a server or a sign-in loop can repeat at will are held to a few a
// minute of the agent's clock: held back within it, told again once it has
// moved on.
TEST_F(DispatchTest, RepeatedPromotionLinesFollowTheAgentsClock) {
  const std::string confirmed = " INFO manager::adapters::websocket: Server confirmed promotion for 1 users";
  // Runs one time more than the burst allows, so exactly one line is held back.
  for (std::size_t i = 0; i <= base::log::kRepeatBurst; ++i) dispatch(p::PromotionStatus{.user_ids = {"u1"}});
  // Compares whole lines, so a line that carries the "left out" suffix is not counted.
  EXPECT_EQ(std::ranges::count(lines(), confirmed), static_cast<std::ptrdiff_t>(base::log::kRepeatBurst));
  clock_.advance(base::log::kRepeatWindow);
  capture_.clear();
  dispatch(p::PromotionStatus{.user_ids = {"u1"}});
  // The first line in the new window carries the number held back in the old one.
  EXPECT_THAT(lines(), ElementsAre(confirmed + " (1 more like it left out)"));

  capture_.clear();
  auto task = base::async::spawn(runtime_.executor(), "promote", promote_on_login(send_, tenancies_, clock_));
  // An event sent before the task has subscribed would not reach it, so the logins wait for the
  // receiver.
  ASSERT_TRUE(base::async::testing::eventually([&] { return tenancies_->events.receiver_count() != 0; }));
  // Waits for each promotion before the next login, so events do not pile up in a channel with
  // room for 4. The total passed in includes the frames already in sent().
  const auto log_in = [&](std::size_t promotions) {
    (void)tenancies_->events.send(tenancies::event::LoggedIn{});
    ASSERT_TRUE(base::async::testing::eventually([&] { return sent().size() == promotions; }));
  };
  const std::size_t before = sent().size();
  for (std::size_t i = 1; i <= base::log::kRepeatBurst + 1; ++i) log_in(before + i);
  clock_.advance(base::log::kRepeatWindow);
  // The loop made burst + 1 promotions and this is one more, hence burst + 2. Only the log line is
  // limited, and the promote frame goes out each time.
  log_in(before + base::log::kRepeatBurst + 2);
  task.abort();
  const std::string promoting = " INFO manager::adapters::websocket: Logged in, promoting with 2 tokens";
  EXPECT_EQ(std::ranges::count(lines(), promoting), static_cast<std::ptrdiff_t>(base::log::kRepeatBurst));
  EXPECT_THAT(lines(), Contains(promoting + " (1 more like it left out)"));
}

TEST_F(DispatchTest, OtherKindsAreDroppedWithOrWithoutALine) {
  dispatch(p::BlastTelemetry{});
  dispatch(p::BlastTelemetry{});
  EXPECT_THAT(telemetry(), ElementsAre("SetBlast(true)", "SetBlast(true)"));
  capture_.clear();
  // These kinds are dropped without a line. The next group is dropped as well, but each leaves one
  // line that names the payload.
  for (data_model::MgPayload quiet : {data_model::MgPayload(p::Hello{}), data_model::MgPayload(p::SendDebugPackage{}),
                                      data_model::MgPayload(p::UpgradeRequest{})}) {
    dispatch(quiet);
  }
  EXPECT_THAT(lines(), IsEmpty());
  for (data_model::MgPayload noted : {data_model::MgPayload(p::ThreatCount{}), data_model::MgPayload(p::AgentConfigAck{}),
                                      data_model::MgPayload(p::Promote{}), data_model::MgPayload(p::Demote{.user_id = "u"}),
                                      data_model::MgPayload(p::Metadata{})}) {
    dispatch(noted);
  }
  const auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& line : all) EXPECT_THAT(line, StartsWith(" INFO manager::adapters::websocket: Unhandled websocket message "));
  // Demote is the fourth in the list above, so its line stands at index 3.
  EXPECT_EQ(all[3], " INFO manager::adapters::websocket: Unhandled websocket message Demote { user_id: \"u\" }");
  EXPECT_THAT(tenancies_->taken(), IsEmpty());
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(DispatchTest, AgentConfigurationGoesToTheHookWhichAcksThroughTheChannel) {
  // Without a hook: logged as not handled.
  dispatch(p::AgentConfig{});
  EXPECT_THAT(lines(), Contains(StartsWith(" WARN manager::adapters::websocket: Agent config not handled")));

  std::vector<std::string> seen;
  std::mutex seen_mutex;
  // The hook is set on deps_ after the first dispatch. Each dispatch is given *deps_ anew, so the
  // next message finds it.
  deps_->on_agent_configuration = [&](p::AgentConfig config, MgSend send) -> Awaitable<void> {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(config.config.requested_version);
    }
    // The acknowledgement goes through the MgSend handed to the hook, so it ends up in sent() like
    // the dispatch's own frames.
    data_model::MgPayload ack = p::AgentConfigAck{.message = "done", .success = true};
    (void)co_await send(std::move(ack));
  };
  for (const char* version : {"2.7.0", "2.8.0"}) {
    p::AgentConfig config;
    config.config.requested_version = version;
    dispatch(config);
  }
  (void)base::async::testing::eventually([&] { return sent().size() >= 2; });
  EXPECT_THAT(seen, ElementsAre("2.7.0", "2.8.0"));
  EXPECT_THAT(sent(), ElementsAre(R"({"payload_id":"Abc1234","type":"agent.config.ack","data":{"message":"done","success":true}})",
                                  R"({"payload_id":"Abc1234","type":"agent.config.ack","data":{"message":"done","success":true}})"));
}

TEST_F(DispatchTest, LoginPromotesWithEveryToken) {
  auto task = base::async::spawn(runtime_.executor(), "promote", promote_on_login(send_, tenancies_, clock_));
  ASSERT_TRUE(base::async::testing::eventually([&] { return tenancies_->events.receiver_count() != 0; }));
  (void)tenancies_->events.send(tenancies::event::StateUpdate{});
  (void)tenancies_->events.send(tenancies::event::LoggedIn{});
  (void)base::async::testing::eventually([&] { return !sent().empty(); });
  task.abort();
  // Exactly one frame: the StateUpdate sent before the login caused no promotion.
  EXPECT_THAT(sent(), ElementsAre(R"({"payload_id":"Abc1234","type":"promote","data":{"tokens":["tok-a","tok-b"]}})"));
  EXPECT_THAT(lines(), Contains(" INFO manager::adapters::websocket: Logged in, promoting with 2 tokens"));
}

TEST_F(DispatchTest, MessagesLostWhileTheDispatchIsBusyAreCountedInAWarning) {
  auto server = std::make_shared<clients::websocket::testing::FakeServer>();
  auto url = clients::websocket::parse_server_url("wss://api.example/ws/agents/");
  ASSERT_TRUE(url);
  // The promotion on connect waits for a slow token refresh.
  auto [release, held] = base::async::oneshot::channel<bool>();
  // The dispatch handles the connect announcement by asking for tokens and stays there until
  // released, while the client goes on reading and publishing frames.
  tenancies_->hold_tokens.emplace(std::move(held));
  server->refuse = true;  // until the dispatch listens for the announcement
  auto client = clients::websocket::websocket_client_new(
      runtime_.executor(), *url, "uuid",
      {.clock = clock_,
       .connect = clients::websocket::testing::fake_connector(server, clock_),
       .random = base::codec::system_random()});
  std::vector<std::string> fatal;
  // These tasks are separate from tasks_, so the fixture's destructor does not stop them and the
  // test does so at its end.
  auto background = std::make_shared<DispatchTasks>(runtime_.executor(), clock_);
  auto run = base::async::spawn(
      runtime_.executor(), "dispatch",
      websocket_adapter_run(client.handle(), *deps_, [&](std::string_view m) { fatal.emplace_back(m); }, background));
  // Counts lines that contain the text anywhere, whichever module logged them.
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  using base::async::testing::eventually;
  // Both must hold before the server accepts: the dispatch is subscribed, so it will hear the
  // connect announcement, and the first refused attempt has begun its back-off.
  ASSERT_TRUE(eventually([&] { return client.handle().subscriber_count() == 1 && count("beginning backoff for") == 1; }));
  {
    std::lock_guard lock(server->mutex);
    server->refuse = false;
  }
  // If the clock moved before the back-off slept, the sleep would be counted from the later time
  // and nothing would move the clock again to end it.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the back-off and the keepalive
  clock_.advance(1s);                        // past the first back-off (below 1 s)
  // The dispatch logs this line, so it has already taken the announcement out of the channel. The
  // 20 frames that follow are then the only messages waiting.
  ASSERT_TRUE(eventually([&] { return count("Websocket has connected") == 1; }));
  for (int i = 0; i < 20; ++i) {
    server->push_text(R"({"payload_id":"x","type":"user","data":{"id":"u2","email":"m)" + std::to_string(i) +
                      R"(@example.com","mfa_mode":null,"can_use_agent":true,"can_teleport":false}})");
  }
  // The client logs a frame before it publishes it; a frame that does not
  // parse, read after the 20th, is logged only once the 20th is published.
  server->push_text("not a message");
  ASSERT_TRUE(eventually([&] { return count("Error deseralizing from server") == 1; }));
  (void)std::move(release).send(true);
  // The channel keeps 16 of the 20 messages, so the oldest four, m0 to m3, are lost. One warning
  // gives the count 4, and the first user handled is m4.
  ASSERT_TRUE(base::async::testing::eventually([&] { return tenancies_->taken().size() == 16; }));
  EXPECT_EQ(count(" WARN manager::adapters::websocket: Dispatch fell behind, 4 server messages lost"), 1u);
  // The newest 16, in order.
  EXPECT_EQ(tenancies_->taken().front(), "carol: MgUser(m4@example.com)");
  EXPECT_EQ(tenancies_->taken().back(), "carol: MgUser(m19@example.com)");
  // The dispatch refers to deps_ and to the local fatal, so it is aborted and joined before the
  // test ends. Its background tasks stop next, and the client they send through last.
  run.abort();
  (void)runtime_.block_on(run.join());
  runtime_.block_on(background->stop());
  runtime_.block_on(client.stop(clock_.now()));
  EXPECT_THAT(fatal, IsEmpty());
}

// The channel's stop ends the promotion and the dispatch, then what stands
// behind the agent configuration hook, then the client: once it has
// returned none of its tasks runs and no copy of the client's handle can
// send.
TEST_F(DispatchTest, TheAdaptersStopEndsItsTasksThenTheHooksOwnerThenTheClient) {
  auto server = std::make_shared<clients::websocket::testing::FakeServer>();
  struct Seen {
    std::size_t running = 0;
    std::size_t calls = 0;
  };
  auto seen = std::make_shared<Seen>();
  // The hook has to read the adapter, which does not exist until start_adapter returns. It
  // captures this slot, which is filled in once the adapter is there and before it is stopped.
  std::unique_ptr<WebSocketAdapter>* adapter_slot = nullptr;
  std::unique_ptr<WebSocketAdapter> adapter =
      start_adapter(server, {.stop_agent_configuration = [seen, &adapter_slot](base::async::Deadline) -> Awaitable<void> {
                               ++seen->calls;
                               // Records how many of the adapter's tasks run at the moment its
                               // hook's owner is asked to stop. The expected 0 proves the order.
                               seen->running = (*adapter_slot)->running();
                               co_return;
                             }});
  ASSERT_TRUE(adapter);
  adapter_slot = &adapter;
  // A copy taken before the stop shows that a handle held elsewhere stops working too.
  const clients::websocket::WebSocketHandle copy = adapter->client();
  ASSERT_TRUE(base::async::testing::eventually([&] {
    std::lock_guard lock(server->mutex);
    return server->connection == 1;
  }));
  // The two are the promotion and the dispatch.
  ASSERT_EQ(adapter->running(), 2u);

  runtime_.block_on(adapter->stop(clock_.now() + 10s));
  EXPECT_EQ(seen->calls, 1u);
  EXPECT_EQ(seen->running, 0u) << "the dispatch had ended before the hook's owner stopped";
  EXPECT_EQ(adapter->running(), 0u);
  EXPECT_EQ(runtime_.block_on(clients::websocket::websocket_send(copy, data_model::mg_payload::Hello{})).error().message(),
            "Not connected!");
  runtime_.block_on(adapter->stop(clock_.now()));
  EXPECT_EQ(seen->calls, 1u) << "a second stop does nothing";
}

// Probes and agent configurations whose every step blocks until the test
// releases them (or 10 s have passed).
struct BlockingWork {
  std::atomic<int> live{0};
  // Counts the blocking steps that have begun and never goes down, so a value of 2 shows that both
  // the probe and the configuration got inside theirs.
  std::atomic<int> blocked{0};
  std::promise<void> release;
  // A shared future, because several blocked steps wait for the one release.
  std::shared_future<void> released = release.get_future().share();

  // Held for the whole of one probe or configuration.
  class Live {
   public:
    explicit Live(std::shared_ptr<BlockingWork> work) : work_(std::move(work)) { ++work_->live; }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live() { --work_->live; }

   private:
    std::shared_ptr<BlockingWork> work_;
  };

  // Takes the pointer by value so that the coroutine's frame holds it, however soon the hook that
  // made the call returns. The local Live lasts across the co_await, so live stays above 0 until
  // the blocking part has ended and the coroutine finishes.
  static Awaitable<void> step(std::shared_ptr<BlockingWork> work) {
    const Live live(work);
    co_await base::async::spawn_blocking([work] {
      ++work->blocked;
      (void)work->released.wait_for(10s);
    });
  }
  static Awaitable<base::Result<pinginator::PingResult, pinginator::PingError>> ping(
      std::shared_ptr<BlockingWork> work, boost::asio::ip::address target, std::uint16_t count) {
    co_await step(std::move(work));
    co_return pinginator::PingResult{.target = target, .samples = count, .successful = count};
  }
};

// What the dispatch started ends with the channel, even work inside a
// blocking step (a probe's socket, an upgrade's installer) when the stop
// comes: the hook's owner is stopped only once none of it runs, and none
// of it outlives the stop.
TEST_F(DispatchTest, TheAdaptersStopWaitsForTheProbesAndConfigurationsTheDispatchStarted) {
  auto work = std::make_shared<BlockingWork>();
  // Starts at -1, so a hook that was never called cannot pass for one that saw 0 live steps.
  auto live_at_hook = std::make_shared<std::atomic<int>>(-1);
  auto server = std::make_shared<clients::websocket::testing::FakeServer>();
  std::unique_ptr<WebSocketAdapter> adapter = start_adapter(
      server, {.on_agent_configuration = [work](p::AgentConfig, MgSend) { return BlockingWork::step(work); },
               .stop_agent_configuration = [work, live_at_hook](base::async::Deadline) -> Awaitable<void> {
                 live_at_hook->store(work->live);
                 co_return;
               },
               .ping_series = [work](boost::asio::ip::address target, std::uint16_t count) {
                 return BlockingWork::ping(work, target, count);
               }});
  ASSERT_TRUE(adapter);
  using base::async::testing::eventually;
  // A connection alone is not enough: frames pushed before the dispatch subscribes would have
  // nobody to receive them.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(server->mutex);
    return server->connection == 1 && adapter->client().subscriber_count() == 1;
  }));
  server->push_text(R"({"payload_id":"a","type":"telemetry.probe.icmp","data":{"target":"192.0.2.1"}})");
  server->push_text(R"({"payload_id":"b","type":"agent.config","data":{"config":{}}})");
  // One probe and one configuration. The stop must not begin until both are inside a blocking
  // step, or it could end them before they got there.
  ASSERT_TRUE(eventually([&] { return work->blocked == 2; }));

  // The stop runs on its own thread because it waits for the blocked steps, and this thread has to
  // release them.
  std::thread stopping([&] { runtime_.block_on(adapter->stop(clock_.now() + 10s)); });
  // The blocking steps end once the dispatch has: whatever waited for them
  // has waited by then.
  const bool dispatch_ended = eventually([&] { return adapter->client().subscriber_count() == 0; });
  work->release.set_value();
  stopping.join();
  // Checked only after the release and the join. An ASSERT that left the test earlier would
  // destroy a thread that can still be joined, which ends the whole process.
  ASSERT_TRUE(dispatch_ended);
  EXPECT_EQ(live_at_hook->load(), 0) << "the hook's owner was stopped while the dispatch's work still ran";
  EXPECT_EQ(work->live, 0) << "the dispatch's work outlived the stop";
}

}  // namespace
}  // namespace manager::adapters::websocket
