/*
 * Builds platform errors and renders them by kind, as display text or in a debug form that also
 * carries the cause.
 */
#include "manager/src/platform/platform_error.hpp"

#include <fmt/format.h>

namespace manager::platform {

PlatformError PlatformError::from_os(const OsError& error) {
  PlatformError out{.kind = Kind::OsError};
  // Win32 1314 (0x522) becomes 0x80070522, so later comparisons with is_hresult need the HRESULT,
  // not the Win32 code; the text stays unchanged.
  out.os = OsError(hresult_from_win32(error.code), error.text);
  return out;
}

PlatformError PlatformError::other(std::string message, std::optional<base::Error> cause) {
  PlatformError out{.kind = Kind::Other};
  out.text = std::move(message);
  out.cause_ = std::move(cause);
  return out;
}

std::string PlatformError::message() const {
  switch (kind) {
    case Kind::OsError: return os.message();
    case Kind::FromUtf16Error: return "invalid utf-16: lone surrogate found";
    case Kind::Other: break;
  }
  return text;
}

std::string PlatformError::debug() const {
  switch (kind) {
    case Kind::OsError:
      return fmt::format("OsError(Error {{ code: HRESULT(0x{:08X}), message: \"{}\" }})", os.code, os.text);
    case Kind::FromUtf16Error: return "FromUtf16Error(FromUtf16Error(()))";
    case Kind::Other: break;
  }
  // The cause is chained on a temporary error for this form only; message() gives the text without
  // it.
  base::Error error(text);
  if (cause_) error.caused_by(*cause_);
  return fmt::format("Other({})", error.diagnostic());
}

}  // namespace manager::platform
