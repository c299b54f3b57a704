#pragma once
// Test support: a bounded wait, in real time, for what other threads make
// true (never for a timer: tests move the manual clock for those).

#include <chrono>
#include <functional>
#include <thread>

namespace base::async::testing {

// Checks `done` every `poll` (a millisecond unless a costly check asks for
// less often) until it holds (true) or `limit` of real time has passed
// (false): a safety net for a failing test.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace base::async::testing
