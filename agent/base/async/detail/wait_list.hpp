#pragma once
// Parking place for coroutines (and foreign OS threads) that wait on one of the
// library's primitives. Every primitive is a bit of state behind a std::mutex
// plus one or more wait lists guarded by that same mutex; the owner decides who
// is served and hands the waiter what it waited for before waking it, so a
// wake-up is never lost and FIFO order is exact.

#include <cstddef>
#include <mutex>

#include "base/async/awaitable.hpp"

namespace base::async::detail {

class WaitList {
 public:
  // Called under the owner's mutex just before parking: true when the waiter
  // got what it wanted and need not park.
  using Attempt = bool (*)(void* context);

  // Called under the owner's mutex after a waiter left by cancellation, for
  // an owner whose later waiters may now be able to proceed.
  using OnCancel = void (*)(void* owner);

  WaitList() = default;
  WaitList(OnCancel on_cancel, void* owner) : on_cancel_(on_cancel), owner_(owner) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still parked are woken as cancelled (the owner must outlive its
  // waiters; this is only a last resort).
  ~WaitList();

  // `attempt(context)` under `mutex`: the fast path to take before `wait`,
  // which resumes the caller through its executor's queue even when the
  // attempt succeeds.
  static bool attempt_now(std::mutex& mutex, Attempt attempt, void* context) {
    std::lock_guard lock(mutex);
    return attempt(context);
  }

  // Parks the calling coroutine with `context` unless `attempt(context)`
  // succeeds first (checked under `mutex`). Returns once the owner has popped
  // the waiter. A cancellation (task abort, timeout) while parked removes the
  // waiter and ends the wait with boost::system::system_error
  // (operation_aborted), which unwinds the coroutine.
  Awaitable<void> wait(std::mutex& mutex, Attempt attempt, void* context);

  // The same for an OS thread that is not a runtime thread: blocks it.
  // `lock` holds the owner's mutex and is held again on return.
  void wait_blocking(std::unique_lock<std::mutex>& lock, Attempt attempt, void* context);

  // The following require the owner's mutex to be held.
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  // Context of the oldest waiter, or nullptr.
  void* front() const;
  // Removes and wakes the oldest waiter; it resumes later on its own
  // executor, queued as a continuation of the caller (on a runtime thread:
  // on the same thread once the caller's handler returns).
  void pop_front();
  // Removes and wakes the waiter parked with `context`, if present.
  void wake(void* context);
  // Calls `visit(context, arg)` for each waiter, oldest first.
  void for_each(void (*visit)(void* context, void* arg), void* arg) const;

  struct Node;

 private:
  struct CancelHook;

  void link(Node* node);
  void unlink(Node* node);

  OnCancel on_cancel_ = nullptr;
  void* owner_ = nullptr;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace base::async::detail
