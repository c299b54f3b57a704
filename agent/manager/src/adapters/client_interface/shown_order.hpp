#pragma once
// The order of what one tray is shown. Each State and Connection shows the
// tenancy as its loop stood after some number of commands (the view's
// `handled`); the connection's tasks build them side by side, and they may
// be done out of order. One older than a record already written would take
// the tray back (Wi-Fi protection off right after the tray switched it on,
// Disconnecting after Disconnected): it is not written.

#include <cstdint>
#include <mutex>

namespace manager::adapters::client_interface {

class ShownOrder {
 public:
  enum class Verdict {
    Written,
    // A newer State went out: it shows all this one would.
    Superseded,
    // Only a newer Connection went out: the State is to be built again.
    Stale,
  };

  // Calls `write` for a State of `handled` unless the tray was shown newer;
  // the check and the write are one step.
  template <class Write>
  Verdict state(std::uint64_t handled, Write&& write) {
    const std::lock_guard lock(mutex_);
    if (handled < newest_state_) return Verdict::Superseded;
    if (handled < newest_) return Verdict::Stale;
    newest_state_ = handled;
    newest_ = handled;
    write();
    return Verdict::Written;
  }

  // Calls `write` for a Connection of `handled` unless the tray was shown
  // a newer State or Connection. True when written.
  template <class Write>
  bool connection(std::uint64_t handled, Write&& write) {
    const std::lock_guard lock(mutex_);
    if (handled < newest_) return false;
    newest_ = handled;
    write();
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t newest_state_ = 0;
  std::uint64_t newest_ = 0;
};

}  // namespace manager::adapters::client_interface
