#include "manager/src/clients/marrowgate/session_ends.hpp"

#include <utility>

namespace manager::clients::marrowgate {

bool SessionEnds::add(base::Secret token, std::optional<base::async::Awaitable<void>> deletion) {
  std::optional<base::async::Awaitable<void>> replaced;
  const std::lock_guard lock(mutex_);
  if (deletion) {
    // Destroyed after the lock is released: it gives up its hold on the
    // peer's registration.
    replaced = std::exchange(deletion_, std::move(deletion));
  }
  tokens_.push_back(std::move(token));
  if (tokens_.size() <= kMostWaiting) return true;
  tokens_.pop_front();
  return false;
}

bool SessionEnds::claim() {
  const std::lock_guard lock(mutex_);
  if (running_ || (!deletion_ && tokens_.empty())) return false;
  running_ = true;
  return true;
}

std::optional<SessionEnds::Step> SessionEnds::next() {
  const std::lock_guard lock(mutex_);
  if (deletion_) {
    Step step = std::move(*deletion_);
    deletion_.reset();
    return step;
  }
  if (!tokens_.empty()) {
    Step step = std::move(tokens_.front());
    tokens_.pop_front();
    return step;
  }
  running_ = false;
  return std::nullopt;
}

void SessionEnds::abandoned() {
  const std::lock_guard lock(mutex_);
  running_ = false;
}

}  // namespace manager::clients::marrowgate
