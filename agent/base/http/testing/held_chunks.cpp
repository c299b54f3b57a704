#include "base/http/testing/held_chunks.hpp"

#include <atomic>

#include "base/http/detail/upload_stream.hpp"

namespace base::http {
namespace {

std::atomic<bool> g_hold{false};

}  // namespace

// Replaces the agent's weak default (upload_stream.cpp) in every program that
// links this library.
bool detail::hold_chunks() { return g_hold.load(); }

testing::HeldChunks::HeldChunks(bool hold) { g_hold.store(hold); }

testing::HeldChunks::~HeldChunks() { g_hold.store(false); }

}  // namespace base::http
