#include "base/async/task.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/log_executor.hpp"
#include "base/async/detail/task_registry.hpp"
#include "base/async/detail/wait_list.hpp"

namespace base::async {

namespace {

std::mutex g_reporter_mutex;
TaskFailureReporter g_reporter;

}  // namespace

void detail::report_task_failure(std::string_view task_name, std::string_view what) {
  TaskFailureReporter reporter;
  {
    std::lock_guard lock(g_reporter_mutex);
    reporter = g_reporter;
  }
  if (reporter) {
    reporter(task_name, what);
    return;
  }
  std::string line = "task \"";
  line.append(task_name).append("\" failed: ").append(what).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

bool is_abort_unwinding(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {  // NOLINT(bugprone-empty-catch): anything else is no cancellation
  }
  return false;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): no text to give
  }
  return "unknown exception";
}

}  // namespace

void set_task_failure_reporter(TaskFailureReporter reporter) {
  std::lock_guard lock(g_reporter_mutex);
  g_reporter = std::move(reporter);
}

Executor plain_executor(const Executor& executor) {
  Executor out = executor;
  for (;;) {
    Executor inner;
    if (const auto* strand = out.target<boost::asio::strand<Executor>>()) {
      inner = strand->get_inner_executor();
    } else if (const auto* plain = out.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      inner = plain->get_inner_executor();
    } else if (const auto* logged = out.target<detail::LogExecutor>()) {
      inner = logged->inner();
    } else {
      return out;
    }
    out = std::move(inner);
  }
}

Awaitable<Executor> current_executor() { co_return plain_executor(co_await boost::asio::this_coro::executor); }

namespace detail {

struct TaskCore::Impl {
  mutable std::mutex mutex;
  bool finished = false;
  std::optional<TaskError> error;
  WaitList joiners;
  std::atomic<bool> abort_requested{false};
  // Set at start, released at the end; abort and finish both run on it,
  // which is what keeps the cancellation signal single-threaded.
  Executor strand;
  TaskRegistry* registry = nullptr;
  boost::asio::cancellation_signal signal;
};

// The task's completion handler. When the runtime shuts down before the task
// started or while it is suspended, the handler is destroyed uncalled: the
// task then counts as aborted, so that joiners are released and a later
// abort() posts nothing to the dead runtime.
class TaskCore::Completion {
 public:
  explicit Completion(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (core_) core_->settle(TaskError{TaskError::Kind::Aborted, {}});
  }

  void operator()(std::exception_ptr failure) {
    std::shared_ptr<TaskCore> core = std::move(core_);
    core->finish(std::move(failure));
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

TaskCore::TaskCore(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

TaskCore::~TaskCore() = default;

void TaskCore::start(const Executor& executor, std::shared_ptr<TaskCore> core, Awaitable<void> body,
                     log::Context context) {
  // A task spawned from inside a task gets its own strand next to its
  // parent's, not one nested in it (which would serialise the two).
  const Executor base = plain_executor(executor);
  auto task_log = std::make_shared<log::detail::TaskLog>(std::move(context));
  Executor strand = boost::asio::make_strand(Executor(LogExecutor(base, std::move(task_log))));
  Impl& impl = *core->impl_;
  impl.strand = strand;
  impl.registry = &boost::asio::use_service<TaskRegistry>(boost::asio::query(base, boost::asio::execution::context));
  const bool shutting_down = impl.registry->add(core);
  std::shared_ptr<TaskCore> task = core;
  // Started from the strand's queue, never inline: co_spawn runs the body up
  // to its first suspension inside the call, which would otherwise happen
  // inside the spawning call on a runtime thread. For the same reason a task
  // aborted before its start never starts: its body would run ahead of the
  // queued abort, and past a wait that completes at once (a deadline already
  // past) without suspending.
  boost::asio::post(strand, [strand, &impl, body = std::move(body), done = Completion(std::move(core))]() mutable {
    if (impl.abort_requested) return;  // `done` settles it as aborted
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(impl.signal.slot(), boost::asio::bind_executor(strand, std::move(done))));
  });
  // Only behind the start in the strand's queue: an abort emitted before
  // co_spawn has connected the slot would reach nobody.
  if (shutting_down) task->abort();
}

void TaskCore::abort() {
  Executor strand;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished) return;
    impl_->abort_requested = true;
    strand = impl_->strand;
  }
  boost::asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->impl_->mutex);
      if (self->impl_->finished) return;
    }
    self->impl_->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::finish(std::exception_ptr failure) {
  std::optional<TaskError> error;
  if (failure) {
    if (impl_->abort_requested && is_abort_unwinding(failure)) {
      error = TaskError{TaskError::Kind::Aborted, {}};
    } else {
      std::string what = describe(failure);
      report_task_failure(name_, what);
      error = TaskError{TaskError::Kind::Failed, std::move(what)};
    }
  }
  settle(std::move(error));
}

void TaskCore::settle(std::optional<TaskError> error) {
  Executor strand;  // released after the lock
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished) return;
    impl_->finished = true;
    impl_->error = std::move(error);
    while (!impl_->joiners.empty()) impl_->joiners.pop_front();
    // A handle may outlive the runtime; it must not keep a piece of it.
    strand = std::move(impl_->strand);
    impl_->strand = Executor{};
  }
  // The slot's handler holds the strand too. Runs on the strand (or while
  // the runtime is torn down), like every other use of the signal.
  impl_->signal.slot().clear();
  if (impl_->registry != nullptr) impl_->registry->remove(this);
}

bool TaskRegistry::add(const std::shared_ptr<TaskCore>& task) {
  std::lock_guard lock(mutex_);
  tasks_.emplace(task.get(), task);
  return shutting_down_;
}

void TaskRegistry::remove(TaskCore* task) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task);
  if (tasks_.empty()) emptied_.notify_all();
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    for (const auto& [raw, weak] : tasks_) {
      if (auto task = weak.lock()) live.push_back(std::move(task));
    }
  }
  for (const auto& task : live) task->abort();
}

bool TaskRegistry::wait_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [&] { return tasks_.empty(); });
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->finished;
}

Awaitable<void> TaskCore::wait_finished() {
  co_await impl_->joiners.wait(
      impl_->mutex, [](void* context) { return static_cast<Impl*>(context)->finished; }, impl_.get());
}

std::optional<TaskError> TaskCore::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace detail

TaskSet::TaskSet(Executor executor) : executor_(std::move(executor)) {}

TaskSet::TaskSet(TaskSet&&) noexcept = default;

TaskSet& TaskSet::operator=(TaskSet&& other) noexcept {
  if (this != &other) {
    abort_all();
    executor_ = std::move(other.executor_);
    tasks_ = std::move(other.tasks_);
    other.tasks_.clear();
  }
  return *this;
}

TaskSet::~TaskSet() { abort_all(); }

AbortHandle TaskSet::start(const Executor& on, std::string name, Awaitable<void> work, log::Context context) {
  std::erase_if(tasks_, [](const auto& task) { return task->is_finished(); });
  auto state = std::make_shared<detail::TaskState<void>>(std::move(name));
  Awaitable<void> body = detail::store_result<void>(std::move(work), state->result);
  detail::TaskCore::start(on, state, std::move(body), std::move(context));
  tasks_.push_back(state);
  return AbortHandle(std::move(state));
}

AbortHandle TaskSet::spawn(std::string name, Awaitable<void> work, log::Context context) {
  return start(executor_, std::move(name), std::move(work), std::move(context));
}

AbortHandle TaskSet::spawn(std::string name, Awaitable<void> work) {
  return start(executor_, std::move(name), std::move(work), log::Context::current());
}

AbortHandle TaskSet::spawn_on(const Executor& on, std::string name, Awaitable<void> work) {
  return start(on, std::move(name), std::move(work), log::Context::current());
}

void TaskSet::abort_all() {
  for (const auto& task : tasks_) task->abort();
}

Awaitable<void> TaskSet::join_all() {
  // The tasks stay in the set while it waits: a join that is itself aborted
  // must leave them owned (and aborted with the set), not running unowned.
  const std::vector<std::shared_ptr<detail::TaskCore>> tasks = tasks_;
  for (const auto& task : tasks) co_await task->wait_finished();
  std::erase_if(tasks_, [](const auto& task) { return task->is_finished(); });
}

std::size_t TaskSet::running() const {
  std::size_t count = 0;
  for (const auto& task : tasks_) count += task->is_finished() ? 0 : 1;
  return count;
}

}  // namespace base::async
