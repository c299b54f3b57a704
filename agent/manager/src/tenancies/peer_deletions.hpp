#pragma once
// The peer deletions that a tenancy's Disconnects ask of the management
// service, made one at a time. A tray may send Disconnect as fast as it
// likes: a request per Disconnect would let it hold as many connections to
// the service open as it wishes, and the agent's descriptors with them. So
// while a deletion is on its way, the Disconnects made meanwhile share one
// waiting deletion, which goes out once the running one has ended (the peer
// may have been registered again after the running one was sent). It takes
// the session's token when it goes out.
//
// A connect that registers the peer again drops the waiting deletion: made
// after the registration, it would take the new peer away and leave the
// tunnel up but dead. The running one goes on (it was asked for before the
// connect); a Disconnect after the connect asks again.
//
// A logout's deletion is none of these: it carries the token in hand, whose
// session the logout ends, so it goes out with the client's ends of
// sessions, ahead of that session's own (session_ends.hpp).
//
// Whichever way it goes, a deletion on its way holds back the registration
// of the device's key that a fetch starts meanwhile (the service knows the
// peer by the key, and would take the new one away if the deletion reached
// it later), until it has its answer. A deletion itself never waits.
//
//   if (deletions->add()) spawn(run_peer_deletions(..., deletions));
//   ... in the task: while (deletions->next()) delete with the session's token;
//   ... as a fetch that registers the peer starts: deletions->superseded();
//   ... each deletion task: auto on_its_way = PeerDeletions::going_out(deletions);
//   ... the registration: co_await deletions->answered(); then register.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/rw_lock.hpp"

namespace manager::tenancies {

class PeerDeletions {
 public:
  // Held by a deletion task until its answer has come.
  struct OnItsWay {
    // Outlives `held`, which refers to it.
    std::shared_ptr<PeerDeletions> deletions;
    std::optional<base::async::ReadGuard<std::monostate>> held;
  };

  // A deletion goes out. It holds nothing back when a registration already
  // waits: asked for after that one, it is to reach the service after it.
  static OnItsWay going_out(std::shared_ptr<PeerDeletions> deletions) {
    auto held = deletions->on_their_way_.try_read();
    return OnItsWay{.deletions = std::move(deletions), .held = std::move(held)};
  }

  // Whether a deletion is on its way (or a registration waits for one).
  bool on_their_way() { return !on_their_way_.try_write().has_value(); }
  // Waits until every deletion gone out before has its answer.
  base::async::Awaitable<void> answered() { (void)co_await on_their_way_.write(); }

  // Asks for a deletion. True when none is running: the caller then starts
  // the task that makes them (`next` until it gives false).
  bool add() {
    const std::lock_guard lock(mutex_);
    waiting_ = true;
    return !std::exchange(running_, true);
  }

  // The peer is being registered again: the waiting deletion is dropped.
  void superseded() {
    const std::lock_guard lock(mutex_);
    waiting_ = false;
  }

  // Whether a deletion is to be made now; false when none waits, and the
  // task ends (the next `add` starts another).
  bool next() {
    const std::lock_guard lock(mutex_);
    if (std::exchange(waiting_, false)) return true;
    running_ = false;
    return false;
  }

  // The task ended before `next` gave false (it was aborted): the next `add`
  // starts another, which makes what still waits.
  void abandoned() {
    const std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  std::mutex mutex_;
  bool waiting_ = false;
  bool running_ = false;
  // Read by each deletion on its way, written (for a moment) by a
  // registration.
  base::async::RwLock<> on_their_way_;
};

using SharedPeerDeletions = std::shared_ptr<PeerDeletions>;

}  // namespace manager::tenancies
