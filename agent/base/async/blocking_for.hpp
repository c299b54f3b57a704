#pragma once
// Blocking work that its caller waits for only so long: teardown that runs
// on the blocking pool under a stop deadline.

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"

namespace base::async {

// Runs `f()` on the blocking pool and waits for it for at most `d` of
// `clock`'s time. Work on the pool cannot be interrupted: when the time is up
// first, the work is left to run to its end (its result dropped) and the
// caller goes on with "timed out"; `f` must therefore own what it uses. An
// exception that `f` throws reaches the task failure reporter under `name`
// and is rethrown here as std::runtime_error.
template <class F>
Awaitable<Result<std::invoke_result_t<F&>, Elapsed>> spawn_blocking_for(ClockRef clock, Clock::Duration d,
                                                                        std::string name, F f) {
  using T = std::invoke_result_t<F&>;
  Awaitable<T> work = spawn_blocking(std::move(f));
  const Executor executor = co_await current_executor();
  Task<T> task = spawn(executor, std::move(name), std::move(work));
  // Only the wait is cancelled when the time is up; the task runs on.
  auto joined = co_await timeout(clock, d, task.join());
  if (!joined) co_return std::unexpected(Elapsed{});
  if (!*joined) throw std::runtime_error(joined->error().what);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>{};
  } else {
    co_return std::move(**joined);
  }
}

}  // namespace base::async
