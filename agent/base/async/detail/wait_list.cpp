#include "base/async/detail/wait_list.hpp"

#include <condition_variable>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async::detail {

namespace {
using boost::system::error_code;
}  // namespace

struct WaitList::Node {
  explicit Node(void* context) : context(context) {}
  virtual ~Node() = default;
  // Called once, under the owner's mutex, after the node left the list.
  virtual void wake(error_code ec) = 0;

  void* context;
  Node* prev = nullptr;
  Node* next = nullptr;
  bool queued = false;
};

namespace {

// Resumes a waiter as a continuation of whatever woke it: on a runtime thread
// it is queued to run on that same thread once the current handler returns,
// instead of waking an idle thread to run it while this one goes idle. Each
// such hand-off between two threads costs a sleeping core's wake-up, which is
// most of a tray's round trip on a quiet machine. It never runs inline, and
// the runtime still wakes another thread when work piles up; from a thread
// outside the runtime it is an ordinary post.
template <class Executor, class Function>
void resume(const Executor& executor, Function&& function) {
  boost::asio::defer(executor, std::forward<Function>(function));
}

// A parked coroutine. Once woken, the node lives on inside the queued
// completion: the coroutine's cancellation slot still points at it until the
// completion runs (on the same strand, which clears the slot).
template <class Handler>
struct CoroNode final : WaitList::Node {
  CoroNode(void* context, Handler handler) : Node(context), handler(std::move(handler)) {}

  void wake(error_code ec) override {
    std::unique_ptr<CoroNode> self(this);
    auto executor = boost::asio::get_associated_executor(handler);
    resume(executor, [self = std::move(self), ec]() mutable {
      Handler h = std::move(self->handler);
      std::move(h)(ec);
    });
  }

  Handler handler;
};

struct ThreadNode final : WaitList::Node {
  using Node::Node;
  void wake(error_code) override {
    woken = true;
    cv.notify_one();
  }
  std::condition_variable cv;
  bool woken = false;
};

}  // namespace

struct WaitList::CancelHook {
  WaitList* list;
  std::mutex* mutex;
  Node* node;

  void operator()(boost::asio::cancellation_type_t type) const {
    if ((type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) return;
    std::lock_guard lock(*mutex);
    if (!node->queued) return;  // already served; its completion is on its way
    list->unlink(node);
    node->wake(boost::asio::error::operation_aborted);
    if (list->on_cancel_ != nullptr) list->on_cancel_(list->owner_);
  }
};

WaitList::~WaitList() {
  while (head_ != nullptr) {
    Node* node = head_;
    unlink(node);
    node->wake(boost::asio::error::operation_aborted);
  }
}

Awaitable<void> WaitList::wait(std::mutex& mutex, Attempt attempt, void* context) {
  auto initiation = [this, &mutex, attempt, context](auto handler) {
    using Handler = decltype(handler);
    std::unique_lock lock(mutex);
    if (attempt != nullptr && attempt(context)) {
      lock.unlock();
      auto executor = boost::asio::get_associated_executor(handler);
      resume(executor, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_unique<CoroNode<Handler>>(context, std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelHook>(this, &mutex, node.get());
    link(node.release());
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      std::move(initiation), boost::asio::use_awaitable);
}

void WaitList::wait_blocking(std::unique_lock<std::mutex>& lock, Attempt attempt, void* context) {
  if (attempt != nullptr && attempt(context)) return;
  ThreadNode node(context);
  link(&node);
  node.cv.wait(lock, [&] { return node.woken; });
}

void* WaitList::front() const { return head_ == nullptr ? nullptr : head_->context; }

void WaitList::pop_front() {
  if (head_ == nullptr) return;
  Node* node = head_;
  unlink(node);
  node->wake(error_code{});
}

void WaitList::wake(void* context) {
  for (Node* node = head_; node != nullptr; node = node->next) {
    if (node->context != context) continue;
    unlink(node);
    node->wake(error_code{});
    return;
  }
}

void WaitList::for_each(void (*visit)(void* context, void* arg), void* arg) const {
  for (Node* node = head_; node != nullptr; node = node->next) visit(node->context, arg);
}

void WaitList::link(Node* node) {
  node->prev = tail_;
  node->next = nullptr;
  if (tail_ != nullptr) tail_->next = node; else head_ = node;
  tail_ = node;
  node->queued = true;
  ++size_;
}

void WaitList::unlink(Node* node) {
  if (node->prev != nullptr) node->prev->next = node->next; else head_ = node->next;
  if (node->next != nullptr) node->next->prev = node->prev; else tail_ = node->prev;
  node->prev = node->next = nullptr;
  node->queued = false;
  --size_;
}

}  // namespace base::async::detail
