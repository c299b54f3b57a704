#pragma once
// Asynchronous, fair read-write lock guarding a value. Many readers or one
// writer; waiters are served strictly in arrival order, so a waiting writer
// holds back the readers that came after it (no writer starves), and the
// readers queued together behind a writer are let in together.
//
//   RwLock<Map> tenancies;
//   { auto map = co_await tenancies.read(); use(*map); }
//   { auto map = co_await tenancies.write(); map->erase(uid); }
//
// The lock must outlive its guards and waiters.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"

namespace base::async {

namespace detail {
class RwLockCore {
 public:
  bool try_read();
  bool try_write();
  Awaitable<void> read();
  Awaitable<void> write();
  void unlock_read();
  void unlock_write();

 private:
  struct Waiter {
    RwLockCore* core;
    bool writer;
  };
  static bool try_acquire(void* context);
  static void on_cancel(void* self) { static_cast<RwLockCore*>(self)->admit(); }
  // With the mutex held: lets in whoever is next in line and can enter now.
  void admit();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // A cancelled writer may have been all that held back the readers behind it.
  WaitList waiters_{&RwLockCore::on_cancel, this};
};
}  // namespace detail

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }

  const T& operator*() const { return lock_->value_; }
  const T* operator->() const { return &lock_->value_; }

  void unlock() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->core_.unlock_read();
  }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(RwLock<T>* lock) : lock_(lock) {}
  RwLock<T>* lock_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }

  T& operator*() const { return lock_->value_; }
  T* operator->() const { return &lock_->value_; }

  void unlock() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->core_.unlock_write();
  }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>* lock) : lock_(lock) {}
  RwLock<T>* lock_;
};

template <class T = std::monostate>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access. Cancel-safe.
  Awaitable<ReadGuard<T>> read() {
    co_await core_.read();
    co_return ReadGuard<T>(this);
  }
  // Exclusive access. Cancel-safe.
  Awaitable<WriteGuard<T>> write() {
    co_await core_.write();
    co_return WriteGuard<T>(this);
  }
  // Succeed only when no writer holds the lock and nobody waits.
  std::optional<ReadGuard<T>> try_read() {
    if (!core_.try_read()) return std::nullopt;
    return ReadGuard<T>(this);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_.try_write()) return std::nullopt;
    return WriteGuard<T>(this);
  }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;

  detail::RwLockCore core_;
  T value_{};
};

}  // namespace base::async
