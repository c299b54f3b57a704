#include "manager/src/adapters/win_event/win_event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/log/capture.hpp"
#include "manager/src/adapters/telemetry/testing/fake_telemetry.hpp"
#include "manager/src/platform/fake/fake_win_event_log.hpp"

namespace manager::adapters::win_event {
namespace {

using namespace std::chrono_literals;
using base::async::Awaitable;
using clients::telemetry::WinEvent;
using platform::ActiveUserMap;
using platform::OsUser;
using platform::PlatformError;

// Alice and Bob carry the `S-1-5-21-` form and Carol the `S-1-12-` form, so both account prefixes
// that the adapter accepts are covered.
const OsUser kAlice{.name = "alice", .domain = "HOST", .sid = "S-1-5-21-1-2-3-1000"};
const OsUser kBob{.name = "bob", .domain = "HOST", .sid = "S-1-5-21-1-2-3-1001"};
const OsUser kCarol{.name = "carol", .domain = "AzureAD", .sid = "S-1-12-1-7-8-9"};

// The values go into the XML unescaped, so callers must pass text without `<` or `&`. Leaving a
// pair out of `data` yields an event that lacks that field, which the tests for dropped events
// rely on.
std::string event_xml(std::uint32_t id, const std::vector<std::pair<std::string, std::string>>& data) {
  std::string xml = R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)"
                    R"(<Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>)" +
                    std::to_string(id) + R"(</EventID><TimeCreated SystemTime="2026-12-14T13:00:00.0000000Z"/>)"
                    R"(</System><EventData>)";
  for (const auto& [name, value] : data) xml += "<Data Name=\"" + name + "\">" + value + "</Data>";
  return xml + "</EventData></Event>";
}

// The type is text so that malformed values such as "x" or "" can be sent. The name "x" matches no
// account: the user must come from looking up the SID.
std::string logon_xml(const std::string& sid, const std::string& logon_type) {
  return event_xml(4624, {{"TargetUserSid", sid}, {"TargetUserName", "x"}, {"LogonType", logon_type}});
}

// Carries SID, name and domain, since a logoff that lacks the domain is dropped.
std::string logoff_xml(const OsUser& user) {
  return event_xml(4647, {{"TargetUserSid", user.sid}, {"TargetUserName", user.name}, {"TargetDomainName", user.domain}});
}

// The tenancies as the session handling sees them, recording every call.
struct FakeTenancies final : SessionTenancies {
  // One `State` serves the fake and the tenancies it hands out, so `calls` keeps the order across
  // users as well as within one.
  struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, ipc::Settings> settings;  // by name; default: all off
    std::set<std::string> ended;                    // tenancies that give no answer
  };
  // Shared ownership: a `User` still held by the adapter keeps the record alive.
  std::shared_ptr<State> state = std::make_shared<State>();

  void record(std::string call) const {
    std::lock_guard lock(state->mutex);
    state->calls.push_back(std::move(call));
  }

  struct User final : UserTenancy {
    std::string name;
    std::shared_ptr<State> state;
    void record(std::string call) const {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(std::move(call));
    }
    Awaitable<void> sync_user_data() override {
      record("sync " + name);
      co_return;
    }
    Awaitable<void> connect() override {
      record("connect " + name);
      co_return;
    }
    Awaitable<std::optional<ipc::Settings>> fetch_settings() override {
      record("settings " + name);
      // Taken only after `record` has released the same mutex, which is not recursive; locking
      // before that call would deadlock. Nothing is awaited while it is held.
      std::lock_guard lock(state->mutex);
      if (state->ended.contains(name)) co_return std::nullopt;
      // `operator[]` inserts default settings for a name that no test has configured.
      co_return state->settings[name];
    }
    Awaitable<void> apply_settings(ipc::Settings) override {
      record("apply " + name);
      co_return;
    }
  };

  // Makes a new `User` on every call, even for a name added before; what ties them together is the
  // shared `State`.
  Awaitable<std::shared_ptr<UserTenancy>> add_user(OsUser user) override {
    record("add " + user.name);
    auto tenancy = std::make_shared<User>();
    tenancy->name = user.name;
    tenancy->state = state;
    co_return tenancy;
  }
  // Names are joined in the map's order, so sessions 1 (alice) and 3 (carol) are recorded as "push
  // [alice,carol]" and an empty map as "push []".
  Awaitable<void> push_active_users(ActiveUserMap users) override {
    std::string names;
    for (const auto& [id, user] : users) names += (names.empty() ? "" : ",") + user.name;
    record("push [" + names + "]");
    co_return;
  }
  Awaitable<void> disconnect_others(OsUser user) override {
    record("disconnect_others " + user.name);
    co_return;
  }
};

class WinEventTest : public ::testing::Test {
 protected:
  // What the functions in `deps` read and write. They run on the blocking pool while the test
  // thread changes the same fields, so access goes through `mutex`.
  struct Platform {
    std::mutex mutex;
    std::optional<ActiveUserMap> users = ActiveUserMap{};  // none: the query fails
    std::map<std::string, OsUser> accounts;
    std::vector<std::string> launches;
    // Used up from the front, one per launch; once the queue is empty, launches succeed.
    std::deque<base::Result<void, PlatformError>> launch_results;
    // Keeps the stored ids in order, so a test sees how often the adapter stored as well as what.
    std::vector<std::optional<std::string>> stored;
    std::optional<std::string> last_active;
  };

  WinEventTest() {
    platform_->accounts = {{kAlice.sid, kAlice}, {kBob.sid, kBob}, {kCarol.sid, kCarol}};
  }

  // The functions capture a copy of the `platform_` pointer rather than the fixture, so one still
  // running on the pool keeps its data alive.
  SessionDeps deps() {
    auto p = platform_;
    return SessionDeps{
        .tenancies = tenancies_,
        .telemetry = telemetry_.handle(),
        .event_log = log_,
        .query_active_users = [p]() -> base::Result<ActiveUserMap, PlatformError> {
          std::lock_guard lock(p->mutex);
          // Windows error 5 (access denied), which the log shows in its HRESULT form, 0x80070005.
          if (!p->users) return std::unexpected(PlatformError::from_os(platform::OsError::of(5)));
          return *p->users;
        },
        .sid_to_account = [p](std::string sid) -> base::Result<OsUser, platform::OsError> {
          std::lock_guard lock(p->mutex);
          if (auto it = p->accounts.find(sid); it != p->accounts.end()) return it->second;
          return std::unexpected(platform::OsError::of(platform::OsError::kNoneMapped));
        },
        .launch_tray = [p](std::optional<std::string> sid) -> base::Result<void, PlatformError> {
          std::lock_guard lock(p->mutex);
          // Recorded before the outcome is chosen, so failed attempts count as launches too.
          // "none" marks a call without a SID.
          p->launches.push_back(sid.value_or("none"));
          if (p->launch_results.empty()) return {};
          auto result = p->launch_results.front();
          p->launch_results.pop_front();
          return result;
        },
        .store_last_active_user_id =
            [p](std::optional<std::string> id) {
              std::lock_guard lock(p->mutex);
              p->stored.push_back(id);
            },
        .read_last_active_user_id =
            [p] {
              std::lock_guard lock(p->mutex);
              return p->last_active;
            },
        .clock = clock_,
        .executor = runtime_.executor()};
  }

  // Returns once the loop's subscription is open, so that later deliveries have a receiver. A
  // failed assertion leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void start() {
    adapter_ = spawn_session_event_task(deps());
    ASSERT_TRUE(wait_for([&] { return log_->open_count() == 1; }));
  }

  // Passing no map makes the next query fail; an empty map means that nobody is signed in.
  void set_users(std::optional<ActiveUserMap> users) {
    std::lock_guard lock(platform_->mutex);
    platform_->users = std::move(users);
  }
  // `disconnect_on_quit` works in reverse: off makes a logon connect the user, on keeps it from
  // connecting. `launch_on_login` asks for the tray.
  void set_settings(const std::string& name, bool disconnect_on_quit, bool launch_on_login) {
    std::lock_guard lock(tenancies_->state->mutex);
    ipc::Settings settings;
    settings.disconnect_on_quit = disconnect_on_quit;
    settings.launch_on_login = launch_on_login;
    tenancies_->state->settings[name] = settings;
  }
  // Returns a copy made under the lock, because the loop may append while the test compares.
  std::vector<std::string> calls() {
    std::lock_guard lock(tenancies_->state->mutex);
    return tenancies_->state->calls;
  }
  void clear_calls() {
    std::lock_guard lock(tenancies_->state->mutex);
    tenancies_->state->calls.clear();
  }
  std::vector<std::string> launches() {
    std::lock_guard lock(platform_->mutex);
    return platform_->launches;
  }
  std::vector<WinEvent> win_events() {
    std::vector<WinEvent> out;
    for (const auto& event : telemetry_.events()) {
      if (const auto* e = event.get_if<WinEvent>()) out.push_back(*e);
    }
    return out;
  }

  // The loop runs on the runtime and the blocking pool; its progress shows in
  // what the fakes record.
  static bool wait_for(const std::function<bool()>& done) {
    return base::async::testing::eventually(done);
  }

  // Handles `xml`, then a logoff whose telemetry shows that everything
  // before it has been handled.
  void handle(const std::string& xml) {
    // Counted before delivery, since the loop may report the event before the next line runs.
    const auto before = win_events().size();
    ASSERT_TRUE(log_->deliver_xml(xml));
    ASSERT_TRUE(log_->deliver_xml(logoff_xml(kBob)));
    ASSERT_TRUE(wait_for([&] {
      auto events = win_events();
      // Both conditions are needed: the count rules out an older logoff, and the id rules out
      // stopping at the logon's own event. The marker logoff also leaves its own tenancy calls in
      // the record, which callers must allow for.
      return events.size() > before && events.back().event_id == 4647;
    }));
  }

  void TearDown() override {
    // Stops the adapter while the runtime, the clock and the fakes still exist. A test that has
    // stopped it already loses nothing, as a second stop returns at once.
    if (adapter_) runtime_.block_on(adapter_->stop(clock_.now()));
  }

  base::log::LogCapture capture_;
  // Declaration order matters from here on: `telemetry_` is built from the runtime's executor and
  // the clock, so both must come before it, and `adapter_` stands last so that it is destroyed
  // first.
  base::async::ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  telemetry::testing::FakeTelemetry telemetry_{runtime_.executor(), clock_};
  std::shared_ptr<platform::testing::FakeWinEventLog> log_ = std::make_shared<platform::testing::FakeWinEventLog>();
  std::shared_ptr<FakeTenancies> tenancies_ = std::make_shared<FakeTenancies>();
  std::shared_ptr<Platform> platform_ = std::make_shared<Platform>();
  std::unique_ptr<WinEventAdapter> adapter_;
};

TEST(SessionRules, AccountSidsAndInteractiveLogonTypes) {
  struct Case {
    std::string_view sid;
    bool handled;
  };
  // The prefixes count with their closing dash: "S-1-12-" passes with nothing after it, "S-1-12"
  // does not, and "S-1-5-2" is no start of "S-1-5-21-". Case matters as well.
  for (const auto& c : std::vector<Case>{{"S-1-5-21-1-2-3-1000", true},
                                         {"S-1-12-1-7", true},
                                         {"S-1-12-", true},
                                         {"S-1-12", false},
                                         {"S-1-5-18", false},
                                         {"S-1-5-19", false},
                                         {"s-1-5-21-1-2-3-1000", false},
                                         {"S-1-5-2", false},
                                         {"", false}}) {
    EXPECT_EQ(is_account_sid(c.sid), c.handled) << c.sid;
  }
  for (std::uint32_t type = 0; type < 13; ++type) {
    EXPECT_EQ(is_interactive_logon(type), type == 2 || type == 7 || type == 10) << type;
  }
}

TEST_F(WinEventTest, SubscribesToTheLiveLogonQueryAndReportsAFailure) {
  // Makes the loop's first subscription fail with code 5, which must turn up at the end of the log
  // line.
  log_->fail_next_subscribe(5);
  adapter_ = spawn_session_event_task(deps());
  ASSERT_TRUE(wait_for([&] { return capture_.contains("Unable to subscribe"); }));
  EXPECT_TRUE(capture_.contains("ERROR manager::adapters::win_event: Unable to subscribe to winevent! err subscribing 5"));
  EXPECT_EQ(log_->open_count(), 0u);
}

// The stand-ins' teardown runs on the blocking pool, which cannot be
// interrupted: the stop waits for it only until its deadline.
TEST_F(WinEventTest, StopLeavesABlockedTeardownBehindAtItsDeadline) {
  std::promise<void> release;
  // A shared future can be copied, which `std::function` demands of the lambda stored in
  // `on_stop`.
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  SessionDeps d = deps();
  d.on_stop = [released, entered] {
    *entered = true;
    released.wait();
  };
  adapter_ = spawn_session_event_task(std::move(d));
  ASSERT_TRUE(wait_for([&] { return log_->open_count() == 1; }));
  // Taken before the stop begins, so that one more sleeper means the stop is waiting on its
  // deadline. Advancing earlier could move the time before that wait exists.
  const std::size_t sleepers = clock_.sleepers();
  auto stopping = base::async::spawn(runtime_.executor(), "stop", adapter_->stop(clock_.now() + 5s));
  ASSERT_TRUE(wait_for([&] { return entered->load(); }));
  ASSERT_TRUE(clock_.wait_for_sleepers(sleepers + 1));
  clock_.advance(5s);
  // The result is only kept here, and the teardown is released before it is checked, so the join
  // below can finish even if the stop did wait for the teardown.
  const bool stopped = wait_for([&] { return stopping.is_finished(); });
  release.set_value();
  EXPECT_TRUE(stopped);
  (void)runtime_.block_on(stopping.join());
  EXPECT_TRUE(capture_.contains(
      " WARN manager::adapters::win_event: The session stand-ins did not stop by the deadline; left behind"));
  // Leaves `TearDown` nothing to stop.
  adapter_.reset();
}

// A launch waits on the clock and the loop on the feed; the stop ends both
// before it returns, so that no tray comes after it.
TEST_F(WinEventTest, StopEndsTheLoopAndAWaitingTrayLaunch) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_settings("alice", false, true);
  set_users(ActiveUserMap{{1, kAlice}});
  ASSERT_NO_FATAL_FAILURE(handle(logon_xml(kAlice.sid, "2")));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the launch's first delay

  // The manual clock stands still during this call, so neither the launch's delay nor the deadline
  // can run out: the stop has to abort the waiting launch.
  runtime_.block_on(adapter_->stop(clock_.now() + 5s));
  EXPECT_EQ(clock_.sleepers(), 0u) << "the launch has unwound";
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(capture_.contains("left behind"));
  // A second stop has nothing left to do.
  runtime_.block_on(adapter_->stop(clock_.now()));
}

TEST_F(WinEventTest, LogonWithConnectAndTray) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(log_->subscriptions().at(0).query, platform::kLogonEventsQuery);
  EXPECT_FALSE(log_->subscriptions().at(0).start_at_oldest);
  set_settings("alice", false, true);
  set_users(ActiveUserMap{{1, kAlice}});
  ASSERT_NO_FATAL_FAILURE(handle(logon_xml(kAlice.sid, "2")));

  // The order is the point: the user is synced and the settings are read before the active users
  // are pushed, and the connection comes last, after the others are disconnected.
  const std::vector<std::string> expected{"add alice", "sync alice", "settings alice", "push [alice]",
                                          "disconnect_others alice", "connect alice"};
  auto got = calls();
  ASSERT_GE(got.size(), expected.size());
  // Only the front is compared, because the marker logoff in `handle` adds "disconnect_others
  // alice" and "push [alice]" behind it.
  EXPECT_EQ(std::vector(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_TRUE(capture_.contains("INFO manager::adapters::win_event: Logged on user=OsUser { name: \"alice\""));
  {
    std::lock_guard lock(platform_->mutex);
    EXPECT_EQ(platform_->stored, (std::vector<std::optional<std::string>>{kAlice.sid}));
  }
  const auto events = win_events();
  // The logon's event and that of the marker logoff.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (WinEvent{.event_id = 4624,
                                 .logon_type = 2,
                                 .target_user = kAlice.sid,
                                 .total_active = 1,
                                 .wants_connect = true,
                                 .wants_tray = true}));

  // The tray comes 5 s later, in the user's session.
  EXPECT_TRUE(launches().empty());
  // The launch must be waiting before time moves; otherwise its 5 s would start from the advanced
  // time and no tray would come.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kTrayLaunchDelay);
  ASSERT_TRUE(wait_for([&] { return launches().size() == 1; }));
  EXPECT_EQ(launches(), std::vector<std::string>{kAlice.sid});
  EXPECT_TRUE(capture_.contains("INFO manager::adapters::win_event: attempting launch as alice"));
}

TEST_F(WinEventTest, OnlyInteractiveLogonsOfAccountsAreHandled) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_users(ActiveUserMap{{1, kAlice}});
  struct Case {
    std::string sid;
    std::string logon_type;
    bool handled;
  };
  // The number is parsed, not compared as text, so "+10" counts as 10, while "x" and "" are
  // dropped. Carol shows that directory accounts are handled, and the last two that system
  // accounts are not, even with an interactive type.
  const std::vector<Case> cases{
      {kAlice.sid, "2", true},   {kAlice.sid, "7", true},    {kAlice.sid, "10", true},
      {kAlice.sid, "+10", true}, {kAlice.sid, "3", false},   {kAlice.sid, "4", false},
      {kAlice.sid, "5", false},  {kAlice.sid, "x", false},   {kAlice.sid, "", false},
      {kCarol.sid, "2", true},   {"S-1-5-18", "2", false},   {"S-1-5-19", "10", false},
  };
  for (const auto& c : cases) {
    clear_calls();
    ASSERT_NO_FATAL_FAILURE(handle(logon_xml(c.sid, c.logon_type)));
    const auto got = calls();
    // A handled logon records "add" first. After a dropped one the list starts with the marker
    // logoff's "disconnect_others alice".
    const bool added = !got.empty() && got.front().starts_with("add ");
    EXPECT_EQ(added, c.handled) << c.sid << " type " << c.logon_type << ": " << ::testing::PrintToString(got);
  }
  // A logon without a SID or without a logon type is dropped as well.
  clear_calls();
  ASSERT_NO_FATAL_FAILURE(handle(event_xml(4624, {{"LogonType", "2"}})));
  ASSERT_NO_FATAL_FAILURE(handle(event_xml(4624, {{"TargetUserSid", kAlice.sid}})));
  EXPECT_EQ(calls(), (std::vector<std::string>{"disconnect_others alice", "push [alice]", "disconnect_others alice",
                                                "push [alice]"}))
      << "only the logoffs that follow";
}

TEST_F(WinEventTest, UnlockLaunchesTheTrayAndASecondLogonAbortsTheFirstLaunch) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_settings("alice", true, true);
  set_settings("bob", true, true);
  set_users(ActiveUserMap{{1, kAlice}, {2, kBob}});
  // Delivered without the marker logoff: the test waits for Alice's launch to reach its delay, so
  // that Bob's logon finds one to abort.
  ASSERT_TRUE(log_->deliver_xml(logon_xml(kAlice.sid, "7")));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  ASSERT_NO_FATAL_FAILURE(handle(logon_xml(kBob.sid, "2")));
  // The first launch was aborted during its wait; only Bob's waits now.
  ASSERT_TRUE(wait_for([&] { return clock_.sleepers() == 1; }));
  clock_.advance(kTrayLaunchDelay);
  ASSERT_TRUE(wait_for([&] { return !launches().empty(); }));
  // Far beyond three attempts at 5 s each, so an aborted launch that lived on, or a needless retry
  // by Bob's, would show up in the list.
  clock_.advance(60s);
  runtime_.block_on(base::async::testing::settle());
  EXPECT_EQ(launches(), std::vector<std::string>{kBob.sid});
  const auto events = win_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].logon_type, 7u);
  EXPECT_EQ(events[0].total_active, 2u);
  EXPECT_FALSE(events[0].wants_connect);
  EXPECT_TRUE(events[0].wants_tray);
  // "disconnect_others" does not begin with "connect", so this matches connection calls alone.
  for (const auto& call : calls()) EXPECT_FALSE(call.starts_with("connect")) << "disconnect on quit is on";
}

TEST_F(WinEventTest, LogoffRepublishesTheRemainingUsers) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    ActiveUserMap remaining;
    std::vector<std::string> calls;
    std::string enabled_line;
  };
  // With nobody left, connections are enabled and there is no one to keep. With one user left, the
  // others are disconnected before the push. With two, connections are disabled and nobody is
  // singled out.
  const std::vector<Case> cases{
      {{}, {"push []"}, "DEBUG manager::adapters::win_event: Connections enabled: true"},
      {{{1, kAlice}},
       {"disconnect_others alice", "push [alice]"},
       "DEBUG manager::adapters::win_event: Connections enabled: true user=OsUser { name: \"alice\""},
      {{{1, kAlice}, {3, kCarol}}, {"push [alice,carol]"}, "DEBUG manager::adapters::win_event: Connections enabled: false"},
  };
  for (const auto& c : cases) {
    clear_calls();
    set_users(c.remaining);
    const auto before = win_events().size();
    ASSERT_TRUE(log_->deliver_xml(logoff_xml(kBob)));
    ASSERT_TRUE(wait_for([&] { return win_events().size() > before; }));
    EXPECT_EQ(calls(), c.calls);
    EXPECT_TRUE(capture_.contains(c.enabled_line)) << c.enabled_line;
    EXPECT_EQ(win_events().back(),
              (WinEvent{.event_id = 4647, .target_user = kBob.sid, .total_active = c.remaining.size()}));
  }
  EXPECT_TRUE(capture_.contains("INFO manager::adapters::win_event: Logged off user=OsUser { name: \"bob\""));

  // Without the domain the logoff is dropped.
  clear_calls();
  ASSERT_NO_FATAL_FAILURE(handle(event_xml(4647, {{"TargetUserSid", kAlice.sid}, {"TargetUserName", "alice"}})));
  // Alice and Carol are still the remaining users, so Bob's marker logoff makes a single push. A
  // second call would come from the incomplete logoff.
  EXPECT_EQ(calls().size(), 1u) << ::testing::PrintToString(calls());
}

TEST_F(WinEventTest, FailedQueryAfterTheStoreChangesNothingElse) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_settings("alice", false, true);
  set_users(std::nullopt);
  // `handle` would not do here, because its marker logoff would run into the same failing query.
  ASSERT_TRUE(log_->deliver_xml(logon_xml(kAlice.sid, "2")));
  ASSERT_TRUE(wait_for([&] { return capture_.contains("Unable to query active users: "); }));
  EXPECT_TRUE(capture_.contains(
      "ERROR manager::adapters::win_event: Unable to query active users: OsError(Error { code: HRESULT(0x80070005)"));
  // With the query working again, the logoff's telemetry proves that the loop went on after the
  // failed logon.
  set_users(ActiveUserMap{});
  ASSERT_TRUE(log_->deliver_xml(logoff_xml(kBob)));
  ASSERT_TRUE(wait_for([&] { return !win_events().empty(); }));
  // The first three calls precede the failed query. The push belongs to the logoff, so the logon
  // itself published nothing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"add alice", "sync alice", "settings alice", "push []"}));
  {
    std::lock_guard lock(platform_->mutex);
    EXPECT_EQ(platform_->stored, (std::vector<std::optional<std::string>>{kAlice.sid}));
  }
  for (const auto& event : win_events()) EXPECT_NE(event.event_id, 4624u);
  EXPECT_EQ(clock_.sleepers(), 0u) << "no tray launch";
}

TEST_F(WinEventTest, EndedTenancyOrUnknownAccountDoesNotEndTheLoop) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    std::lock_guard lock(tenancies_->state->mutex);
    // `fetch_settings` then returns nothing for Alice.
    tenancies_->state->ended.insert("alice");
  }
  set_users(ActiveUserMap{{1, kAlice}});
  ASSERT_NO_FATAL_FAILURE(handle(logon_xml(kAlice.sid, "2")));
  // The SID has the form of an account but is absent from `accounts`, so it passes the filter and
  // fails at the lookup.
  ASSERT_NO_FATAL_FAILURE(handle(logon_xml("S-1-5-21-1-2-3-4242", "2")));
  EXPECT_TRUE(capture_.contains("Unable to look up logged on user S-1-5-21-1-2-3-4242"));
  // The loop still serves logons.
  clear_calls();
  ASSERT_NO_FATAL_FAILURE(handle(logon_xml(kBob.sid, "2")));
  EXPECT_EQ(calls().front(), "add bob");
}

TEST_F(WinEventTest, TrayLaunchRetriesAndStopsOnTheMissingPrivilege) {
  // No adapter is started: the task runs directly on its own shared state, so nothing else sleeps
  // on the clock.
  auto shared = std::make_shared<SessionShared>(deps());
  auto other = PlatformError::other("Provided SID does not have an active session");
  auto privilege = PlatformError::from_os(platform::OsError::of(platform::OsError::kPrivilegeNotHeld));
  // 0x80070522 is the HRESULT form of Windows error 1314 (0x522).
  EXPECT_EQ(privilege.os.code, 0x80070522u);
  {
    std::lock_guard lock(platform_->mutex);
    // The first task uses up the three ordinary failures; the fourth result is left for the second
    // task.
    platform_->launch_results = {std::unexpected(other), std::unexpected(other), std::unexpected(other),
                                 std::unexpected(privilege)};
  }
  auto task = base::async::spawn(runtime_.executor(), "t", launch_tray_task(shared, "alice", kAlice.sid));
  // Each attempt follows a 5 s wait, so the launches fall at 5, 10 and 15 s. One more wait follows
  // the last failure, and the task ends at 20 s.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(kTrayLaunchDelay);
    ASSERT_TRUE(wait_for([&] { return launches().size() == static_cast<std::size_t>(attempt); }));
  }
  // After the third failure and its wait the task ends.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kTrayLaunchDelay);
  ASSERT_TRUE(runtime_.block_on(task.join()));
  EXPECT_EQ(launches().size(), 3u);
  EXPECT_TRUE(capture_.contains(
      "WARN manager::adapters::win_event: Error launching tray as alice: Other(Provided SID does not have an active session)"));

  // The missing privilege ends the task at the first attempt.
  auto second = base::async::spawn(runtime_.executor(), "t", launch_tray_task(shared, "alice", kAlice.sid));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kTrayLaunchDelay);
  // The clock is not advanced again, so the join would hang if the task waited once more after the
  // privilege error.
  ASSERT_TRUE(runtime_.block_on(second.join()));
  EXPECT_EQ(launches().size(), 4u);
  EXPECT_TRUE(capture_.contains("WARN manager::adapters::win_event: Lacking permission to launch tray app as alice"));
}

TEST_F(WinEventTest, StartUpPassWithTwoUsersPushesAgainOnceTheirTenanciesExist) {
  set_settings("alice", false, true);
  set_settings("bob", false, true);
  set_users(ActiveUserMap{{1, kAlice}, {2, kBob}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runtime_.block_on(adapter_->init()));
  // The first push comes before any tenancy exists, hence the second at the end. In between, the
  // users are handled one after the other; unlike a logon, the pass makes no "sync" call and ends
  // with "apply".
  EXPECT_EQ(calls(), (std::vector<std::string>{"push [alice,bob]", "add alice", "settings alice", "connect alice",
                                                "settings alice", "apply alice", "add bob", "settings bob",
                                                "connect bob", "settings bob", "apply bob", "push [alice,bob]"}));
  ASSERT_TRUE(wait_for([&] { return win_events().size() == 2; }));
  const auto events = win_events();
  ASSERT_EQ(events.size(), 2u);
  // No Windows event lies behind the pass, so the id and the logon type are 0.
  EXPECT_EQ(events[1], (WinEvent{.event_id = 0,
                                 .logon_type = 0,
                                 .target_user = kBob.sid,
                                 .total_active = 2,
                                 .wants_connect = true,
                                 .wants_tray = true}));
  // Bob's launch replaced Alice's; the shutdown does not wait for it.
  ASSERT_TRUE(wait_for([&] { return clock_.sleepers() == 1; }));
  EXPECT_TRUE(runtime_.block_on(adapter_->shutdown()));
  clock_.advance(kTrayLaunchDelay);
  ASSERT_TRUE(wait_for([&] { return !launches().empty(); }));
  EXPECT_EQ(launches(), std::vector<std::string>{kBob.sid});
}

TEST_F(WinEventTest, StartUpPassWithNobodySignedIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  // No stored id: only the empty set is pushed.
  ASSERT_TRUE(runtime_.block_on(adapter_->init()));
  EXPECT_EQ(calls(), std::vector<std::string>{"push []"});

  // A stored id that resolves: that user becomes the only active one.
  clear_calls();
  {
    std::lock_guard lock(platform_->mutex);
    platform_->last_active = kAlice.sid;
  }
  ASSERT_TRUE(runtime_.block_on(adapter_->init()));
  // The empty set is pushed first. Once the tenancy exists, Alice is pushed as the active user,
  // and her settings then decide about connecting.
  EXPECT_EQ(calls(), (std::vector<std::string>{"push []", "add alice", "push [alice]", "settings alice",
                                                "connect alice"}));
  EXPECT_TRUE(capture_.contains("INFO manager::adapters::win_event: Restoring last active user"));
  ASSERT_TRUE(wait_for([&] { return !win_events().empty(); }));
  EXPECT_EQ(win_events().back(), (WinEvent{.target_user = kAlice.sid, .wants_connect = true}));

  // One that no longer does fails the start.
  clear_calls();
  {
    std::lock_guard lock(platform_->mutex);
    platform_->last_active = "S-1-5-21-1-2-3-4242";
  }
  auto failed = runtime_.block_on(adapter_->init());
  ASSERT_FALSE(failed);
  // The failed lookup (Windows error 1332) becomes the cause beneath the adapter's own message.
  EXPECT_EQ(failed.error().diagnostic(),
            "getting user from id\n\nCaused by:\n    No mapping between account names and security IDs was done. "
            "(os error 1332)");
  // The empty set was pushed before the lookup, so that call remains although `init` fails.
  EXPECT_EQ(calls(), std::vector<std::string>{"push []"});
}

TEST_F(WinEventTest, StartUpPassWithAFailedSessionListingChangesNothing) {
  {
    std::lock_guard lock(platform_->mutex);
    // Set so that a failed query mistaken for "nobody is signed in" would show up as a restore of
    // Alice.
    platform_->last_active = kAlice.sid;
  }
  set_users(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start());
  auto failed = runtime_.block_on(adapter_->init());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "querying active users");
  EXPECT_TRUE(calls().empty()) << "neither enabled connections nor restored the last user";
}

}  // namespace
}  // namespace manager::adapters::win_event
