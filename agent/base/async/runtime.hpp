#pragma once
// The agent's runtime: one io_context run by a fixed set of worker threads
// (by default one), plus a pool of threads for work that blocks on the
// operating system.
//
// One worker thread is the default because a tray's request is then read,
// handled and answered on the thread that saw its socket ready: with several
// workers, the thread waiting in the socket poll handed each ready socket and
// each queued continuation to another, sleeping, thread (about seven wake-ups
// per request instead of one, each costing tens of microseconds).
//
// Connections that many clients hold at once (the trays') can instead be
// served by loops of their own (`serving_loops`): each is an io_context run
// by one thread, and a connection's I/O and handling stay on the loop it was
// given, so that trays are answered side by side, still without hand-offs.
//
// A task therefore never blocks the worker thread, nor keeps it busy for
// long: it hands blocking work (database statements, file I/O, process
// creation) and long computations to `spawn_blocking`. Nothing running on the
// runtime may wait synchronously for another of its tasks.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/detail/store_result.hpp"

namespace base::async {

struct RuntimeOptions {
  // Threads running the io_context; 0 means one per logical processor. Tests
  // ask for more to run their tasks against each other.
  std::size_t worker_threads = 1;
  // Threads of the blocking pool; 0 means four, whatever the processors.
  std::size_t blocking_threads = 0;
  // Loops of one thread each for connections (`serving_executor`); with
  // none, connections are served by the workers.
  std::size_t serving_loops = 0;
  // A loop of one thread with a blocking pool of one thread of its own
  // (`side_executor`), for long work that must leave the workers and their
  // blocking pool to everything else.
  bool side_loop = false;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the workers and the blocking pool. Tasks still suspended are
  // destroyed (their destructors run; they count as aborted). Work in
  // progress on the blocking pool, also work that a timeout gave up waiting
  // for, is waited for; work not yet started is dropped. The runtime
  // must outlive every handle that would post to it (task handles, task sets).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  std::size_t worker_threads() const;

  // Runs `root` on the runtime and blocks the calling thread (which must not
  // be one of the runtime's threads) until it ends. Gives its value; an
  // exception escaping `root` is rethrown here.
  template <class T>
  T block_on(Awaitable<T> root) {
    std::optional<detail::Stored<T>> out;
    run_root(detail::store_result<T>(std::move(root), out));
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  void run_root(Awaitable<void> root);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The executor of the runtime's next serving loop, in turn, for a connection
// to be served on (its socket, and the tasks that handle it); the runtime's
// own executor when it has no serving loops. `executor` is any executor of
// the runtime, a serving loop's included. Tasks on a serving loop use the
// runtime's blocking pool and end with the runtime like any other.
Executor serving_executor(const Executor& executor);

// The executor of the runtime's side loop, for long work (a pass over a
// folder of logs) that would otherwise keep the blocking pool from the
// connections' short waits: tasks on it block on the side loop's own pool,
// one job at a time. The runtime's own executor when it has no side loop.
// `executor` is any executor of the runtime.
Executor side_executor(const Executor& executor);

namespace detail {
// Runs `job` on the blocking pool of the calling coroutine's runtime and
// resumes the coroutine on its own executor afterwards. Cannot be cancelled
// half-way: an abort takes effect at the coroutine's next wait. A timeout
// may give the wait up (detail/give_up_blocking.hpp): the coroutine is then
// never resumed, and its frames are destroyed once `job` has ended, so that
// `job` may use what they hold. `where` names the work in log lines.
Awaitable<void> run_blocking(std::move_only_function<void()> job, std::source_location where);
}  // namespace detail

// Runs `f()` on the blocking pool and gives its result. An exception thrown by
// `f` is rethrown in the calling coroutine. `where` is the caller's place, for
// log lines about the work.
template <class F>
auto spawn_blocking(F f, std::source_location where = std::source_location::current())
    -> Awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  std::optional<detail::Stored<T>> out;
  std::exception_ptr failure;
  co_await detail::run_blocking([&f, &out, &failure] {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        out.emplace();
      } else {
        out.emplace(f());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }, where);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

}  // namespace base::async
