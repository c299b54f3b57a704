#include "base/async/clock.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base::async {

namespace {

// A sleep whose wake-up was already queued when an abort was asked for
// resumes normally: the cancellation reaches only a wait still parked. The
// abort must still end the task here, or a cancelled timer would act.
Awaitable<void> unwind_if_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

Awaitable<void> SystemClock::sleep_until(Instant deadline) {
  if (deadline <= now()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_await unwind_if_cancelled();
}

struct ManualClock::Sleeper {
  ManualClock* clock;
  Instant deadline;
};

ManualClock::ManualClock(Instant start, WallTime wall_start) : now_(start), wall_(wall_start) {}

ManualClock::~ManualClock() = default;

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

bool ManualClock::try_wake(void* context) {
  auto* sleeper = static_cast<Sleeper*>(context);
  if (sleeper->deadline <= sleeper->clock->now_) return true;
  // The sleeper is linked before the mutex is released, so whoever this wakes
  // sees it counted.
  sleeper->clock->sleepers_changed_.notify_all();
  return false;
}

Awaitable<void> ManualClock::sleep_until(Instant deadline) {
  Sleeper sleeper{this, deadline};
  {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) co_return;
  }
  co_await waiters_.wait(mutex_, &ManualClock::try_wake, &sleeper);
  co_await unwind_if_cancelled();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d > Duration::zero()) {
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  // Collected oldest first; ordered by deadline, ties kept in arrival order.
  std::vector<std::pair<Sleeper*, std::size_t>> due;
  waiters_.for_each(
      [](void* context, void* arg) {
        auto* sleeper = static_cast<Sleeper*>(context);
        auto& due = *static_cast<std::vector<std::pair<Sleeper*, std::size_t>>*>(arg);
        if (sleeper->deadline <= sleeper->clock->now_) due.emplace_back(sleeper, due.size());
      },
      &due);
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.first->deadline != b.first->deadline ? a.first->deadline < b.first->deadline : a.second < b.second;
  });
  for (const auto& [sleeper, order] : due) waiters_.wake(sleeper);
  if (!due.empty()) sleepers_changed_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

}  // namespace base::async
