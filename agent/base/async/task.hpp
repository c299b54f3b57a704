#pragma once
// Spawned tasks: `spawn` starts a coroutine on its own strand and returns an
// abortable `Task<T>` handle; `TaskSet` owns a group of tasks.
//
// Every task carries a log context (base/log/context.hpp): the one given to
// `spawn`, else its spawner's current one. Its events show it on whichever
// worker thread the task runs, and spans it enters stay with it across waits.
//
// Dropping a `Task` detaches it (the task runs on). `abort()` cancels the task
// at its current or next wait (one aborted before it started never runs): the
// coroutine unwinds by an operation_aborted exception, running every
// destructor on the way, and joining gives "task aborted". A task that was
// waiting on `spawn_blocking` ends after that work is done, unless the wait is
// inside a `timeout`, which gives it up (timer.hpp). An exception that
// escapes a task is never lost: it is handed to the task failure reporter with
// the task's name, and joining gives "task failed".
//
// An abort (or a timeout) unwinds by boost::system::system_error with
// operation_aborted, so a catch-all around a wait sees it; swallowing it only
// delays the abort to the task's next wait. Let it through.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/detail/store_result.hpp"
#include "base/error/error.hpp"
#include "base/log/context.hpp"

namespace base::async {

struct TaskError {
  enum class Kind {
    Aborted,  // "task aborted"
    Failed,   // "task failed": an exception escaped the task; `what` has its text
  };

  Kind kind = Kind::Aborted;
  std::string what;

  std::string_view message() const { return kind == Kind::Aborted ? "task aborted" : "task failed"; }
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

// Receives every exception that escapes a task (other than the unwinding of an
// abort). Called on a runtime thread; must not block. The default writes one
// line to stderr. An empty function restores the default.
using TaskFailureReporter = std::function<void(std::string_view task_name, std::string_view what)>;
void set_task_failure_reporter(TaskFailureReporter reporter);

// The runtime's plain executor (see `plain_executor`), taken from the calling
// coroutine, to spawn further tasks or build components from a task.
Awaitable<Executor> current_executor();

namespace detail {

// Hands a failure to the current reporter.
void report_task_failure(std::string_view task_name, std::string_view what);

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(std::string name);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  const std::string& name() const { return name_; }
  void abort();
  bool is_finished() const;
  Awaitable<void> wait_finished();
  // After the task finished: why it ended without a value, if it did.
  std::optional<TaskError> error() const;

  static void start(const Executor& executor, std::shared_ptr<TaskCore> core, Awaitable<void> body,
                    log::Context context);

 private:
  struct Impl;
  class Completion;
  void finish(std::exception_ptr failure);
  void settle(std::optional<TaskError> error);

  std::string name_;
  std::unique_ptr<Impl> impl_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<Stored<T>> result;
};

}  // namespace detail

// A copyable handle that can only abort a task and ask whether it ended.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  // Does nothing on an empty handle or a finished task.
  void abort() const {
    if (core_) core_->abort();
  }
  // True once the task ended in any way (value, abort or failure); an empty
  // handle counts as finished.
  bool is_finished() const { return !core_ || core_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // False for a default-constructed, moved-from or joined handle.
  bool valid() const { return state_ != nullptr; }
  const std::string& name() const { return state_->name(); }
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the task to end and gives its value, "task aborted" or
  // "task failed". Consumes the handle (valid() is false afterwards).
  Awaitable<Result<T, TaskError>> join() {
    std::shared_ptr<detail::TaskState<T>> state = std::move(state_);
    co_await state->wait_finished();
    if (auto error = state->error()) co_return std::unexpected(std::move(*error));
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, TaskError>{};
    } else {
      co_return std::move(*state->result);
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` on a new strand of the runtime under `executor` (never nested
// in a strand the executor carries), in the log context `context`. `name`
// identifies the task in failure reports.
template <class T>
Task<T> spawn(const Executor& executor, std::string name, Awaitable<T> work, log::Context context) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name));
  Awaitable<void> body = detail::store_result<T>(std::move(work), state->result);
  detail::TaskCore::start(executor, state, std::move(body), std::move(context));
  return Task<T>(std::move(state));
}

// As above, in the spawner's current log context.
template <class T>
Task<T> spawn(const Executor& executor, std::string name, Awaitable<T> work) {
  return spawn(executor, std::move(name), std::move(work), log::Context::current());
}

// A group of tasks owned together: destroying the set aborts every task still
// running in it. Used by one owner at a time (not thread-safe itself).
class TaskSet {
 public:
  explicit TaskSet(Executor executor);
  TaskSet(TaskSet&&) noexcept;
  // Aborts the tasks this set held before taking the other's.
  TaskSet& operator=(TaskSet&&) noexcept;
  ~TaskSet();

  // Starts `work` in the set, in the log context `context` (else the
  // spawner's current one). Tasks that have finished are dropped from the
  // set here, so a long-lived set does not grow. The handle lets its
  // starter abort the one task early.
  AbortHandle spawn(std::string name, Awaitable<void> work, log::Context context);
  AbortHandle spawn(std::string name, Awaitable<void> work);
  // Starts `work` in the set, on `on` instead of the set's executor (another
  // loop of the same runtime), in the spawner's log context.
  AbortHandle spawn_on(const Executor& on, std::string name, Awaitable<void> work);
  // Aborts every task in the set; they end at their next wait.
  void abort_all();
  // Waits until every task now in the set has ended; the set then holds only
  // tasks started meanwhile. Aborting the wait leaves the tasks in the set.
  Awaitable<void> join_all();
  // Number of tasks in the set that have not ended yet.
  std::size_t running() const;

 private:
  AbortHandle start(const Executor& on, std::string name, Awaitable<void> work, log::Context context);

  Executor executor_;
  std::vector<std::shared_ptr<detail::TaskCore>> tasks_;
};

}  // namespace base::async
