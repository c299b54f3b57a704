/*
 * Keeps entries for one writer in a single deque, with counts of its replies and unasked messages,
 * under one mutex. A push first lets make_room_for replace, join or discard unasked entries, then
 * appends and serves a writer that is already parked. Popping runs the same try_pop at once or
 * after parking, so taking an entry, lowering its count and letting waiting requests go on is one
 * step under the lock.
 */
#include "ipc/outgoing.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace ipc {
namespace {

// Unasked messages of which only the latest counts.
bool replaced_by_newer(const Message& message) {
  return std::holds_alternative<msg::State>(message) || std::holds_alternative<msg::TrafficData>(message);
}

}  // namespace

bool OutgoingQueue::make_room_for(const MessageWrapper& message, std::deque<Entry>& gone) {
  const auto unsolicited_of_kind = [&](const Entry& entry) {
    return entry.kind == Kind::Unsolicited && entry.message.msg.index() == message.msg.index();
  };
  if (std::holds_alternative<msg::ShowWindow>(message.msg)) {
    return std::ranges::none_of(entries_, unsolicited_of_kind);
  }
  if (replaced_by_newer(message.msg)) {
    // Taken out and put at the end: what followed the older one came
    // before the newer one, and stays before it.
    if (auto older = std::ranges::find_if(entries_, unsolicited_of_kind); older != entries_.end()) {
      // A replaced message is not added to dropped_: its newer version still reaches the tray, so
      // nothing is reported as lost.
      gone.push_back(std::move(*older));
      entries_.erase(older);
      --unsolicited_;
    }
    return true;
  }
  if (unsolicited_ >= kUnsolicitedCapacity) {
    // At most one unasked State is queued, since a newer one replaces it, so a full queue of 16
    // has another entry to give up.
    auto oldest = std::ranges::find_if(entries_, [](const Entry& entry) {
      return entry.kind == Kind::Unsolicited && !std::holds_alternative<msg::State>(entry.message.msg);
    });
    if (oldest != entries_.end()) {
      gone.push_back(std::move(*oldest));
      entries_.erase(oldest);
      --unsolicited_;
      ++dropped_;
    }
  }
  return true;
}

bool OutgoingQueue::push(MessageWrapper message, Kind kind) {
  // Destroyed once the lock is released: a message may be large.
  std::deque<Entry> gone;
  const std::lock_guard lock(mutex_);
  if (closed_) return false;
  // A joined ShowWindow counts as success, because false tells the caller that the queue is
  // closed.
  if (kind == Kind::Unsolicited && !make_room_for(message, gone)) return true;
  entries_.push_back(Entry{std::move(message), kind});
  ++(kind == Kind::Reply ? replies_ : unsolicited_);
  serve_writer();
  return true;
}

bool OutgoingQueue::try_pop(void* context) {
  auto* wait = static_cast<PopWait*>(context);
  OutgoingQueue& queue = *wait->queue;
  // Closed and empty ends the wait with next unset, which pop returns as none.
  if (queue.entries_.empty()) return queue.closed_;
  Entry& front = queue.entries_.front();
  if (front.kind == Kind::Reply) {
    --queue.replies_;
    // The request whose reply this frees room for may be taken now.
    while (!queue.room_.empty() && queue.replies_ < kReplyCapacity) queue.room_.pop_front();
  } else {
    --queue.unsolicited_;
  }
  // The drop count leaves with this entry and restarts at zero, so a drop is reported once.
  wait->next = Next{std::move(front.message), std::exchange(queue.dropped_, 0)};
  queue.entries_.pop_front();
  return true;
}

bool OutgoingQueue::try_room(void* context) {
  const auto* queue = static_cast<const OutgoingQueue*>(context);
  return queue->closed_ || queue->replies_ < kReplyCapacity;
}

void OutgoingQueue::serve_writer() {
  if (auto* wait = static_cast<PopWait*>(writer_.front()); wait && try_pop(wait)) writer_.pop_front();
}

base::async::Awaitable<std::optional<OutgoingQueue::Next>> OutgoingQueue::pop() {
  // Lives in the coroutine frame, so the pointer given to the wait list stays valid while pop is
  // suspended.
  PopWait wait{this, std::nullopt};
  if (!base::async::detail::WaitList::attempt_now(mutex_, &try_pop, &wait)) {
    co_await writer_.wait(mutex_, &try_pop, &wait);
  }
  co_return std::move(wait.next);
}

base::async::Awaitable<void> OutgoingQueue::wait_for_room() {
  if (base::async::detail::WaitList::attempt_now(mutex_, &try_room, this)) co_return;
  co_await room_.wait(mutex_, &try_room, this);
}

void OutgoingQueue::close() {
  const std::lock_guard lock(mutex_);
  // Set before serving the writer: on an empty queue try_pop would otherwise report nothing, and
  // the writer would stay parked.
  closed_ = true;
  serve_writer();
  while (!room_.empty()) room_.pop_front();
}

std::size_t OutgoingQueue::replies_waiting() const {
  const std::lock_guard lock(mutex_);
  return replies_;
}

}  // namespace ipc
