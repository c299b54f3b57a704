/*
 * Follows users signing in and out and keeps tenancies, the tray launch and the stored last user
 * in step. The constructor spawns a loop that handles logon and logoff records one at a time,
 * while init runs a separate pass over the users already signed in. Both work on one
 * SessionShared, which holds the injected functions and the slot for the current tray launch; the
 * system queries among those functions run as blocking work off the coroutine. stop must end the
 * loop before it empties the slot, or the loop could start another launch.
 */
#include "manager/src/adapters/win_event/win_event.hpp"

#include <algorithm>

#include "base/async/blocking_for.hpp"
#include "base/async/component.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/win_event_record.hpp"

namespace manager::adapters::win_event {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::win_event";

using base::async::Awaitable;
using base::log::field;
using clients::telemetry::WinEvent;
using platform::ActiveUserMap;
using platform::OsUser;

std::string user_form(const OsUser& user) { return base::codec::diagnostic(user); }

// Telemetry is optional; without it the event is dropped.
void report(const SessionShared& shared, WinEvent event) {
  if (shared.deps.telemetry) clients::telemetry::telemetry_win_event(*shared.deps.telemetry, std::move(event));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by holders of the shared state
Awaitable<base::Result<ActiveUserMap, platform::PlatformError>> active_users(const SessionShared& shared) {
  // The function is copied into the closure, so the blocking work does not touch the shared state.
  auto query = shared.deps.query_active_users;
  co_return co_await base::async::spawn_blocking([query] { return query(); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by holders of the shared state
Awaitable<base::Result<OsUser, platform::OsError>> account_of(const SessionShared& shared, std::string sid) {
  auto lookup = shared.deps.sid_to_account;
  co_return co_await base::async::spawn_blocking([lookup, sid = std::move(sid)] { return lookup(sid); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by holders of the shared state
Awaitable<void> store_last_active(const SessionShared& shared, std::optional<std::string> id) {
  auto store = shared.deps.store_last_active_user_id;
  co_await base::async::spawn_blocking([store, id = std::move(id)] { store(id); });
}

// Replaces the running launch (aborted wherever it waits) with a new one.
Awaitable<void> start_tray_launch(std::shared_ptr<SessionShared> shared, OsUser user) {
  // The lock is held until the new task is stored, so stop or a second launch never sees the slot
  // between the abort and the replacement.
  auto slot = co_await shared->tray_slot.lock();
  slot->abort();
  *slot = base::async::spawn(shared->deps.executor, "launch_tray_task", launch_tray_task(shared, user.name, user.sid));
}

// Handles one sign-in. Telemetry is reported only at the end, so a record that is filtered out or
// fails at a checked step leaves no event.
Awaitable<void> handle_logon(std::shared_ptr<SessionShared> shared, platform::WinEventRecord record) {
  MG_DEBUG("LOGON event: {}", platform::fmt_win_event_record(record));
  const auto* sid = platform::find_target_user_sid(record);
  if (sid == nullptr) co_return;
  const auto logon_type = platform::parse_logon_type(record);
  // Filtered before the account lookup, which is blocking work. A logon type that cannot be parsed
  // is treated like an unwanted one.
  if (!logon_type || !is_account_sid(sid->value) || !is_interactive_logon(*logon_type)) co_return;
  const std::string target_sid = sid->value;

  auto user = co_await account_of(*shared, target_sid);
  if (!user) {
    MG_WARN("Unable to look up logged on user {}: {}", target_sid, user.error().message());
    co_return;
  }
  MG_INFO("Logged on", field("user", user_form(*user)));
  auto tenancy = co_await shared->deps.tenancies->add_user(*user);
  if (!tenancy) co_return;
  co_await tenancy->sync_user_data();
  auto settings = co_await tenancy->fetch_settings();
  if (!settings) {
    // The tenancy has ended (the agent is stopping): nothing to do for it.
    MG_DEBUG("No settings for logged on user", field("user", user_form(*user)));
    co_return;
  }
  // Both choices come from a single reading of the settings, so the telemetry below matches what
  // was acted on.
  const bool wants_connect = !settings->disconnect_on_quit;
  const bool wants_tray = settings->launch_on_login;
  // Stored before the active user query, so a failure of that query does not lose the record of
  // who signed in last.
  co_await store_last_active(*shared, user->sid);

  auto users = co_await active_users(*shared);
  if (!users) {
    MG_ERROR("Unable to query active users: {}", users.error().debug());
    co_return;
  }
  const std::size_t total = users->size();
  // Comes after add_user and before connect, so the push covers the new tenancy before it is asked
  // to connect. The map is copied because it is read again below.
  co_await shared->deps.tenancies->push_active_users(*users);
  if (users->size() == 1) {
    const OsUser only = users->begin()->second;
    MG_DEBUG("Only active user", field("user", user_form(only)));
    co_await shared->deps.tenancies->disconnect_others(only);
  }
  if (wants_connect) {
    MG_DEBUG("Attempting to connect", field("user", user_form(*user)));
    co_await tenancy->connect();
  }
  if (wants_tray) {
    MG_DEBUG("Launching tray", field("user", user_form(*user)));
    co_await start_tray_launch(shared, *user);
  }
  report(*shared, WinEvent{.event_id = kLogonEventId,
                           .logon_type = *logon_type,
                           .target_user = target_sid,
                           .total_active = total,
                           .wants_connect = wants_connect,
                           .wants_tray = wants_tray});
}

// Works from who is still signed in, not from who left: the user built from the record serves only
// the log and telemetry, so no account lookup is needed.
Awaitable<void> handle_logoff(std::shared_ptr<SessionShared> shared, platform::WinEventRecord record) {
  MG_DEBUG("LOGOFF event: {}", platform::fmt_win_event_record(record));
  const auto* sid = platform::find_target_user_sid(record);
  const auto* name = platform::find_target_user_name(record);
  const auto* domain = platform::find_target_domain_name(record);
  if (sid == nullptr || name == nullptr || domain == nullptr || !is_account_sid(sid->value)) co_return;
  const OsUser user{.name = name->value, .domain = domain->value, .sid = sid->value};
  MG_INFO("Logged off", field("user", user_form(user)));

  auto users = co_await active_users(*shared);
  if (!users) {
    MG_ERROR("Unable to query active users: {}", users.error().debug());
    co_return;
  }
  const std::size_t total = users->size();
  // True for 0 or 1 remaining users, false from 2 on. It feeds only the log lines;
  // push_active_users gets the map and not this flag.
  const bool enabled = total < 2;
  if (total == 1) {
    const OsUser last = users->begin()->second;
    MG_DEBUG("Last logged in user", field("user", user_form(last)));
    co_await shared->deps.tenancies->disconnect_others(last);
    MG_DEBUG("Connections enabled: {}", enabled, field("user", user_form(last)));
  } else {
    MG_DEBUG("Connections enabled: {}", enabled);
  }
  // The map is moved away here, which is why total was taken earlier for the report.
  co_await shared->deps.tenancies->push_active_users(std::move(*users));
  report(*shared, WinEvent{.event_id = kLogoffEventId, .target_user = user.sid, .total_active = total});
}

// The users signed in at start, one after another, each as if just logged on.
Awaitable<void> start_up_user(std::shared_ptr<SessionShared> shared, OsUser user, std::size_t total) {
  auto tenancy = co_await shared->deps.tenancies->add_user(user);
  if (!tenancy) co_return;
  auto settings = co_await tenancy->fetch_settings();
  if (!settings) co_return;  // the tenancy has ended
  // This only spawns the launch, whose delay runs in its own task, so the connect below does not
  // wait for it.
  if (settings->launch_on_login) co_await start_tray_launch(shared, user);
  if (!settings->disconnect_on_quit) co_await tenancy->connect();
  // Asks again instead of reusing the settings read before the connect. A tenancy that has ended
  // meanwhile gives none, and the step is skipped.
  if (auto again = co_await tenancy->fetch_settings()) co_await tenancy->apply_settings(std::move(*again));
  report(*shared, WinEvent{.target_user = user.sid,
                           .total_active = total,
                           .wants_connect = !settings->disconnect_on_quit,
                           .wants_tray = settings->launch_on_login});
}

// Used when nobody is signed in at start, so that the last user's tenancy can connect without a
// sign-in. Having no stored id counts as success, but an id whose account cannot be looked up is
// an error that reaches init's caller.
Awaitable<base::Result<void>> restore_last_active_user(std::shared_ptr<SessionShared> shared) {
  auto read = shared->deps.read_last_active_user_id;
  auto id = co_await base::async::spawn_blocking([read] { return read(); });
  if (!id) co_return base::Result<void>{};
  auto user = co_await account_of(*shared, *id);
  if (!user) co_return base::fail("getting user from id", base::Error(user.error().message()));
  MG_INFO("Restoring last active user", field("user", user_form(*user)));
  auto tenancy = co_await shared->deps.tenancies->add_user(*user);
  // Nobody has a session here, so the map gets a single entry under key 0 and the restored user
  // counts as one active user. It is pushed even if the tenancy could not be made, as that is
  // tested afterwards.
  ActiveUserMap only{{0, *user}};
  co_await shared->deps.tenancies->push_active_users(std::move(only));
  if (!tenancy) co_return base::Result<void>{};
  auto settings = co_await tenancy->fetch_settings();
  if (!settings) co_return base::Result<void>{};
  if (!settings->disconnect_on_quit) co_await tenancy->connect();
  report(*shared, WinEvent{.target_user = user->sid, .wants_connect = !settings->disconnect_on_quit});
  co_return base::Result<void>{};
}

}  // namespace

// A prefix test only: S-1-5-21-1-2-3-1001 passes, while S-1-5-18 matches neither prefix and its
// logon or logoff record is ignored.
bool is_account_sid(std::string_view sid) { return sid.starts_with("S-1-5-21-") || sid.starts_with("S-1-12-"); }

// Types 2, 7 and 10 pass; another value, such as 3, makes handle_logon return before it looks up
// the account.
bool is_interactive_logon(std::uint32_t logon_type) { return logon_type == 2 || logon_type == 7 || logon_type == 10; }

// Waits once before the first try and again after each failed one, so with 3 attempts that all
// fail there would be 3 launches and 4 waits. The arguments are taken by value because the task
// outlives the call that spawned it.
Awaitable<void> launch_tray_task(std::shared_ptr<SessionShared> shared, std::string name, std::string sid) {
  co_await base::async::sleep(*shared->deps.clock, kTrayLaunchDelay);
  MG_INFO("attempting launch as {}", name);
  for (int attempt = 0; attempt < kTrayLaunchAttempts; ++attempt) {
    auto launch = shared->deps.launch_tray;
    auto launched = co_await base::async::spawn_blocking([launch, sid] { return launch(sid); });
    if (launched) co_return;
    // A missing privilege ends the task at once; other errors use up an attempt and are tried
    // again.
    if (launched.error().is_hresult(platform::kPrivilegeNotHeldHresult)) {
      MG_WARN("Lacking permission to launch tray app as {}", name);
      co_return;
    }
    MG_WARN("Error launching tray as {}: {}", name, launched.error().debug());
    co_await base::async::sleep(*shared->deps.clock, kTrayLaunchDelay);
  }
}

// The next record is read only after the current one has been handled completely, so a logoff
// cannot overtake the logon before it. A failed subscription ends the loop for good, with only the
// log entry to show it.
Awaitable<void> win_event_loop(std::shared_ptr<SessionShared> shared) {
  auto subscription = platform::subscribe_logon_events(*shared->deps.event_log);
  if (!subscription) {
    MG_ERROR("Unable to subscribe to winevent! {}", subscription.error().message());
    co_return;
  }
  while (true) {
    auto record = co_await subscription->next();
    // No record means the subscription has ended, and the loop ends with it.
    if (!record) co_return;
    if (record->system.event_id == kLogonEventId) {
      co_await handle_logon(shared, std::move(*record));
    } else if (record->system.event_id == kLogoffEventId) {
      co_await handle_logoff(shared, std::move(*record));
    }
  }
}

// Run by init. Only a failed user query or a failed restore makes it fail; a user whose tenancy
// cannot be made is skipped and the others still get their turn.
Awaitable<base::Result<void>> session_startup_pass(std::shared_ptr<SessionShared> shared) {
  auto users = co_await active_users(*shared);
  if (!users) co_return base::fail("querying active users", base::Error::from(users.error()));
  MG_DEBUG("Active users: {}", base::codec::diagnostic(*users));
  co_await shared->deps.tenancies->push_active_users(*users);
  if (users->empty()) co_return co_await restore_last_active_user(shared);
  for (const auto& [session, user] : *users) co_await start_up_user(shared, user, users->size());
  // The tenancies made above did not exist at the first push and were never
  // told whether their tunnels are enabled: with two users signed in, both
  // could bring a tunnel up.
  co_await shared->deps.tenancies->push_active_users(*users);
  co_return base::Result<void>{};
}

// tasks_ is built from shared_, so shared_ has to be declared before it in the class. The loop is
// spawned here and does not wait for init.
WinEventAdapter::WinEventAdapter(std::shared_ptr<SessionShared> shared)
    : shared_(std::move(shared)), tasks_(shared_->deps.executor, *shared_->deps.clock, "session events") {
  tasks_.spawn("win_event_loop", win_event_loop(shared_));
}

Awaitable<base::Result<void>> WinEventAdapter::init() { return session_startup_pass(shared_); }

// Nothing to do: the loop and the tray launch are ended by stop.
Awaitable<base::Result<void>> WinEventAdapter::shutdown() { co_return base::Result<void>{}; }

Awaitable<void> WinEventAdapter::stop(base::async::Deadline deadline) {
  if (stopped_) co_return;
  // Set before the first wait, so a second call returns at once even if the first is still under
  // way.
  stopped_ = true;
  base::async::Clock& clock = *shared_->deps.clock;
  // Aborted, the loop unwinds at its next wait; inside blocking work it ends
  // only when that work does, and is left to it. Ended, it starts no launch.
  co_await tasks_.abort();
  // Moved out under the lock but aborted and joined after its release, so the slot is not locked
  // during the wait. A slot without a task leaves this invalid, and the wait is skipped.
  base::async::Task<void> launch;
  {
    auto slot = co_await shared_->tray_slot.lock();
    launch = std::move(*slot);
  }
  if (launch.valid()) {
    launch.abort();
    if (!co_await base::async::timeout(clock, base::async::ComponentTasks::kAbortGrace, launch.join())) {
      MG_WARN("The tray launch did not end after the abort; left behind");
    }
  }
  if (shared_->deps.on_stop) {
    auto on_stop = shared_->deps.on_stop;
    // Clamped because the steps above may have used up the time: 2 seconds past the deadline gives
    // 0, not a negative duration.
    const auto left = std::max(deadline - clock.now(), base::async::Clock::Duration::zero());
    auto stopped =
        co_await base::async::spawn_blocking_for(clock, left, "session_platform_stop", [on_stop] { on_stop(); });
    if (!stopped) MG_WARN("The session stand-ins did not stop by the deadline; left behind");
  }
}

// The shared state is co-owned by the adapter, its loop and a running tray launch, so a task left
// behind still has valid dependencies.
std::unique_ptr<WinEventAdapter> spawn_session_event_task(SessionDeps deps) {
  return std::make_unique<WinEventAdapter>(std::make_shared<SessionShared>(std::move(deps)));
}

}  // namespace manager::adapters::win_event
