#pragma once
// Which tenancy may hold the machine's tunnel. Routes and the adapter are
// the whole machine's, while a tenancy is one account's: while anybody has
// an active session, only the tenancies of the accounts holding one may;
// while nobody has (a headless machine, accounts over ssh without a
// terminal, lingering user services), only the tenancy that wanted the
// tunnel first may, until it lets it go. The others wait in the order they
// asked, and the first of them that still wants it takes it over.
//
//   holding.set_active(uids);                 // each push of the sessions
//   if (!holding.claim(uid)) ...              // the tenancy wants the tunnel
//   holding.release(uid);                     // ... no longer
//   holding.allowed(uid);                     // may it hold one now?
//
// Thread-safe; every call is short and never waits.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace manager::tenancies {

class TunnelHolding {
 public:
  // The uids of the tenancies whose accounts hold the active sessions.
  void set_active(std::vector<std::string> uids);
  // Whether the tenancy of `uid` may hold an enabled tunnel now.
  bool allowed(std::string_view uid) const;
  // The tenancy of `uid` wants the tunnel: it holds it when nobody does,
  // else it waits for it. Whether it may hold an enabled tunnel now.
  bool claim(std::string_view uid);
  // The tenancy of `uid` no longer wants the tunnel. When it held it, the
  // first tenancy still waiting takes it over; with no session known,
  // `on_handover` is then called (outside the lock): that tenancy may hold
  // its tunnel now, and the others are to be told again. With nobody
  // waiting, the tunnel is nobody's until the next claim.
  void release(std::string_view uid);
  // Set once, before any tenancy claims.
  void on_handover(std::function<void()> notify) { on_handover_ = std::move(notify); }

 private:
  bool allowed_locked(std::string_view uid) const;

  mutable std::mutex mutex_;
  std::vector<std::string> active_;
  std::optional<std::string> holder_;
  std::vector<std::string> waiting_;
  std::function<void()> on_handover_;
};

}  // namespace manager::tenancies
