/*
 * Appends log lines to a file named after the UTC day and moves to a new one when a line's time
 * reaches the stored rollover time. Opening the writer and rolling over share one routine, which
 * replaces the current file only after the new one is open. Rollover and writing happen under the
 * same lock, so concurrent lines cannot switch files twice. The day comes from the time passed
 * with each line, not from a clock read here.
 */
#include "base/log/daily_file.hpp"

#include <chrono>

namespace base::log {

namespace {

// Strictly later than `time`: midnight itself gives the following midnight, so a file opened at
// 00:00 serves its whole day.
TimePoint start_of_next_day(TimePoint time) {
  return std::chrono::floor<std::chrono::days>(time) + std::chrono::days(1);
}

}  // namespace

DailyFileWriter::DailyFileWriter(Private, std::filesystem::path dir, std::string prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

std::string DailyFileWriter::file_name(std::string_view prefix, TimePoint time) {
  std::string name(prefix);
  name += '.';
  name += utc_date_text(time);
  return name;
}

base::Result<std::shared_ptr<DailyFileWriter>, LogError> DailyFileWriter::open(
    std::filesystem::path dir, std::string prefix, TimePoint now) {
  auto writer = std::make_shared<DailyFileWriter>(Private{}, std::move(dir), std::move(prefix));
  if (auto opened = writer->open_for(now); !opened) {
    return std::unexpected(LogError(LogError::Kind::OpenLogFile, std::move(opened.error())));
  }
  // No lock is needed, as no other thread has the writer yet.
  writer->next_rollover_ = start_of_next_day(now);
  return writer;
}

base::Result<void> DailyFileWriter::open_for(TimePoint time) {
  auto path = dir_ / file_name(prefix_, time);
  auto file = LogFile::open_append(path);
  if (!file) {
    // The directory is created only when needed: usually it exists.
    if (auto created = create_private_directories(dir_); !created) {
      return std::unexpected(std::move(created.error()));
    }
    file = LogFile::open_append(path);
    if (!file) return std::unexpected(std::move(file.error()));
  }
  file_ = std::move(*file);
  path_ = std::move(path);
  return {};
}

void DailyFileWriter::write_line(std::string_view line, TimePoint time) noexcept {
  std::lock_guard lock(mutex_);
  if (time >= next_rollover_) {
    // On failure the previous file stays in use until the next day.
    try {
      (void)open_for(time);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
    // Moved on even after a failure, so a broken directory does not cost an open attempt for each
    // line.
    next_rollover_ = start_of_next_day(time);
  }
  file_.write(line);
}

std::filesystem::path DailyFileWriter::current_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

}  // namespace base::log
