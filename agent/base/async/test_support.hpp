#pragma once
// Helpers shared by the unit tests of this library.

#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/awaitable.hpp"

// ASSERT_* returns, which a coroutine cannot; these end the coroutine.
#define CO_ASSERT_TRUE(condition)                            \
  if (!(condition)) {                                        \
    ADD_FAILURE() << "Expected true: " #condition;           \
    co_return;                                               \
  } else                                                     \
    (void)0
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))

namespace base::async::testing {

// Counts live instances, to show that values and coroutine frames are freed.
struct Track {
  static inline std::atomic<int> live{0};
  Track() { ++live; }
  Track(const Track&) { ++live; }
  Track& operator=(const Track&) = default;
  ~Track() { --live; }
};

// Lets every handler that is ready run first. On a runtime with one worker
// thread this is deterministic: whatever was posted before runs before the
// caller resumes.
inline Awaitable<void> settle(int rounds = 20) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace base::async::testing
