/*
 * Carries out a component's stop in bounded stages on the injected clock: the request and the wait
 * for the tasks share one deadline, and an abort gets a fixed grace after it. An abort that
 * follows a timed-out wait joins the same task set again.
 */
#include "base/async/component.hpp"

#include "base/async/timer.hpp"
#include "base/log/log.hpp"

namespace base::async {
namespace {

constexpr std::string_view kLogTarget = "base::async::component";

}  // namespace

// `tasks_` is built from `executor_`, which must therefore stay declared before it.
ComponentTasks::ComponentTasks(const Executor& executor, Clock& clock, std::string name, log::Context context)
    : executor_(plain_executor(executor)),
      clock_(&clock),
      name_(std::move(name)),
      context_(std::move(context)),
      tasks_(executor_) {}

void ComponentTasks::spawn(std::string name, Awaitable<void> work) {
  tasks_.spawn(std::move(name), std::move(work), context_);
}

Awaitable<bool> ComponentTasks::ask(Awaitable<bool> request, Deadline deadline) {
  auto asked = co_await timeout(*clock_, deadline - clock_->now(), std::move(request));
  // False also when the request itself answered false in time.
  co_return asked.has_value() && *asked;
}

Awaitable<bool> ComponentTasks::finish(Deadline deadline) {
  if (tasks_.running() == 0) co_return true;
  if (co_await timeout(*clock_, deadline - clock_->now(), tasks_.join_all())) co_return true;
  // Read before the abort, which lowers the count.
  const std::size_t aborted = tasks_.running();
  MG_WARN("{}: {} task(s) still running at the stop deadline, aborted", name_, aborted);
  co_await abort();
  // False even if the abort ended everything: no task set that needed it ended on its own.
  co_return false;
}

Awaitable<bool> ComponentTasks::abort() {
  tasks_.abort_all();
  if (co_await timeout(*clock_, kAbortGrace, tasks_.join_all())) co_return true;
  MG_WARN("{}: {} task(s) did not end after the abort, left behind", name_, tasks_.running());
  co_return false;
}

}  // namespace base::async
