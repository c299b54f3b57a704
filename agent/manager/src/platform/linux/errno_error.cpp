/*
 * Folds an errno into a small set of Windows-style codes with one switch; several errnos share a
 * code, so a mapped result doesn't tell which errno it came from.
 */
#include "manager/src/platform/linux/errno_error.hpp"

#include <cerrno>
#include <cstring>

namespace manager::platform {

OsError os_error_from_errno(int err) {
  switch (err) {
    case ENOENT: return OsError::of(OsError::kFileNotFound);
    case ENOTDIR: return OsError::of(OsError::kPathNotFound);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP: return OsError::of(OsError::kAccessDenied);
    case ENOSPC:
    case EDQUOT: return OsError::of(OsError::kDiskFull);
    case EEXIST: return OsError::of(OsError::kAlreadyExists);
    case ENAMETOOLONG: return OsError::of(OsError::kFilenameTooLong);
    case EINVAL: return OsError::of(OsError::kInvalidParameter);
    default: {
      char buffer[256];
      // The GNU strerror_r returns the address of the text, which need not be buffer, so its
      // return value is used.
      return OsError(OsError::kGenFailure, strerror_r(err, buffer, sizeof buffer));
    }
  }
}

}  // namespace manager::platform
