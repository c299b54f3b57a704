#pragma once
// The machine's host name (the physical DNS host name on Windows).

#include <string>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

base::Result<std::string, OsError> host_name();

}  // namespace manager::platform
