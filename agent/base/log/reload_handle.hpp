#pragma once
// A handle that changes the running logging's filter (the default level)
// without owning the logging: the settings code keeps one for the agent's
// whole life, yet a test or a shutdown that removes the logging is not held
// up by it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/log/level.hpp"

namespace base::log {

class LogFilter;

class LogReloadHandle {
 public:
  // No logging behind it: every change fails.
  LogReloadHandle() = default;
  explicit LogReloadHandle(std::weak_ptr<LogFilter> filter) : filter_(std::move(filter)) {}

  // Replaces the default directive's level; fails with
  // base::Error("subscriber no longer exists") when the logging is gone.
  base::Result<void> set_default_level(Level level) const;

  // The named (target, level) directives, without the default; empty when
  // the logging is gone.
  std::vector<std::pair<std::string, Level>> named_directives() const;

  // The default directive's level, or nothing when the logging is gone.
  std::optional<Level> default_level() const;

 private:
  std::weak_ptr<LogFilter> filter_;
};

}  // namespace base::log
