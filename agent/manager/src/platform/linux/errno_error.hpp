#pragma once
// The Windows code a Linux errno stands for, so that stand-ins fail the way
// their callers expect on Windows.

#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// Unmapped values become OsError::kGenFailure with the errno's own text.
OsError os_error_from_errno(int err);

}  // namespace manager::platform
