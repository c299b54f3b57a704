#pragma once
// Timers on an injected clock: `sleep`, `timeout` and `Interval`.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/detail/store_result.hpp"
#include "base/error/error.hpp"

namespace base::async {

// Completes after `d` has passed on `clock` (at once for a zero or negative d).
Awaitable<void> sleep(Clock& clock, Clock::Duration d);

// The error of `timeout`.
struct Elapsed {
  std::string_view message() const { return "timed out"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

namespace detail {
// Runs `op` until it ends (true) or until `d` has passed on `clock` (false);
// in the second case `op` has been cancelled and has finished before this
// returns. An exception escaping `op` is rethrown.
Awaitable<bool> run_for(Clock& clock, Clock::Duration d, Awaitable<void> op);
}  // namespace detail

// Runs `op` for at most `d` of `clock`'s time. When the time is up first, `op`
// is cancelled at its current wait (it unwinds and its resources are freed
// before this returns) and the result is "timed out". A result that `op`
// produced at the same moment as the deadline is kept, never dropped.
template <class T>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a clock outlives the runtime
Awaitable<Result<T, Elapsed>> timeout(Clock& clock, Clock::Duration d, Awaitable<T> op) {
  std::optional<detail::Stored<T>> out;
  Awaitable<void> inner = detail::store_result<T>(std::move(op), out);
  co_await detail::run_for(clock, d, std::move(inner));
  if (!out) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>{};
  } else {
    co_return std::move(*out);
  }
}

// What `Interval::tick` does after ticks were missed because the consumer (or
// the whole process) was late.
enum class MissedTick {
  // Fire the missed ticks back to back until caught up; the schedule stays
  // on multiples of the period from the start.
  Burst,
  // Fire once, late, and restart the period from that late tick.
  Delay,
};

// A periodic timer: the first tick completes at once, then one per period.
// Not thread-safe: one coroutine ticks it.
class Interval {
 public:
  // A period of zero or less is taken as one millisecond.
  Interval(Clock& clock, Clock::Duration period, MissedTick missed = MissedTick::Burst);

  // Waits for the next tick and returns the instant it was scheduled for.
  // Cancel-safe: a cancelled tick leaves the schedule as it was.
  Awaitable<Clock::Instant> tick();

  Clock::Duration period() const { return period_; }

 private:
  Clock* clock_;
  Clock::Duration period_;
  MissedTick missed_;
  Clock::Instant next_;
};

}  // namespace base::async
