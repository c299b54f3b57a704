#include "base/async/mutex.hpp"

namespace base::async::detail {

bool MutexCore::try_acquire(void* context) {
  auto* self = static_cast<MutexCore*>(context);
  // Queued waiters come first, so a newcomer never overtakes them.
  if (self->locked_ || !self->waiters_.empty()) return false;
  self->locked_ = true;
  return true;
}

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  return try_acquire(this);
}

Awaitable<void> MutexCore::lock() {
  if (WaitList::attempt_now(mutex_, &MutexCore::try_acquire, this)) co_return;
  co_await waiters_.wait(mutex_, &MutexCore::try_acquire, this);
}

void MutexCore::unlock() {
  std::lock_guard lock(mutex_);
  // Hand the lock straight to the oldest waiter; it stays locked.
  if (waiters_.empty()) {
    locked_ = false;
  } else {
    waiters_.pop_front();
  }
}

}  // namespace base::async::detail
