#pragma once
// Removal of old log files at start: regular files whose name holds
// "agent.log" (case-sensitive, valid UTF-8) and that were created more than
// seven days ago. Age counts from the creation time, not the last write, so
// a file written to every day still goes once it is old enough. Where the
// file system keeps no creation time, a daily file's age counts from the
// start (UTC) of the day in its name ("agent.log.2024-06-01"); other files
// without one are kept.

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/error/error.hpp"
#include "base/log/log_directory.hpp"
#include "base/log/log_error.hpp"

namespace base::log {

inline constexpr std::chrono::seconds kLogMaxAge{604800};

struct CleanUpHooks {
  // Runs `work` where blocking is allowed and returns once it has run. Empty:
  // inline.
  using BlockingRunner = std::function<void(std::function<void()> work)>;

  // `system_log_directory()` for the real file system; outlives the call.
  LogDirectory& directory;
  // The wall time the logs' ages count to (required).
  std::function<std::chrono::system_clock::time_point()> now;
  BlockingRunner run_blocking;
};

// Fails only when the directory cannot be listed; entries that cannot be
// read and failed deletions are skipped silently.
base::Result<void, LogError> clean_up_old_logs(const std::filesystem::path& log_dir,
                                               const CleanUpHooks& hooks);

}  // namespace base::log
