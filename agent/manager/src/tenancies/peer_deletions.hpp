#pragma once
// The peer deletions a tenancy asks of the management service, made one at
// a time. Every Disconnect asks for one, and a tray may send Disconnect as
// fast as it likes: a request per Disconnect would let it hold as many
// connections to the service open as it wishes, and the agent's descriptors
// with them. So while a deletion is on its way, the requests made meanwhile
// wait as the next one, which a later request joins; the next goes out once
// the running one has ended, since the peer may have been registered again
// after the running one was sent.
//
// A request either carries a token of its own (the session is going away)
// or takes the session's when it goes out. Both kinds wait side by side, so
// that neither stands in for the other: the newest token of the first kind,
// and one request of the second.
//
//   if (deletions->add(token)) spawn(run_peer_deletions(..., deletions));
//   ... in the task: while (auto next = deletions->next()) delete with *next;

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/secret/secret.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"

namespace manager::tenancies {

class PeerDeletions {
 public:
  // The token a deletion is made with; none: the session's when it goes out.
  using Token = std::optional<clients::marrowgate::ApiResult<base::Secret>>;

  // Adds a request. True when no deletion is running: the caller then starts
  // the task that makes them (`next` until it gives none).
  bool add(Token token) {
    const std::lock_guard lock(mutex_);
    if (token) {
      with_token_ = std::move(token);
    } else {
      with_session_ = true;
    }
    return !std::exchange(running_, true);
  }

  // The next deletion to make; none when nothing waits, and the task ends
  // (the next `add` starts another).
  std::optional<Token> next() {
    const std::lock_guard lock(mutex_);
    if (with_token_) return std::exchange(with_token_, std::nullopt);
    if (std::exchange(with_session_, false)) return Token{};
    running_ = false;
    return std::nullopt;
  }

  // The task ended before `next` gave none (it was aborted): the next `add`
  // starts another, which makes what still waits.
  void abandoned() {
    const std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  std::mutex mutex_;
  Token with_token_;
  bool with_session_ = false;
  bool running_ = false;
};

using SharedPeerDeletions = std::shared_ptr<PeerDeletions>;

}  // namespace manager::tenancies
