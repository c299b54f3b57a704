/*
 * Keeps the queue of ended sessions inside the folding runner's waiting state, which add, claim
 * and next reach only through callbacks given to the runner. Tokens leave in the order they came,
 * after a waiting deletion.
 */
#include "manager/src/clients/marrowgate/session_ends.hpp"

#include <utility>

namespace manager::clients::marrowgate {

bool SessionEnds::add(base::Secret token, std::optional<base::async::Awaitable<void>> deletion) {
  // Destroyed after the lock is released: it gives up its hold on the
  // peer's registration.
  std::optional<base::async::Awaitable<void>> replaced;
  return runner_.with_waiting([&](Waiting& waiting) {
    if (deletion) replaced = std::exchange(waiting.deletion, std::move(deletion));
    waiting.tokens.push_back(std::move(token));
    // The new token is already counted: with 64 waiting, the 65th drops the front one and the
    // result is false.
    if (waiting.tokens.size() <= kMostWaiting) return true;
    waiting.tokens.pop_front();
    return false;
  });
}

std::optional<SessionEnds::Turn> SessionEnds::claim() {
  return runner_.add([](const Waiting& waiting) { return waiting.deletion || !waiting.tokens.empty(); });
}

std::optional<SessionEnds::Step> SessionEnds::next(Turn& turn) {
  return turn.next([](Waiting& waiting) -> std::optional<Step> {
    // Tested before the tokens on each step, so a deletion added while a task runs still overtakes
    // the queued tokens.
    if (waiting.deletion) {
      Step step = std::move(*waiting.deletion);
      waiting.deletion.reset();
      return step;
    }
    if (!waiting.tokens.empty()) {
      Step step = std::move(waiting.tokens.front());
      waiting.tokens.pop_front();
      return step;
    }
    return std::nullopt;
  });
}

}  // namespace manager::clients::marrowgate
