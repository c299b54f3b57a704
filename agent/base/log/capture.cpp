#include "base/log/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace base::log {

namespace {

constexpr std::string_view kUnknownTime = "<unknown time>";

std::string strip_time(std::string_view line) {
  if (line.starts_with(kUnknownTime)) {
    line.remove_prefix(kUnknownTime.size());
  } else {
    line.remove_prefix(std::min(line.find(' '), line.size()));
  }
  if (line.starts_with(' ')) line.remove_prefix(1);
  if (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

void CaptureSink::write_line(std::string_view line, TimePoint) noexcept {
  try {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be kept is dropped
  }
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

LogCapture::LogCapture() : LogCapture(Options{}) {}

LogCapture::LogCapture(Options options) : sink_(std::make_shared<CaptureSink>()) {
  uninstall_logging();
  auto filter = LogFilter::make_default(std::move(options.directives));
  filter->set_default_level(options.default_level);
  // Most tests assert on lines without their time: the machine's clock is
  // the convenient default here, in test code only.
  WallClock clock = options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
  auto handle = install_logging(std::move(filter), sink_, std::move(clock));
  if (!handle) {
    // Only a concurrent installation gets here; a test cannot go on blind.
    std::fprintf(stderr, "LogCapture: %s\n", handle.error().text().c_str());
    std::abort();
  }
  handle_ = std::move(*handle);
}

LogCapture::~LogCapture() { uninstall_logging(); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::without_time() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->lines()) out.push_back(strip_time(line));
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  const auto all = sink_->lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace base::log
