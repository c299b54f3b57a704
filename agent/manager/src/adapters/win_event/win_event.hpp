#pragma once
// The session-events adapter, first of the manager's adapters. Building it
// starts the logon and logoff loop: every interactive logon of a real
// account (4624) creates or finds the user's tenancy, syncs it, connects it
// and starts the user's tray when the user's settings ask for it, records the
// user as the last active one, and republishes the active users, which
// decides whether connections are enabled; every logoff (4647) republishes
// the remaining users. Its `init` runs the start-up pass, which treats the
// users signed in at start as if they had just logged on, or, when nobody
// is, restores the user who was active last.
//
// The tray launch waits 5 s, then tries up to 3 times, 5 s apart, and stops
// at once when the agent lacks the privilege; one launch at a time: a newer
// one aborts the older (the slot is shared by the loop and the pass).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/error/required.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/adapters/win_event/session_tenancies.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/platform/os_error.hpp"
#include "manager/src/platform/platform_error.hpp"
#include "manager/src/platform/sessions.hpp"
#include "manager/src/platform/win_event_subscription.hpp"

namespace manager::adapters::win_event {

inline constexpr std::uint32_t kLogonEventId = 4624;
inline constexpr std::uint32_t kLogoffEventId = 4647;
inline constexpr std::chrono::seconds kTrayLaunchDelay{5};
inline constexpr int kTrayLaunchAttempts = 3;

// Local and domain accounts, and directory accounts; well-known accounts
// (the system, services) are neither.
bool is_account_sid(std::string_view sid);
// Interactive (2), unlock (7) and remote interactive (10).
bool is_interactive_logon(std::uint32_t logon_type);

// What the adapter works with. Every function may block: the adapter runs
// them on the blocking pool.
struct SessionDeps {
  base::Required<std::shared_ptr<SessionTenancies>> tenancies;
  // None: the session events are not reported.
  std::optional<clients::telemetry::TelemetryHandle> telemetry = {};
  base::Required<std::shared_ptr<platform::WinEventLog>> event_log;
  base::Required<std::function<base::Result<platform::ActiveUserMap, platform::PlatformError>()>> query_active_users;
  base::Required<std::function<base::Result<platform::OsUser, platform::OsError>(std::string)>> sid_to_account;
  base::Required<std::function<base::Result<void, platform::PlatformError>(std::optional<std::string>)>> launch_tray;
  base::Required<std::function<void(std::optional<std::string>)>> store_last_active_user_id;
  base::Required<std::function<std::optional<std::string>()>> read_last_active_user_id;
  // Run by the adapter's stop: ends the stand-ins it was given (the event
  // feed); empty: nothing to end.
  std::function<void()> on_stop = {};
  base::async::ClockRef clock;
  base::Required<base::async::Executor> executor;
};

// The state the loop and the start-up pass share.
struct SessionShared {
  SessionDeps deps;
  // The running tray launch, if any.
  base::async::Mutex<base::async::Task<void>> tray_slot;

  explicit SessionShared(SessionDeps d) : deps(std::move(d)) {}
};

// The owner of the loop (component shape, base/async/component.hpp); the
// loop and the start-up pass share the tray launch's slot. Destroying it
// aborts the loop.
class WinEventAdapter final : public Adapter {
 public:
  explicit WinEventAdapter(std::shared_ptr<SessionShared> shared);

  base::async::Awaitable<base::Result<void>> init() override;
  // Completes at once; the loop and a waiting launch go on.
  base::async::Awaitable<base::Result<void>> shutdown() override;
  // Neither the loop nor a launch takes a command: aborts both at their
  // current wait and waits until they have unwound, then ends the event
  // feed (`on_stop`, on the blocking pool, not past `deadline`). A second
  // call returns at once.
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

 private:
  std::shared_ptr<SessionShared> shared_;
  base::async::ComponentTasks tasks_;
  bool stopped_ = false;
};

// Builds the adapter and starts its loop.
std::unique_ptr<WinEventAdapter> spawn_session_event_task(SessionDeps deps);

// The parts, for tests.
base::async::Awaitable<void> win_event_loop(std::shared_ptr<SessionShared> shared);
base::async::Awaitable<base::Result<void>> session_startup_pass(std::shared_ptr<SessionShared> shared);
base::async::Awaitable<void> launch_tray_task(std::shared_ptr<SessionShared> shared, std::string name,
                                              std::string sid);

}  // namespace manager::adapters::win_event
