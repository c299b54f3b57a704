#pragma once
// Log lines captured in memory, for tests that assert on what was logged.
//
//   base::log::LogCapture capture;            // replaces any installed logging
//   ... code under test ...
//   EXPECT_TRUE(capture.contains(" WARN manager::tenancies::tenancy: Error"));
//
// The capture's filter has the default at TRACE unless told otherwise, and the
// named directives of its options. Only one logging exists
// per process: a capture removes the one before it and removes itself when
// destroyed.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/logging.hpp"

namespace base::log {

class CaptureSink final : public LineSink {
 public:
  void write_line(std::string_view line, TimePoint time) noexcept override;

  // Whole lines, each ending in "\n".
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  struct Options {
    Level default_level = Level::Trace;
    // Targets with a level of their own, as a program installs them.
    std::vector<Directive> directives;
    // The lines' time; empty: the machine's clock (test code only: the
    // agent's logging always has its clock given).
    WallClock clock;
  };

  LogCapture();
  explicit LogCapture(Options options);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, each ending in "\n".
  std::vector<std::string> lines() const;
  // The lines without their time and the blank after it, and without the
  // final "\n": " INFO manager: Mg service started version=2.6.0".
  std::vector<std::string> without_time() const;
  // Whether any line holds `text`.
  bool contains(std::string_view text) const;
  void clear();

  const LogReloadHandle& handle() const { return handle_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  LogReloadHandle handle_;
};

}  // namespace base::log
