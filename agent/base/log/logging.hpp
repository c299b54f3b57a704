#pragma once
// The process-wide logging: a filter, a line sink and a wall clock. Every
// event of every thread goes through the one installed here; before it is
// installed (and after a test removes it) events are dropped.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/log/filter.hpp"
#include "base/log/line_format.hpp"
#include "base/log/log_error.hpp"
#include "base/log/reload_handle.hpp"

namespace base::log {

using WallClock = std::function<TimePoint()>;

// Where finished lines go. Called from any thread, one call per line, each
// `line` ending in "\n"; `time` is the time the line shows.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line, TimePoint time) noexcept = 0;
};

// Drops every line (benchmarks).
class NullSink final : public LineSink {
 public:
  void write_line(std::string_view, TimePoint) noexcept override {}
};

// The agent's logging: the default filter (INFO, plus the named `directives`)
// and the daily file "agent.log.YYYY-MM-DD" in `log_dir`, which is created
// (mode 0700, with its parents) when needed; lines are stamped with `clock`,
// which must be callable for as long as the logging is installed. Fails when
// the file cannot be opened, a logging is already installed or `clock` is
// empty; the caller reports it and ends the process.
base::Result<LogReloadHandle, LogError> init_logging(const std::filesystem::path& log_dir, WallClock clock,
                                                     std::vector<Directive> directives = {});

// Installs the given parts; fails when a logging is already installed or
// `clock` is empty.
// `clock` stamps the lines, as for `init_logging`.
base::Result<LogReloadHandle, LogError> install_logging(std::shared_ptr<LogFilter> filter,
                                                        std::shared_ptr<LineSink> sink, WallClock clock);

// Removes the installed logging, waiting for lines being written; its filter
// is released, so reload handles then fail. True when one was installed. For
// tests: the agent never removes its logging.
bool uninstall_logging();

}  // namespace base::log
