#pragma once
// The one shape of the agent's long-lived components: telemetry, the
// tenancies, each tenancy's tunnel (with its route monitor) and posture
// check, the pipe server, the WebSocket client, the updater, the probe and
// traffic tasks, and the adapters that own them (the session events, the
// tray interface, the server channel): a task with a queue, events and a
// stop.
//
// A component is two classes:
//
//  * the OWNER, move-only, kept by whoever started the component. It holds
//    the component's tasks in a `ComponentTasks` and a copy of the handle.
//    Its `stop(deadline)`
//      1. asks the component to shut down (a `Shutdown` command, a closed
//         queue),
//      2. waits for the component's tasks, not past `deadline`,
//      3. aborts what is still running then (`ComponentTasks::finish` does
//         2 and 3), and
//      4. undoes what the component changed in the system, explicitly: the
//         tunnel its adapter with the adapter's routes, host route and DNS
//         entries (and so its wireguard-go process), the pipe server its
//         socket file. The agent ends with `_Exit`, which runs no
//         destructor: `stop` is the only teardown there is. (Wi-Fi
//         protection is a setting of the machine, not of a component: it
//         stays as last decided.)
//    Tasks that take no command to end them (a loop waiting on a read, a
//    timer, a feed) are aborted at their current wait instead of steps 1
//    to 3 (`ComponentTasks::abort`), and the stop waits until they have
//    unwound.
//    A second `stop` returns at once. `stop` is a member coroutine: await it
//    where it is called, never spawn it. Destroying an owner aborts its
//    tasks but undoes nothing; `stop` it. The manager stops the owners it
//    holds, and through `Adapter::stop` the adapters' owners, under one
//    deadline before the process exits (manager/src/lib.hpp).
//
//  * the HANDLE, copyable, given to everybody else: the command sender
//    (`Commands<C>`), an event subscription (a `broadcast::Sender<E>` to
//    subscribe to), and the request-with-reply helpers
//    (`Commands::request`). Every copy is equal; none owns or stops a task.
//    A component whose tasks take no commands and publish nothing (the
//    posture check, the updater, the adapters) has no handle.
//
// Rules every component keeps:
//  * It runs on the runtime's plain executor (`plain_executor`), never on a
//    caller's strand: `ComponentTasks` takes care of that.
//  * A spawned coroutine takes what it needs by value (the state it owns,
//    handles, senders). It never gets a reference to the owner, the handle
//    or a caller's locals: any of them may be moved or gone before it runs.
//    The one exception is the clock, which outlives the runtime: it comes
//    as a `ClockRef`, taken by value like the rest.
//  * Its tasks log in the log context that was current where it was started
//    (or one it is given): `ComponentTasks` carries it.
//  * A task that spawns helpers of its own (a delayed flush, a fetch, a
//    tenancy's pause timer or service-side logout, a tray connection's
//    workers) keeps them in a `Task` or `TaskSet` it owns, so that they end
//    with it. Such helpers are no components and need no owner of their
//    own: their owner ends them (aborted at its stop, or when it ends) and
//    waits for them where it can. Nothing long-lived is spawned bare.
//
// The example to copy is telemetry (agent/manager/src/clients/telemetry/):
//
//   class Telemetry {                         // the owner
//    public:
//     const TelemetryHandle& handle() const;
//     Awaitable<void> stop(Deadline deadline) {
//       co_await tasks_.ask(handle_.commands().send(Shutdown{}), deadline);
//       co_await tasks_.finish(deadline);     // nothing in the system to undo
//     }
//    private:
//     ComponentTasks tasks_;
//     TelemetryHandle handle_;
//   };
//
//   Telemetry spawn_telemetry(const Executor& executor, ..., Clock& clock) {
//     auto [sender, receiver] = mpsc::channel<TelemetryCommand>(32);
//     ComponentTasks tasks(executor, clock, "telemetry");
//     tasks.spawn("telemetry_loop", TelemetryLoop::run(std::make_unique<TelemetryLoop>(std::move(receiver), ...)));
//     return Telemetry(std::move(tasks), TelemetryHandle(Commands(std::move(sender)), clock));
//   }

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/error/error.hpp"
#include "base/log/context.hpp"

namespace base::async {

// A point on the component's clock by which its stop must be done.
using Deadline = Clock::Instant;

// The component has ended (its queue is closed) or dropped the request
// without an answer.
struct Ended {
  std::string_view message() const { return "component has ended"; }
  friend bool operator==(const Ended&, const Ended&) = default;
};

// A request that got no answer, and where it was lost: `queued` false when
// the component had already ended (the command was never queued), true when
// it took the command and dropped it unanswered.
struct NoAnswer {
  bool queued = false;
  friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
};

// The command side of a handle: copyable, any thread may send.
template <class C>
class Commands {
 public:
  explicit Commands(mpsc::Sender<C> sender) : sender_(std::move(sender)) {}

  // Queues `command` if there is room now; otherwise gives it back with
  // Full or Closed. Never waits.
  Result<void, mpsc::TrySendError<C>> try_send(C command) const { return sender_.try_send(std::move(command)); }

  // How many commands the queue has taken so far (mpsc::Sender::accepted).
  std::uint64_t accepted() const { return sender_.accepted(); }

  // Waits for room; false when the component has ended.
  Awaitable<bool> send(C command) const { return send_on(sender_, std::move(command)); }

  // Sends the command that `make(reply)` builds around a new reply sender
  // (waiting for room) and waits for the answer. `Ended` when the component
  // has ended or drops the command unanswered.
  template <class R, class Make>
  Awaitable<Result<R, Ended>> request(Make make) const {
    return request_on<R>(sender_, std::move(make));
  }

  // `request` for a handle that reports the two ways of getting no answer
  // differently.
  template <class R, class Make>
  Awaitable<Result<R, NoAnswer>> ask(Make make) const {
    return ask_on<R>(sender_, std::move(make));
  }

 private:
  // The channel's sending is thread-safe; sending through a handle is const.
  mutable mpsc::Sender<C> sender_;

  // Static, taking a sender of their own: the handle may be moved or gone
  // while they wait.
  static Awaitable<bool> send_on(mpsc::Sender<C> sender, C command) {
    auto sent = co_await sender.send(std::move(command));
    co_return sent.has_value();
  }

  template <class R, class Make>
  static Awaitable<Result<R, Ended>> request_on(mpsc::Sender<C> sender, Make make) {
    auto value = co_await ask_on<R>(std::move(sender), std::move(make));
    if (!value) co_return std::unexpected(Ended{});
    co_return std::move(*value);
  }

  template <class R, class Make>
  static Awaitable<Result<R, NoAnswer>> ask_on(mpsc::Sender<C> sender, Make make) {
    auto [reply, answer] = oneshot::channel<R>();
    C command = make(std::move(reply));
    auto sent = co_await sender.send(std::move(command));
    if (!sent) co_return std::unexpected(NoAnswer{.queued = false});
    auto value = co_await answer.recv();
    if (!value) co_return std::unexpected(NoAnswer{.queued = true});
    co_return std::move(*value);
  }
};

// The tasks of one component, held by its owner. Move-only; used by the
// owner alone (not thread-safe itself). Destroying it aborts the tasks.
class ComponentTasks {
 public:
  // `name` labels the component in the stop's log lines. The tasks run on
  // the plain executor under `executor` and log in `context`. The clock
  // must outlive the runtime.
  ComponentTasks(const Executor& executor, Clock& clock, std::string name,
                 log::Context context = log::Context::current());
  ComponentTasks(ComponentTasks&&) noexcept = default;
  ComponentTasks& operator=(ComponentTasks&&) noexcept = default;

  // Starts `work` as one of the component's tasks.
  void spawn(std::string name, Awaitable<void> work);

  // Runs `request` (step 1 of a stop, e.g. a waiting send of Shutdown) but
  // not past `deadline`. False when the deadline came first (the request
  // was cancelled); the stop goes on with `finish` all the same.
  Awaitable<bool> ask(Awaitable<bool> request, Deadline deadline);

  // Steps 2 and 3 of a stop: waits until every task has ended or
  // `deadline` has come, then aborts what still runs and lets it unwind
  // (for at most `kAbortGrace` more: a task inside blocking work ends only
  // when that work does). True when every task ended on its own. Logs at
  // WARN what it had to abort and what it had to leave.
  Awaitable<bool> finish(Deadline deadline);

  // The stop of tasks that run until they are ended and take no command to
  // end them (periodic measurements): aborts them at their current wait and
  // waits until they have unwound, for at most `kAbortGrace`. True when
  // every task ended; logs at WARN what it had to leave.
  Awaitable<bool> abort();

  // Number of the component's tasks that have not ended.
  std::size_t running() const { return tasks_.running(); }

  const Executor& executor() const { return executor_; }
  Clock& clock() const { return *clock_; }
  const log::Context& log_context() const { return context_; }

  static constexpr Clock::Duration kAbortGrace = std::chrono::seconds(1);

 private:
  Executor executor_;
  Clock* clock_;
  std::string name_;
  log::Context context_;
  TaskSet tasks_;
};

}  // namespace base::async
