#pragma once
// Broadcast channel: every receiver gets its own copy of every value sent
// after it subscribed, in order.
//
//   auto [tx, rx] = broadcast::channel<Event>(16);
//   auto rx2 = tx.subscribe();
//
// The channel keeps the last `capacity` values. A receiver that falls further
// behind is told "lagged by N" (N values it will never see) and then continues
// with the oldest value still kept. Sending never waits; with no receiver the
// send fails and gives the value back. When every sender is gone, receivers
// get what they have not read yet, then "channel closed". A value is dropped
// as soon as every receiver has read it or skipped past it.
//
// A moved-from handle is empty: destroy it or assign to it, nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"
#include "base/error/error.hpp"

namespace base::async::broadcast {

// No receiver is subscribed; the value is handed back.
template <class T>
struct SendError {
  T value;
  std::string_view message() const { return "channel has no receivers"; }
};

struct RecvError {
  enum class Kind {
    Closed,  // "channel closed"
    Lagged,  // "lagged by N": `skipped` values were lost to this receiver
  };
  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;

  std::string message() const {
    return kind == Kind::Closed ? std::string("channel closed") : "lagged by " + std::to_string(skipped);
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class Receiver;

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that still have to read it
  };

  struct RecvWait {
    Shared* shared;
    std::uint64_t* next;  // the receiver's cursor
    std::optional<T> value;
    std::optional<RecvError> error;
  };

  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }

  // With the mutex held: the receiver's next outcome, or false when it has
  // to wait. The last reader of a value takes it instead of copying.
  bool read(std::uint64_t& next, std::optional<T>& value, std::optional<RecvError>& error) {
    if (next < oldest()) {
      error = RecvError{RecvError::Kind::Lagged, oldest() - next};
      next = oldest();
      return true;
    }
    if (next < tail) {
      Slot& s = slot(next++);
      if (--s.unread == 0) {
        value = std::move(s.value);
        s.value.reset();
      } else {
        value = s.value;
      }
      return true;
    }
    if (senders == 0) {
      error = RecvError{RecvError::Kind::Closed, 0};
      return true;
    }
    return false;
  }

  static bool try_recv(void* context) {
    auto* wait = static_cast<RecvWait*>(context);
    return wait->shared->read(*wait->next, wait->value, wait->error);
  }

  // With the mutex held: forgets the unread values of a receiver going away;
  // values it was the last reader of go to `dropped`, destroyed unlocked.
  void release_receiver(std::uint64_t next, std::vector<T>& dropped) {
    --receivers;
    for (std::uint64_t seq = std::max(next, oldest()); seq < tail; ++seq) {
      Slot& s = slot(seq);
      if (--s.unread == 0 && s.value) {
        dropped.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
  }

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  async::detail::WaitList waiting;  // receivers that have read everything
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders != 0) return;
    using Wait = typename detail::Shared<T>::RecvWait;
    while (auto* wait = static_cast<Wait*>(shared_->waiting.front())) {
      wait->error = RecvError{RecvError::Kind::Closed, 0};
      shared_->waiting.pop_front();
    }
  }

  // Publishes `value` to every current receiver; gives the number of
  // receivers, or the value back when there is none. Never waits.
  Result<std::size_t, SendError<T>> send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::lock_guard lock(shared_->mutex);
    detail::Shared<T>& s = *shared_;
    if (s.receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    auto& slot = s.slot(s.tail);
    overwritten = std::move(slot.value);
    slot.value.emplace(std::move(value));
    slot.unread = s.receivers;
    ++s.tail;
    using Wait = typename detail::Shared<T>::RecvWait;
    while (auto* wait = static_cast<Wait*>(s.waiting.front())) {
      s.read(*wait->next, wait->value, wait->error);
      s.waiting.pop_front();
    }
    return s.receivers;
  }

  // A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::vector<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(shared_->mutex);
    shared_->release_receiver(next_, dropped);
  }

  // The next value, "lagged by N", or "channel closed". Cancel-safe.
  Awaitable<Result<T, RecvError>> recv() {
    detail::Shared<T>* s = shared_.get();
    typename detail::Shared<T>::RecvWait wait{s, &next_, std::nullopt, std::nullopt};
    if (!async::detail::WaitList::attempt_now(s->mutex, &detail::Shared<T>::try_recv, &wait)) {
      co_await s->waiting.wait(s->mutex, &detail::Shared<T>::try_recv, &wait);
    }
    if (wait.error) co_return std::unexpected(*wait.error);
    co_return std::move(*wait.value);
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(shared_->mutex);
  ++shared_->receivers;
  return Receiver<T>(shared_, shared_->tail);
}

// A channel keeping the last `capacity` values (0 is taken as 1), with one
// receiver subscribed.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  shared->receivers = 1;
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace base::async::broadcast
