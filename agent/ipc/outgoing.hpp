#pragma once
// What the agent has queued for one tray, drained in order by the
// connection's writer.
//
// A reply to the tray's own request is kept until it is written: the tray
// waits for it. What the agent sends unasked gives way instead. A State or
// traffic figures replace one of their kind still queued (the tray is shown
// the latest), a ShowWindow joins one still queued (a burst of them shows
// the window once), and past kUnsolicitedCapacity unasked messages the
// oldest of them goes, but for the State, which is the tray's answer to a
// RequestState. Replies are held in bounds where they are made: a tray's
// next request is taken only once fewer than kReplyCapacity of its replies
// wait (`wait_for_room`), so a tray that asks without reading stops being
// read.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/async/awaitable.hpp"
#include "base/async/detail/wait_list.hpp"
#include "ipc/message.hpp"

namespace ipc {

inline constexpr std::size_t kUnsolicitedCapacity = 16;
inline constexpr std::size_t kReplyCapacity = 16;

class OutgoingQueue {
 public:
  enum class Kind { Reply, Unsolicited };

  struct Next {
    MessageWrapper message;
    // Unasked messages dropped since the last one taken.
    std::uint64_t dropped = 0;
  };

  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;
  ~OutgoingQueue() = default;

  // Queues `message` for the writer; false once the queue is closed.
  // Thread-safe; never waits.
  bool push(MessageWrapper message, Kind kind);
  // The next message for the one writer; none once the queue is closed and
  // empty. Cancel-safe.
  base::async::Awaitable<std::optional<Next>> pop();
  // Returns once fewer than kReplyCapacity replies wait, or the queue is
  // closed. Cancel-safe.
  base::async::Awaitable<void> wait_for_room();
  // No sender is left: the writer takes what is queued, then none.
  void close();

  // Replies queued and not yet taken by the writer.
  std::size_t replies_waiting() const;

 private:
  struct Entry {
    MessageWrapper message;
    Kind kind = Kind::Unsolicited;
  };
  struct PopWait {
    OutgoingQueue* queue = nullptr;
    std::optional<Next> next;
  };

  // Under the mutex: the waiter's outcome, or false when it has to wait.
  static bool try_pop(void* context);
  static bool try_room(void* context);
  // Under the mutex: hands the parked writer the front entry, if any.
  void serve_writer();
  // Under the mutex: the unasked message `message` replaces or joins what
  // is queued; true when it is to be queued as well.
  bool make_room_for(const MessageWrapper& message, std::deque<Entry>& gone);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t replies_ = 0;
  std::size_t unsolicited_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  base::async::detail::WaitList writer_;
  base::async::detail::WaitList room_;
};

}  // namespace ipc
