#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = mpsc::channel<Command>(16);
//
// `send` waits for room (senders are served in arrival order), `try_send`
// never waits, `blocking_send` blocks an OS thread that is not a runtime
// thread. Closing is seen by both ends: after `Receiver::close()` or the
// receiver's destruction every send fails with "channel closed" and gives the
// value back; once every `Sender` is gone the receiver still gets what is
// buffered, then "channel closed". Values are destroyed outside the channel's
// lock, so a value may itself hold a sender of the same channel.
//
// A moved-from handle is empty: destroy it or assign to it, nothing else.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"
#include "base/error/error.hpp"

namespace base::async::mpsc {

// The value could not be sent because the channel is closed; it is handed back.
template <class T>
struct SendError {
  T value;
  std::string_view message() const { return "channel closed"; }
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  std::string_view message() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

// Every sender is gone (or the receiver closed) and nothing is buffered.
struct RecvError {
  std::string_view message() const { return "channel closed"; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

struct TryRecvError {
  enum class Kind { Empty, Closed };
  Kind kind;
  std::string_view message() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  // A parked sender; the receiver moves its value in when room appears.
  struct SendWait {
    Shared* shared;
    T* value;
    bool closed = false;
  };
  // A parked receiver; a sender hands it the value directly.
  struct RecvWait {
    Shared* shared;
    std::optional<T> value;
    bool closed = false;
  };

  // With the mutex held: queues `value`, or hands it to the waiting receiver.
  void deliver(T&& value) {
    accepted.fetch_add(1);
    if (auto* waiting = static_cast<RecvWait*>(receivers.front())) {
      waiting->value.emplace(std::move(value));
      receivers.pop_front();
    } else {
      buffer.push_back(std::move(value));
    }
  }

  // With the mutex held: takes the oldest value and lets the first parked
  // sender's value take the freed place.
  std::optional<T> take() {
    if (buffer.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer.front()));
    buffer.pop_front();
    if (auto* waiting = static_cast<SendWait*>(senders_waiting.front())) {
      accepted.fetch_add(1);
      buffer.push_back(std::move(*waiting->value));
      senders_waiting.pop_front();
    }
    return value;
  }

  // With the mutex held.
  void close_for_senders() {
    closed = true;
    while (auto* waiting = static_cast<SendWait*>(senders_waiting.front())) {
      waiting->closed = true;
      senders_waiting.pop_front();
    }
  }

  static bool try_send(void* context) {
    auto* wait = static_cast<SendWait*>(context);
    Shared& s = *wait->shared;
    if (s.closed) {
      wait->closed = true;
      return true;
    }
    if (s.buffer.size() >= s.capacity) return false;
    s.deliver(std::move(*wait->value));
    return true;
  }

  static bool try_recv(void* context) {
    auto* wait = static_cast<RecvWait*>(context);
    Shared& s = *wait->shared;
    wait->value = s.take();
    if (wait->value) return true;
    if (s.closed || s.senders == 0) {
      wait->closed = true;
      return true;
    }
    return false;
  }

  std::mutex mutex;
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver: no more sends accepted
  // Values ever queued or handed over; only grows, read without the mutex.
  std::atomic<std::uint64_t> accepted{0};
  async::detail::WaitList senders_waiting;
  async::detail::WaitList receivers;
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
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues `value`. Fails with the value when the
  // channel is or becomes closed.
  Awaitable<Result<void, SendError<T>>> send(T value) {
    detail::Shared<T>* s = shared_.get();
    typename detail::Shared<T>::SendWait wait{s, &value};
    if (!async::detail::WaitList::attempt_now(s->mutex, &detail::Shared<T>::try_send, &wait)) {
      co_await s->senders_waiting.wait(s->mutex, &detail::Shared<T>::try_send, &wait);
    }
    if (wait.closed) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return Result<void, SendError<T>>{};
  }

  // Queues `value` if there is room now.
  Result<void, TrySendError<T>> try_send(T value) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    if (shared_->buffer.size() >= shared_->capacity) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }
    shared_->deliver(std::move(value));
    return {};
  }

  // For an OS thread outside the runtime (never a runtime thread, which it
  // would block): waits for room by blocking the thread.
  Result<void, SendError<T>> blocking_send(T value) {
    detail::Shared<T>* s = shared_.get();
    typename detail::Shared<T>::SendWait wait{s, &value};
    std::unique_lock lock(s->mutex);
    s->senders_waiting.wait_blocking(lock, &detail::Shared<T>::try_send, &wait);
    if (wait.closed) return std::unexpected(SendError<T>{std::move(value)});
    return {};
  }

  // How many values the channel has taken so far, from every sender: a
  // receiver that has taken as many has seen everything sent before this
  // call.
  std::uint64_t accepted() const { return shared_->accepted.load(); }

  // True once the receiver closed the channel or is gone.
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

 private:
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) {
      if (auto* waiting = static_cast<typename detail::Shared<T>::RecvWait*>(shared_->receivers.front())) {
        waiting->closed = true;
        shared_->receivers.pop_front();
      }
    }
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  // Closes the channel and drops what is still buffered.
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->close_for_senders();
    dropped.swap(shared_->buffer);
  }

  // The next value; "channel closed" once every sender is gone (or the
  // channel was closed) and the buffer is drained. Cancel-safe: a cancelled
  // receive takes nothing.
  Awaitable<Result<T, RecvError>> recv() {
    detail::Shared<T>* s = shared_.get();
    typename detail::Shared<T>::RecvWait wait{s, std::nullopt};
    if (!async::detail::WaitList::attempt_now(s->mutex, &detail::Shared<T>::try_recv, &wait)) {
      co_await s->receivers.wait(s->mutex, &detail::Shared<T>::try_recv, &wait);
    }
    if (wait.value) co_return std::move(*wait.value);
    co_return std::unexpected(RecvError{});
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (auto value = shared_->take()) return std::move(*value);
    if (shared_->closed || shared_->senders == 0) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
    return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
  }

  // Refuses further sends (senders waiting for room fail now); what is
  // buffered can still be received.
  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->close_for_senders();
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A channel holding at most `capacity` values (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace base::async::mpsc
