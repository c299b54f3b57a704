#pragma once
// Timers on an injected clock: `sleep`, `timeout` and `Interval`.

#include <memory>
#include <optional>
#include <source_location>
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
// Runs `op` until it ends (true) or until `d` has passed on `clock` (false),
// then cancels it and waits until it has unwound; the same when the caller
// itself is cancelled, whose cancellation is then rethrown. A wait for work
// on the blocking pool that the cancellation reaches is given up instead
// (WARN): this returns at once, and `op` is destroyed unresumed once that
// work has ended. An exception escaping `op` is rethrown. `where` names the
// timeout in log lines.
Awaitable<bool> run_for(ClockRef clock, Clock::Duration d, Awaitable<void> op, std::source_location where);

// `store_result` into a slot that the returned coroutine keeps alive.
template <class T>
Awaitable<void> store_shared_result(Awaitable<T> op, std::shared_ptr<std::optional<Stored<T>>> out) {
  co_await store_result<T>(std::move(op), *out);
}
}  // namespace detail

// Runs `op` for at most `d` of `clock`'s time. When the time is up first, `op`
// is cancelled at its current wait (it unwinds and its resources are freed
// before this returns) and the result is "timed out". A result that `op`
// produced at the same moment as the deadline is kept, never dropped.
//
// The limit holds for work on the blocking pool too, which no cancellation
// interrupts: when `op` waits for such work at the deadline (or when the
// caller is cancelled), that wait is given up with a WARN naming `where` and
// the work. The work runs on to its end; then its result is dropped and the
// frames of `op` are destroyed without running on. The runtime's shutdown
// waits for that work. The work must therefore not use what the caller frees
// after this returns: it owns what it needs, or uses what `op`'s frames hold.
template <class T>
Awaitable<Result<T, Elapsed>> timeout(ClockRef clock, Clock::Duration d, Awaitable<T> op,
                                      std::source_location where = std::source_location::current()) {
  // Shared with `op`, which may outlive this call.
  auto out = std::make_shared<std::optional<detail::Stored<T>>>();
  Awaitable<void> inner = detail::store_shared_result<T>(std::move(op), out);
  co_await detail::run_for(clock, d, std::move(inner), where);
  if (!*out) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>{};
  } else {
    co_return std::move(**out);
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
