#pragma once
// Termination through a pidfd, so that the signal reaches the process that
// was found even if its pid is reused meanwhile.

#include "manager/src/platform/process_control.hpp"

namespace manager::platform {

class PidfdProcessControl final : public ProcessControl {
 public:
  base::Result<void, OsError> terminate(std::uint32_t pid, const std::string& executable) const override;
};

}  // namespace manager::platform
