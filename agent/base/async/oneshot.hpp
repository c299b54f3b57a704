#pragma once
// One-shot channel: carries at most one value, typically a reply.
//
//   auto [reply_tx, reply_rx] = oneshot::channel<Settings>();
//
// A sender destroyed without sending makes the receiver's `recv` fail with
// "closed without answer". Sending to a receiver that is gone fails and gives
// the value back.
//
// A moved-from handle is empty: destroy it or assign to it, nothing else.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"
#include "base/error/error.hpp"

namespace base::async::oneshot {

// The receiver is gone; the value is handed back.
template <class T>
struct SendError {
  T value;
  std::string_view message() const { return "channel closed"; }
};

struct RecvError {
  std::string_view message() const { return "closed without answer"; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct Shared {
  static bool settled(void* context) {
    auto* s = static_cast<Shared*>(context);
    return s->value.has_value() || s->sender_done;
  }

  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;
  async::detail::WaitList waiting;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Delivers the answer; consumes the sender.
  Result<void, SendError<T>> send(T value) && {
    std::shared_ptr<detail::Shared<T>> shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    shared->sender_done = true;
    if (shared->receiver_gone) return std::unexpected(SendError<T>{std::move(value)});
    shared->value.emplace(std::move(value));
    shared->waiting.pop_front();
    return {};
  }

  // True when the receiver is gone, so an answer would be wasted.
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

 private:
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->sender_done = true;
    shared_->waiting.pop_front();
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
  ~Receiver() {
    if (!shared_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    dropped = std::move(shared_->value);
  }

  // The answer, or "closed without answer" when the sender went away unsent
  // (also on a second call). Cancel-safe: a cancelled wait takes nothing.
  Awaitable<Result<T, RecvError>> recv() {
    detail::Shared<T>* s = shared_.get();
    if (!async::detail::WaitList::attempt_now(s->mutex, &detail::Shared<T>::settled, s)) {
      co_await s->waiting.wait(s->mutex, &detail::Shared<T>::settled, s);
    }
    std::optional<T> value;
    {
      std::lock_guard lock(s->mutex);
      value = std::move(s->value);
      s->value.reset();
    }
    if (!value) co_return std::unexpected(RecvError{});
    co_return std::move(*value);
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace base::async::oneshot
