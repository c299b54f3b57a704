/*
 * Keeps the process's one logging behind a shared mutex and brings events to it. A call site
 * compares its level with a cached threshold and fetches a new one when the generation has moved.
 * The event is then stamped, given the current spans and passed to the sink, all under the shared
 * lock, so threads can write side by side. Installing and removing take the lock exclusively and
 * make the cached thresholds stale.
 */
#include "base/log/logging.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/log/call_site.hpp"
#include "base/log/daily_file.hpp"
#include "base/log/log.hpp"
#include "base/log/span.hpp"

namespace base::log {

namespace {

constexpr std::string_view kFilePrefix = "agent.log";

struct Installed {
  std::shared_ptr<LogFilter> filter;
  std::shared_ptr<LineSink> sink;
  WallClock clock;
};

// Writers hold the lock shared while a line is written, so removing the
// logging waits for them and a sink is never used after its removal.
struct Global {
  std::shared_mutex mutex;
  std::unique_ptr<Installed> installed;
};

Global& global() {
  // Never destroyed: threads may still log while the process exits.
  [[clang::no_destroy]] static Global state;
  return state;
}

// No level means that nothing passes, so it maps to the value that stands for off.
std::uint64_t threshold_value(std::optional<Level> level) {
  return level ? static_cast<std::uint64_t>(*level) : detail::kThresholdOff;
}

// The caller must hold the mutex for as long as this uses `logging`. The clock is read once, so
// the sink gets the same time as the line shows.
void write_line(const Installed& logging, Level level, std::string_view target,
                std::string_view body) {
  const TimePoint now = logging.clock();
  fmt::memory_buffer spans;
  detail::append_spans(spans);
  fmt::memory_buffer line;
  append_line(line, now, level, std::string_view(spans.data(), spans.size()), target, body);
  logging.sink->write_line(std::string_view(line.data(), line.size()), now);
}

}  // namespace

// Generation and threshold share one atomic word, so a reader never pairs one with the other's
// older value. Generation 3 with threshold 2 is stored as 3 shifted left by kThresholdBits, plus
// 2.
bool CallSite::enabled(Level level) noexcept {
  // Read before the threshold is fetched: if the logging changes in between, the result is stored
  // under the old generation and fetched again next time. The other order could keep an old
  // threshold as current.
  const std::uint64_t generation = detail::g_generation.load(std::memory_order_acquire);
  const std::uint64_t cached = cache_.load(std::memory_order_relaxed);
  std::uint64_t threshold;
  if (cached >> detail::kThresholdBits == generation) {
    threshold = cached & ((1u << detail::kThresholdBits) - 1);
  } else {
    threshold = detail::current_threshold(target_);
    cache_.store(generation << detail::kThresholdBits | threshold, std::memory_order_relaxed);
  }
  return static_cast<std::uint64_t>(level) >= threshold;
}

namespace detail {

std::uint64_t current_threshold(std::string_view target) noexcept {
  auto& state = global();
  std::shared_lock lock(state.mutex);
  if (!state.installed) return kThresholdOff;
  return threshold_value(state.installed->filter->threshold(target));
}

// Unlike log_message this does not ask the filter, so the level must have been checked by the
// caller.
void write_event(const CallSite& site, Level level, const fmt::memory_buffer& body) noexcept {
  auto& state = global();
  std::shared_lock lock(state.mutex);
  if (!state.installed) return;
  try {
    write_line(*state.installed, level, site.target(), std::string_view(body.data(), body.size()));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be written is dropped
  }
}

}  // namespace detail

void log_message(Level level, std::string_view target, std::string_view message) noexcept {
  auto& state = global();
  std::shared_lock lock(state.mutex);
  if (!state.installed || !state.installed->filter->enabled(target, level)) return;
  try {
    write_line(*state.installed, level, target, message);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be written is dropped
  }
}

base::Result<LogReloadHandle, LogError> install_logging(std::shared_ptr<LogFilter> filter,
                                                        std::shared_ptr<LineSink> sink,
                                                        WallClock clock) {
  auto& state = global();
  std::unique_lock lock(state.mutex);
  if (!clock) return std::unexpected(LogError(LogError::Kind::NoClock));
  if (state.installed) return std::unexpected(LogError(LogError::Kind::AlreadyInstalled));
  // Must come before the filter is moved from, or the handle would refer to nothing.
  LogReloadHandle handle(filter);
  state.installed = std::make_unique<Installed>(
      Installed{std::move(filter), std::move(sink), std::move(clock)});
  detail::invalidate_call_sites();
  return handle;
}

bool uninstall_logging() {
  auto& state = global();
  // Declared outside the locked block, so that this reference to the sink and filter is dropped
  // after the mutex is released.
  std::unique_ptr<Installed> removed;
  {
    std::unique_lock lock(state.mutex);
    removed = std::move(state.installed);
    detail::invalidate_call_sites();
  }
  return removed != nullptr;
}

base::Result<LogReloadHandle, LogError> init_logging(const std::filesystem::path& log_dir,
                                                     WallClock clock, std::vector<Directive> directives) {
  // Checked before the writer opens, so a refusal creates no directory or file, and because
  // calling an empty std::function throws.
  if (!clock) return std::unexpected(LogError(LogError::Kind::NoClock));
  auto filter = LogFilter::make_default(std::move(directives));
  auto writer = DailyFileWriter::open(log_dir, std::string(kFilePrefix), clock());
  if (!writer) return std::unexpected(std::move(writer.error()));
  return install_logging(std::move(filter), std::move(*writer), std::move(clock));
}

}  // namespace base::log
