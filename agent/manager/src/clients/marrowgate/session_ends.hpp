#pragma once
// The sessions of a client that have ended here (logged out of, or replaced
// by a new sign-in) and that the service is still to be told of, told one
// at a time. A tray may sign in and out as fast as the service answers: a
// request per logout, each held as long as the service takes to answer,
// would let it keep as many connections open as it likes, and the agent's
// descriptors with them. So one request is on its way at a time; the
// sessions ended meanwhile wait, each for a request of its own (the service
// keeps a session it is not told of live until its tokens expire), at most
// kMostWaiting of them: past that, the oldest is left to expire.
//
// A logout's peer deletion goes first: it is made with the token of the
// session that ends, so it must reach the service before that session's
// end. The device has one peer: a deletion still waiting is replaced by a
// later one (whose session ends after it).
//
//   ends->add(token, deletion);
//   if (auto turn = ends->claim()) spawn(task: while (auto step = SessionEnds::next(turn)) make it;);

#include <cstddef>
#include <deque>
#include <optional>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/folding_runner.hpp"
#include "base/secret/secret.hpp"

namespace manager::clients::marrowgate {

class SessionEnds {
 public:
  static constexpr std::size_t kMostWaiting = 64;

  // A step of the task: a peer deletion, or the access token of a session
  // to end.
  using Step = std::variant<base::async::Awaitable<void>, base::Secret>;

  struct Waiting {
    std::optional<base::async::Awaitable<void>> deletion;
    std::deque<base::Secret> tokens;
  };
  using Turn = base::async::FoldingRunner<Waiting>::Turn;

  // Queues the end of `token`'s session, after `deletion` when one is given.
  // False when the oldest waiting session was left to expire to make room.
  bool add(base::Secret token, std::optional<base::async::Awaitable<void>> deletion = std::nullopt);

  // A turn when something waits and no task makes it: the caller then
  // starts the task that does (`next` until none).
  std::optional<Turn> claim();

  // The turn's next step; none when nothing waits, and the turn ends (the
  // next `claim` starts another, which makes what an aborted turn left).
  static std::optional<Step> next(Turn& turn);

 private:
  base::async::FoldingRunner<Waiting> runner_;
};

}  // namespace manager::clients::marrowgate
