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
// Whichever way it goes, a deletion that has gone out and is not yet
// answered holds back the registration of the device's key that a fetch
// starts meanwhile (the service knows the peer by the key, and would take
// the new one away if the deletion reached it later), until it has its
// answer. A deletion itself never waits.
//
//   if (auto turn = deletions->add()) spawn(run_peer_deletions(..., std::move(*turn)));
//   ... in the task: while (turn.next(PeerDeletions::take)) delete with the session's token;
//   ... as a fetch that registers the peer starts: deletions->superseded();
//   ... each deletion task: auto unanswered = PeerDeletions::unanswered(deletions);
//   ... the registration: if (deletions->any_unanswered()) co_await deletions->all_answered();

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/folding_runner.hpp"
#include "base/async/rw_lock.hpp"

namespace manager::tenancies {

class PeerDeletions {
 public:
  using Turn = base::async::FoldingRunner<bool>::Turn;

  // Held by a deletion that has gone out until its answer has come.
  struct Unanswered {
    // Outlives `held`, which refers to it.
    std::shared_ptr<PeerDeletions> deletions;
    std::optional<base::async::ReadGuard<std::monostate>> held;
  };

  // A deletion goes out. It holds nothing back when a registration already
  // waits: asked for after that one, it is to reach the service after it.
  static Unanswered unanswered(std::shared_ptr<PeerDeletions> deletions) {
    auto held = deletions->unanswered_.try_read();
    return Unanswered{.deletions = std::move(deletions), .held = std::move(held)};
  }

  // Whether a deletion is unanswered (or a registration waits for one).
  bool any_unanswered() { return !unanswered_.try_write().has_value(); }
  // Waits until every deletion gone out before has its answer.
  base::async::Awaitable<void> all_answered() { (void)co_await unanswered_.write(); }

  // Asks for a deletion. A turn when none is running: the caller then
  // starts the task that makes them (`next(take)` until it gives false).
  std::optional<Turn> add() {
    return waiting_.add([](bool& waiting) {
      waiting = true;
      return true;
    });
  }

  // The peer is being registered again: the waiting deletion is dropped.
  void superseded() {
    waiting_.with_waiting([](bool& waiting) { waiting = false; });
  }

  // The deletion to make now, taken by a turn; false when none waits, and
  // the turn ends (the next `add` starts another, which makes what an
  // aborted turn left).
  static bool take(bool& waiting) { return std::exchange(waiting, false); }

 private:
  // Whether a deletion waits for the one on its way.
  base::async::FoldingRunner<bool> waiting_;
  // Read by each deletion gone out and not yet answered, written (for a
  // moment) by a registration.
  base::async::RwLock<> unanswered_;
};

using SharedPeerDeletions = std::shared_ptr<PeerDeletions>;

}  // namespace manager::tenancies
