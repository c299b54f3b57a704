#pragma once
// Injected time. Every timer of the agent waits through a `Clock&`, so that
// production code uses `SystemClock` and tests drive a `ManualClock` by hand
// instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"
#include "base/error/required.hpp"

namespace base::async {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual Instant now() const = 0;
  // Calendar time, for time stamps and dates.
  virtual WallTime wall_now() const = 0;
  // Completes once `now() >= deadline`; returns at once when already due.
  // Cancellation (abort, timeout) ends the wait with operation_aborted.
  virtual Awaitable<void> sleep_until(Instant deadline) = 0;
};

// A required clock in a struct of dependencies: never null and without a
// default, so that a struct that leaves it out does not compile, yet
// copyable and assignable, unlike a `Clock&` member.
using ClockRef = base::Ref<Clock>;

// The machine's clocks, with timers on the calling coroutine's executor.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override;
  Awaitable<void> sleep_until(Instant deadline) override;
};

// A clock that moves only when told. Thread-safe: a test may advance it from
// its own thread while the runtime's threads wait on it. The clock must
// outlive every coroutine sleeping on it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{}, WallTime wall_start = WallTime{});
  ~ManualClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  Awaitable<void> sleep_until(Instant deadline) override;

  // Moves both clocks forward by `d` (negative values are ignored) and wakes
  // every sleeper that became due, earliest deadline first.
  void advance(Duration d);
  // Sets the calendar time only; monotonic time and sleepers are unaffected.
  void set_wall(WallTime wall);

  // Number of coroutines currently sleeping on this clock.
  std::size_t sleepers() const;
  // Blocks the calling OS thread (never a runtime thread) until at least `n`
  // coroutines sleep on this clock, so that a test advances only after the
  // code under test has armed its timer. Returns false if that did not happen
  // within `limit` of real time (a safety net for a failing test).
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Sleeper;
  static bool try_wake(void* context);

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  Instant now_;
  WallTime wall_;
  detail::WaitList waiters_;
};

}  // namespace base::async
