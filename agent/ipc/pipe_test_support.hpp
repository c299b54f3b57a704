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

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/async/test_support.hpp"
#include "ipc/frame.hpp"
#include "ipc/test_support.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"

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

using base::async::testing::eventually;

// The next whole frame the agent wrote to `pipe`; none when nothing came in
// 10 s of real time or the agent's write half went first.
inline std::optional<std::vector<std::uint8_t>> written_frame(base::async::Runtime& runtime,
                                                              manager::platform::fake::FakePipe& pipe) {
  static base::async::SystemClock real;
  auto header = runtime.block_on(base::async::timeout(real, std::chrono::seconds(10), pipe.receive(4)));
  if (!header || header->size() != 4) return std::nullopt;
  const std::size_t n = (std::size_t{(*header)[0]} << 24) | (std::size_t{(*header)[1]} << 16) |
                        (std::size_t{(*header)[2]} << 8) | (*header)[3];
  auto payload = runtime.block_on(pipe.receive(n));
  if (payload.size() != n) return std::nullopt;
  std::vector<std::uint8_t> whole = std::move(*header);
  whole.insert(whole.end(), payload.begin(), payload.end());
  return whole;
}

// The next message the agent wrote to `pipe`, decoded.
inline std::optional<MessageWrapper> written_message(base::async::Runtime& runtime,
                                                     manager::platform::fake::FakePipe& pipe) {
  auto frame = written_frame(runtime, pipe);
  if (!frame) return std::nullopt;
  auto wrapper = deserialize_message_wrapper(std::span(*frame).subspan(kFrameHeaderSize));
  if (!wrapper) return std::nullopt;
  return std::move(*wrapper);
}

}  // namespace ipc::testing
