#pragma once
// Internal: giving up a wait for work on the blocking pool. Such a wait
// cannot end before its work does, so an operation cancelled there would
// hold whoever waits for it until then. A `timeout` that must keep its
// deadline cancels its operation inside a `GiveUpBlocking` scope instead:
// a wait for blocking work that the cancellation reaches is given up. Its
// coroutine is then never resumed; once the work has ended, the work's
// result and the coroutine's frames are destroyed on the coroutine's
// executor. The frames outlive the work, so that the work may use what they
// hold.

#include <optional>
#include <source_location>

namespace base::async::detail {

// Gives up, for as long as it lives on the calling thread, every wait for
// blocking work that a cancellation emitted meanwhile on this thread reaches
// (a cancellation reaches the waits of its own executor synchronously).
class GiveUpBlocking {
 public:
  GiveUpBlocking();
  ~GiveUpBlocking();
  GiveUpBlocking(const GiveUpBlocking&) = delete;
  GiveUpBlocking& operator=(const GiveUpBlocking&) = delete;

  // Where the work of the first wait given up was handed over, if any was.
  const std::optional<std::source_location>& given_up() const { return given_up_; }

  // For a wait for blocking work that a cancellation reaches: whether a scope
  // is open on this thread, so that the wait is to be given up.
  static bool active();
  // Records, in the open scope, a wait given up.
  static void note(const std::source_location& where);

 private:
  GiveUpBlocking* outer_;
  std::optional<std::source_location> given_up_;
};

}  // namespace base::async::detail
