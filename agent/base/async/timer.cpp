#include "base/async/timer.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {

namespace {
// A tick this much behind schedule counts as missed; below it, timer jitter
// would make a Delay interval drift.
constexpr Clock::Duration kMissedTickSlack = std::chrono::milliseconds(5);

// now + d without overflow: a "very long" duration means "never".
Clock::Instant deadline_after(const Clock& clock, Clock::Duration d) {
  const Clock::Instant now = clock.now();
  if (d <= Clock::Duration::zero()) return now;
  if (d >= Clock::Instant::max() - now) return Clock::Instant::max();
  return now + d;
}
}  // namespace

Awaitable<void> sleep(Clock& clock, Clock::Duration d) { return clock.sleep_until(deadline_after(clock, d)); }

namespace detail {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a clock outlives the runtime
Awaitable<bool> run_for(Clock& clock, Clock::Duration d, Awaitable<void> op) {
  const Clock::Instant deadline = deadline_after(clock, d);
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
          boost::asio::co_spawn(executor, clock.sleep_until(deadline), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  // The timer ended first: either the deadline passed (op is now cancelled)
  // or the caller itself was cancelled, which the timer reports.
  if (timer_error) std::rethrow_exception(timer_error);
  co_return false;
}

}  // namespace detail

Interval::Interval(Clock& clock, Clock::Duration period, MissedTick missed)
    : clock_(&clock),
      period_(period > Clock::Duration::zero() ? period : std::chrono::milliseconds(1)),
      missed_(missed),
      next_(clock.now()) {}

Awaitable<Clock::Instant> Interval::tick() {
  const Clock::Instant scheduled = next_;
  co_await clock_->sleep_until(scheduled);
  const Clock::Instant now = clock_->now();
  if (missed_ == MissedTick::Delay && now - scheduled > kMissedTickSlack) {
    next_ = now + period_;
  } else {
    next_ = scheduled + period_;
  }
  co_return scheduled;
}

}  // namespace base::async
