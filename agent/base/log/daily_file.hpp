#pragma once
// One file per UTC day, "<prefix>.YYYY-MM-DD" in the log directory, opened
// for appending. The first line written at or after UTC midnight opens the
// new day's file; if that fails, lines keep going to the previous file until
// the next day's rollover.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log_error.hpp"
#include "base/log/log_file.hpp"
#include "base/log/logging.hpp"

namespace base::log {

class DailyFileWriter final : public LineSink {
  struct Private {};

 public:
  // Opens the file of `now`'s UTC date; when that fails, creates `dir` (and
  // its parents, mode 0700) and tries once more.
  static base::Result<std::shared_ptr<DailyFileWriter>, LogError> open(std::filesystem::path dir,
                                                                       std::string prefix,
                                                                       TimePoint now);

  void write_line(std::string_view line, TimePoint time) noexcept override;

  // The file lines currently go to.
  std::filesystem::path current_path() const;

  // "<prefix>.YYYY-MM-DD" of `time`'s UTC date.
  static std::string file_name(std::string_view prefix, TimePoint time);

  DailyFileWriter(Private, std::filesystem::path dir, std::string prefix);

 private:
  base::Result<void> open_for(TimePoint time);

  std::filesystem::path dir_;
  std::string prefix_;
  mutable std::mutex mutex_;
  LogFile file_;
  std::filesystem::path path_;
  TimePoint next_rollover_;
};

}  // namespace base::log
