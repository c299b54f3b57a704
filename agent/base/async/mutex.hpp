#pragma once
// Asynchronous mutex guarding a value: waiting for it suspends the coroutine,
// never the thread, so it may be held across waits (e.g. a database statement
// run on the blocking pool). Waiters get the lock in arrival order.
//
//   Mutex<Connection> db{...};
//   auto guard = co_await db.lock();
//   guard->execute(...);
//
// The mutex must outlive its guards and waiters.

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"

namespace base::async {

namespace detail {
class MutexCore {
 public:
  bool try_lock();
  Awaitable<void> lock();
  void unlock();

 private:
  static bool try_acquire(void* context);

  std::mutex mutex_;
  bool locked_ = false;
  WaitList waiters_;
};
}  // namespace detail

template <class T>
class Mutex;

// Holds the lock until destroyed; move-only.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  // Releases the lock early; the guard is then empty.
  void unlock() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->core_.unlock();
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* mutex) : mutex_(mutex) {}

  Mutex<T>* mutex_;
};

template <class T = std::monostate>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Cancel-safe: a cancelled wait takes nothing.
  Awaitable<MutexGuard<T>> lock() {
    co_await core_.lock();
    co_return MutexGuard<T>(this);
  }

  // The lock if it is free and nobody waits for it.
  std::optional<MutexGuard<T>> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;

  detail::MutexCore core_;
  T value_{};
};

}  // namespace base::async
