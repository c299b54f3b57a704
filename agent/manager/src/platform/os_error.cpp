/*
 * Pairs a system code with a fixed English text and formats the two for display. The texts come
 * from the switch, not from the running system, so they do not vary with platform or language. The
 * code is kept as given even when its text is unknown, so callers can still compare it.
 */
#include "manager/src/platform/os_error.hpp"

#include <fmt/format.h>

namespace manager::platform {

OsError OsError::of(std::uint32_t code) {
  switch (code) {
    case kFileNotFound: return {code, "The system cannot find the file specified."};
    case kPathNotFound: return {code, "The system cannot find the path specified."};
    case kAccessDenied: return {code, "Access is denied."};
    case kInvalidData: return {code, "The data is invalid."};
    case kGenFailure: return {code, "A device attached to the system is not functioning."};
    case kInvalidParameter: return {code, "The parameter is incorrect."};
    case kDiskFull: return {code, "There is not enough space on the disk."};
    case kAlreadyExists: return {code, "Cannot create a file when that file already exists."};
    case kFilenameTooLong: return {code, "The filename or extension is too long."};
    case kWaitTimeout: return {code, "The wait operation timed out."};
    case kNoneMapped: return {code, "No mapping between account names and security IDs was done."};
    case kInvalidSid: return {code, "The security ID structure is invalid."};
    case kPrivilegeNotHeld: return {code, "A required privilege is not held by the client."};
    case kTimeout: return {code, "This operation returned because the timeout period expired."};
    case kOperationAborted:
      return {code, "The I/O operation has been aborted because of either a thread exit or an application request."};
    // 0x80070490 carries 1168 (0x490) in its low 16 bits, hence the shared text; the results still
    // compare unequal because each keeps its own code.
    case kNotFound:
    case kElementNotFound: return {code, "Element not found."};
    case kBadKeyState: return {code, "Key not valid for use in specified state."};
    default: return {code, "Unknown error"};
  }
}

std::string OsError::message() const {
  // Values up to 0xffff print in decimal, so 5 gives "Access is denied. (os error 5)", while
  // 0x80070490 gives "Element not found. (0x80070490)".
  if (code > 0xffff) return fmt::format("{} (0x{:08X})", text, code);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace manager::platform
