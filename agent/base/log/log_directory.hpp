#pragma once
// What the clean-up of old log files needs to know about a directory, behind
// an interface so that creation times can be chosen in tests.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.hpp"

namespace base::log {

enum class EntryType { Regular, Directory, Symlink, Other };

struct DirectoryEntry {
  // The name's bytes as the file system holds them (not necessarily UTF-8).
  std::string name;
  // None: the entry's metadata could not be read.
  std::optional<EntryType> type;
  // None: the file system does not report a creation time for it.
  std::optional<std::chrono::system_clock::time_point> created;
};

class LogDirectory {
 public:
  virtual ~LogDirectory() = default;
  // The entries in listing order, without "." and "..".
  virtual base::Result<std::vector<DirectoryEntry>> list(const std::filesystem::path& dir) = 0;
  virtual base::Result<void> remove(const std::filesystem::path& file) = 0;
};

// The real file system: creation time from statx (birth time), links not
// followed.
std::unique_ptr<LogDirectory> system_log_directory();

}  // namespace base::log
