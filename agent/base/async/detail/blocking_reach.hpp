#pragma once
// Internal: whether a cancellation reached a wait for work on the blocking
// pool. Such a wait cannot end before its work does, so a caller that must
// keep a deadline learns from this not to wait for the cancelled operation.

namespace base::async::detail {

// Notes, for as long as it lives on the calling thread, every wait for
// blocking work that a cancellation emitted meanwhile reaches (a
// cancellation reaches its waits synchronously, on the emitting thread).
class BlockingReach {
 public:
  BlockingReach();
  ~BlockingReach();
  BlockingReach(const BlockingReach&) = delete;
  BlockingReach& operator=(const BlockingReach&) = delete;

  bool reached() const { return reached_; }

  // Called by a wait for blocking work that a cancellation reaches.
  static void note();

 private:
  BlockingReach* outer_;
  bool reached_ = false;
};

}  // namespace base::async::detail
