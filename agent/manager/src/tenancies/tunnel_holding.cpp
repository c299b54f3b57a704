/*
 * A non-empty list of active uids alone decides who may hold the tunnel; the holder and its queue
 * are kept up to date meanwhile, and decide once that list is empty.
 */
#include "manager/src/tenancies/tunnel_holding.hpp"

#include <algorithm>

namespace manager::tenancies {
namespace {

bool contains(const std::vector<std::string>& uids, std::string_view uid) {
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

}  // namespace

void TunnelHolding::set_active(std::vector<std::string> uids) {
  const std::lock_guard lock(mutex_);
  active_ = std::move(uids);
}

bool TunnelHolding::allowed(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  return allowed_locked(uid);
}

// The caller already holds mutex_, which is not recursive, so claim cannot go through allowed.
bool TunnelHolding::allowed_locked(std::string_view uid) const {
  if (!active_.empty()) return contains(active_, uid);
  return !holder_ || *holder_ == uid;
}

bool TunnelHolding::claim(std::string_view uid) {
  const std::lock_guard lock(mutex_);
  if (!holder_) {
    holder_ = std::string(uid);
  } else if (*holder_ != uid && !contains(waiting_, uid)) {
    waiting_.emplace_back(uid);
  }
  return allowed_locked(uid);
}

void TunnelHolding::release(std::string_view uid) {
  {
    const std::lock_guard lock(mutex_);
    std::erase(waiting_, uid);
    if (!holder_ || *holder_ != uid) return;
    holder_.reset();
    // Nobody waits: a tenancy that wants the tunnel later claims it then.
    if (waiting_.empty()) return;
    // With A holding and B, C waiting, release(A) makes B the holder and leaves C queued.
    holder_ = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    // While sessions are known the holder decides nothing: nobody's
    // permission changed.
    if (!active_.empty()) return;
  }
  // The lock is gone by now, so the callback may call allowed without deadlocking.
  if (on_handover_) on_handover_();
}

}  // namespace manager::tenancies
