#pragma once
// The running processes as procfs lists them, each with the target of its
// "exe" link (empty where the link cannot be read: kernel threads, or a
// process that ended meanwhile) and the link itself as the image to open.

#include <filesystem>

#include "manager/src/platform/processes.hpp"

namespace manager::platform {

class ProcProcessList final : public ProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  base::Result<std::vector<ProcessInfo>, OsError> snapshot() const override;

 private:
  std::filesystem::path proc_;
};

}  // namespace manager::platform
