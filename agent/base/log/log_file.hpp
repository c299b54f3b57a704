#pragma once
// The operating-system side of the log file: a file opened for appending and
// owner-only directories.

#include <filesystem>
#include <string_view>

#include "base/error/error.hpp"

namespace base::log {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` for appending, creating it with mode 0600 when missing. A
  // symbolic link in its place is refused rather than followed.
  static base::Result<LogFile> open_append(const std::filesystem::path& path);

  // Appends `data` in one write (more only when the system writes it short).
  // Failures are dropped: there is nowhere left to report them.
  void write(std::string_view data) const noexcept;

  bool is_open() const { return fd_ >= 0; }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `dir` and every missing parent with mode 0700.
base::Result<void> create_private_directories(const std::filesystem::path& dir);

}  // namespace base::log
