/*
 * Tracks holders as a reader count and a writer flag, both changed under one mutex. A caller that
 * can enter at once is counted in by try_acquire; otherwise read or write queues it. Each unlock
 * then runs admit, which records the grant on the waiter's behalf before removing it from the
 * queue.
 */
#include "base/async/rw_lock.hpp"

namespace base::async::detail {

// Needs the mutex held, since it tests and takes in one step; a false return changes nothing.
bool RwLockCore::try_acquire(void* context) {
  auto* waiter = static_cast<Waiter*>(context);
  RwLockCore& self = *waiter->core;
  // Anyone already queued goes first: that is what makes the lock fair.
  if (self.writer_ || !self.waiters_.empty()) return false;
  if (waiter->writer) {
    if (self.readers_ != 0) return false;
    self.writer_ = true;
  } else {
    ++self.readers_;
  }
  return true;
}

bool RwLockCore::try_read() {
  Waiter waiter{this, false};
  std::lock_guard lock(mutex_);
  return try_acquire(&waiter);
}

bool RwLockCore::try_write() {
  Waiter waiter{this, true};
  std::lock_guard lock(mutex_);
  return try_acquire(&waiter);
}

Awaitable<void> RwLockCore::read() {
  Waiter waiter{this, false};
  if (WaitList::attempt_now(mutex_, &RwLockCore::try_acquire, &waiter)) co_return;
  co_await waiters_.wait(mutex_, &RwLockCore::try_acquire, &waiter);
}

Awaitable<void> RwLockCore::write() {
  Waiter waiter{this, true};
  if (WaitList::attempt_now(mutex_, &RwLockCore::try_acquire, &waiter)) co_return;
  co_await waiters_.wait(mutex_, &RwLockCore::try_acquire, &waiter);
}

void RwLockCore::unlock_read() {
  std::lock_guard lock(mutex_);
  --readers_;
  admit();
}

void RwLockCore::unlock_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  admit();
}

// With two readers inside and writer, reader, reader queued, the first unlock_read leaves readers_
// at 1 and admits nobody; the second admits the writer alone. Its unlock_write then lets both
// readers in, so readers_ is 2.
void RwLockCore::admit() {
  while (auto* next = static_cast<Waiter*>(waiters_.front())) {
    if (writer_) return;
    if (next->writer) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    waiters_.pop_front();
  }
}

}  // namespace base::async::detail
