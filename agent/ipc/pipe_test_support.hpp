#pragma once
// Helpers of the pipe server's tests: frames written by hand, a runtime with
// one worker (so that "let everything ready run" is deterministic), and
// waits bounded in real time for tasks that end on their own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "ipc/frame.hpp"
#include "ipc/test_support.hpp"

namespace ipc::testing {

// The frame of `wrapper`.
inline std::vector<std::uint8_t> frame_of(const MessageWrapper& wrapper) {
  std::vector<std::uint8_t> out;
  append_frame(wrapper, out);
  return out;
}

// A frame around arbitrary payload bytes.
inline std::vector<std::uint8_t> raw_frame(const std::vector<std::uint8_t>& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Lets every handler that is ready run on the one-worker runtime.
inline void settle(base::async::Runtime& runtime) { runtime.block_on(base::async::testing::settle(50)); }

// Checks `condition` until it holds, for at most 10 s of real time; for
// conditions that other threads make true.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ipc::testing
