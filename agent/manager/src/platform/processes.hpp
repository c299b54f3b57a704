#pragma once
// The running processes with the paths of their executables.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  // The executable's path, invalid UTF-8 replaced by U+FFFD; empty when the
  // system does not tell it (kernel threads, processes of other sessions).
  std::string executable;
  // Where the file the process runs opens, when the system offers such a
  // name: procfs's "exe" link of the process, which reaches that file even
  // when its path was deleted or now names something else (a link, a FIFO).
  // Empty: open `executable`.
  std::string image = {};

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;

  // A snapshot of every process, in the system's own order. Blocks.
  virtual base::Result<std::vector<ProcessInfo>, OsError> snapshot() const = 0;
};

}  // namespace manager::platform
