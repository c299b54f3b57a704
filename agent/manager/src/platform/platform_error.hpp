#pragma once
// The error of the account, session and tray-launch calls: a system error
// (as an HRESULT), text the system gave that is not valid UTF-16, or a
// message of our own with an optional cause.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// HRESULT_FROM_WIN32: the code's low 16 bits in facility 7 with the failure
// bit; 0 stays 0, and a value that already is an HRESULT is kept.
constexpr std::uint32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0 || (code & 0x80000000u) != 0) return code;
  return (code & 0xFFFFu) | 0x80070000u;
}

// ERROR_PRIVILEGE_NOT_HELD as an HRESULT: the service lacks a right it
// needs, which no retry mends.
inline constexpr std::uint32_t kPrivilegeNotHeldHresult = hresult_from_win32(1314);

struct PlatformError {
  enum class Kind { OsError, FromUtf16Error, Other };

  Kind kind = Kind::Other;
  // OsError: the code as an HRESULT and the system's text.
  OsError os{};
  // Other: the message.
  std::string text{};
  std::optional<base::Error> cause_{};

  // A Win32 error (or an HRESULT), kept as an HRESULT.
  static PlatformError from_os(const OsError& error);
  static PlatformError other(std::string message, std::optional<base::Error> cause = std::nullopt);
  static PlatformError from_utf16() { return PlatformError{.kind = Kind::FromUtf16Error}; }

  bool is_hresult(std::uint32_t hresult) const { return kind == Kind::OsError && os.code == hresult; }

  // The display text.
  std::string message() const;
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }
  // The variant's name and the carried value in parentheses.
  std::string debug() const;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

}  // namespace manager::platform
