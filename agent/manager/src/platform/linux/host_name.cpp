/*
 * Asks the system for the host name, passing a failure on as an OsError.
 */
#include "manager/src/platform/host_name.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "manager/src/platform/linux/errno_error.hpp"

namespace manager::platform {

base::Result<std::string, OsError> host_name() {
  // Zeroed and filled one byte short, so it stays terminated.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::unexpected(os_error_from_errno(errno));
  return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

}  // namespace manager::platform
