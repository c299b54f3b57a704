#pragma once
// An operating-system failure as the Windows API reports it: the error code
// (a Win32 error or an HRESULT) and its system text. The Linux stand-ins
// answer with the code Windows would give, so callers that depend on a code
// behave the same here.

#include <cstdint>
#include <string>
#include <utility>

namespace manager::platform {

struct OsError {
  std::uint32_t code = 0;
  std::string text;

  // Win32 codes (and HRESULTs) that the platform layer reports.
  static constexpr std::uint32_t kFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
  static constexpr std::uint32_t kPathNotFound = 3;        // ERROR_PATH_NOT_FOUND
  static constexpr std::uint32_t kAccessDenied = 5;        // ERROR_ACCESS_DENIED
  static constexpr std::uint32_t kInvalidData = 13;        // ERROR_INVALID_DATA
  static constexpr std::uint32_t kGenFailure = 31;         // ERROR_GEN_FAILURE
  static constexpr std::uint32_t kInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
  static constexpr std::uint32_t kDiskFull = 112;          // ERROR_DISK_FULL
  static constexpr std::uint32_t kAlreadyExists = 183;     // ERROR_ALREADY_EXISTS
  static constexpr std::uint32_t kFilenameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE
  static constexpr std::uint32_t kWaitTimeout = 258;       // WAIT_TIMEOUT
  static constexpr std::uint32_t kOperationAborted = 995;  // ERROR_OPERATION_ABORTED
  static constexpr std::uint32_t kNoneMapped = 1332;       // ERROR_NONE_MAPPED
  static constexpr std::uint32_t kInvalidSid = 1337;       // ERROR_INVALID_SID
  static constexpr std::uint32_t kNotFound = 1168;         // ERROR_NOT_FOUND
  static constexpr std::uint32_t kPrivilegeNotHeld = 1314; // ERROR_PRIVILEGE_NOT_HELD
  static constexpr std::uint32_t kTimeout = 1460;          // ERROR_TIMEOUT
  static constexpr std::uint32_t kBadKeyState = 0x8009000B;   // NTE_BAD_KEY_STATE
  static constexpr std::uint32_t kElementNotFound = 0x80070490;  // HRESULT of ERROR_NOT_FOUND

  // The code with the system's English text for it (a generic text for codes
  // not listed above).
  static OsError of(std::uint32_t code);
  OsError() = default;
  OsError(std::uint32_t c, std::string t) : code(c), text(std::move(t)) {}

  // "<text> (os error <code>)"; an HRESULT shows as "<text> (0x8009000B)".
  std::string message() const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace manager::platform
