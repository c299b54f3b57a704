#include "base/async/timer.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/blocking_reach.hpp"
#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"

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

namespace {

constexpr std::string_view kLogTarget = "base::async::timer";

// Tells the end of an operation spawned on its own, with the exception that
// escaped it, if any.
using Ended = oneshot::Receiver<std::exception_ptr>;

// Cancels the operation that `ended` tells of and waits until it has unwound,
// unless it waits for work on the blocking pool: it is left to that work.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by run_for, which owns both
Awaitable<void> cancel_and_unwind(boost::asio::cancellation_signal& signal, Ended& ended) {
  bool blocked = false;
  {
    const BlockingReach reach;
    signal.emit(boost::asio::cancellation_type::terminal);
    blocked = reach.reached();
  }
  if (blocked) {
    MG_WARN("Time limit reached while waiting for blocking work; the work is left to finish on its own");
    co_return;
  }
  // The unwinding is waited for even when the caller itself was cancelled.
  co_await boost::asio::this_coro::reset_cancellation_state();
  (void)co_await ended.recv();
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a clock outlives the runtime
Awaitable<void> run_for(Clock& clock, Clock::Duration d, Awaitable<void> op) {
  const Clock::Instant deadline = deadline_after(clock, d);
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned on its own, so that it can be left running; the signal lives as
  // long as the operation.
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto [ending, ended] = oneshot::channel<std::exception_ptr>();
  boost::asio::co_spawn(executor, std::move(op),
                        boost::asio::bind_cancellation_slot(
                            signal->slot(), [signal, end = std::move(ending)](std::exception_ptr failure) mutable {
                              (void)std::move(end).send(failure);
                            }));
  auto [order, wait_error, outcome, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, ended.recv(), boost::asio::deferred),
          boost::asio::co_spawn(executor, clock.sleep_until(deadline), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0 && !wait_error) {
    if (outcome && *outcome) std::rethrow_exception(*outcome);
    co_return;
  }
  // The deadline passed, or the caller itself was cancelled, which the wait
  // that ended first reports.
  co_await cancel_and_unwind(*signal, ended);
  const std::exception_ptr cancelled = order[0] == 0 ? wait_error : timer_error;
  if (cancelled) std::rethrow_exception(cancelled);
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
