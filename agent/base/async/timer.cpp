#include "base/async/timer.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/give_up_blocking.hpp"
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

// "agent/manager/src/lib.cpp:167": a place in the sources, from the project's
// root (found from this file's own path).
std::string source_place(const std::source_location& where) {
  constexpr std::string_view kThisFile = "agent/base/async/timer.cpp";
  const std::string_view own = std::source_location::current().file_name();
  std::string_view file = where.file_name();
  if (own.ends_with(kThisFile)) {
    const std::string_view root = own.substr(0, own.size() - kThisFile.size());
    if (file.starts_with(root)) file.remove_prefix(root.size());
  }
  return fmt::format("{}:{}", file, where.line());
}

// Cancels the operation, giving up a wait for blocking work it is in; where
// that work was handed over, if it did.
std::optional<std::source_location> cancel(boost::asio::cancellation_signal& signal) {
  const GiveUpBlocking scope;
  signal.emit(boost::asio::cancellation_type::terminal);
  return scope.given_up();
}

}  // namespace

Awaitable<bool> run_for(ClockRef clock, Clock::Duration d, Awaitable<void> op, std::source_location where) {
  const Clock::Instant deadline = deadline_after(clock, d);
  auto executor = co_await boost::asio::this_coro::executor;
  // `op` runs on its own (on this executor), so that it can be left behind
  // in a wait for blocking work; its end, or the exception that ended it,
  // comes through `ended`. The signal lives as long as `op`.
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto [ending, ended] = oneshot::channel<std::exception_ptr>();
  boost::asio::co_spawn(executor, std::move(op),
                        boost::asio::bind_cancellation_slot(
                            signal->slot(), [signal, end = std::move(ending)](std::exception_ptr failure) mutable {
                              (void)std::move(end).send(std::move(failure));
                            }));
  // Why the wait ended without `op`: the caller's cancellation, or a failed
  // timer; none when the deadline passed.
  std::exception_ptr stopped;
  // Set when `op` ended first: the exception that ended it, if any; no value
  // when it was destroyed unfinished (the runtime is shutting down).
  std::optional<Result<std::exception_ptr, oneshot::RecvError>> finished;
  try {
    auto [order, recv_error, outcome, timer_error] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, ended.recv(), boost::asio::deferred),
            boost::asio::co_spawn(executor, clock->sleep_until(deadline), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0 && !recv_error) {
      finished = std::move(outcome);
    } else {
      stopped = order[0] == 0 ? recv_error : timer_error;
    }
  } catch (...) {
    // The caller was cancelled before the wait began.
    stopped = std::current_exception();
  }
  if (finished) {
    if (*finished && **finished) std::rethrow_exception(**finished);
    co_return finished->has_value();
  }
  // Nothing is awaited before `op` is cancelled: once the caller is
  // cancelled, its every co_await throws, which would leave `op` running.
  const std::optional<std::source_location> given_up = cancel(*signal);
  if (!given_up) {
    // `op` unwinds from its current wait; that is waited for, also by a
    // cancelled caller and whatever cancels it again meanwhile (the wait is
    // cut off from its cancellation, which stays in force for its next wait).
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    (void)co_await boost::asio::co_spawn(
        executor, ended.recv(),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
  } else if (!stopped) {
    MG_WARN("Time limit reached while waiting for blocking work; the work is left to finish on its own",
            field("limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()),
            field("timeout", source_place(where)), field("work", source_place(*given_up)));
  } else {
    MG_WARN("Cancelled while waiting for blocking work; the work is left to finish on its own",
            field("timeout", source_place(where)), field("work", source_place(*given_up)));
  }
  if (stopped) std::rethrow_exception(stopped);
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
