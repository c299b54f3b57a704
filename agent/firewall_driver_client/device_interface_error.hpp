#pragma once
// The error of the firewall driver's service operations. Only `Win32` (the
// failing system call's name and its error code) and `ContainsNul` arise
// here; the other variants complete the type for the device look-up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/error/error.hpp"

namespace base::codec {
class DiagnosticWriter;
}

namespace firewall_driver_client {

class DeviceInterfaceError {
 public:
  struct DeviceInterfaceListSize {
    std::uint32_t code = 0;
  };
  struct DeviceInterfaceList {
    std::uint32_t code = 0;
  };
  struct DriverNotFound {};
  struct Win32 {
    std::string name;
    std::uint32_t error = 0;
  };
  struct Io {
    base::Error error;
  };
  struct ContainsNul {
    std::size_t position = 0;
  };
  struct MissingNulTerminator {
    base::Error error;
  };
  struct Utf16 {
    base::Error error;
  };
  using Variant = std::variant<DeviceInterfaceListSize, DeviceInterfaceList, DriverNotFound, Win32, Io,
                               ContainsNul, MissingNulTerminator, Utf16>;

  DeviceInterfaceError(Variant value) : value_(std::move(value)) {}

  const Variant& value() const { return value_; }
  // The Win32 variant, when it is one.
  const Win32* win32() const { return std::get_if<Win32>(&value_); }

  // "Win32 OpenServiceW: 0x00000424", "invalid nul value found at position 3", ...
  std::string message() const;
  // The variant and its fields, as base::codec::diagnostic shows it:
  // `Win32 { name: "OpenServiceW", error: 1060 }`, `ContainsNul(3)`,
  // `DriverNotFound`.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const DeviceInterfaceError& error);
  // The I/O error for Io, the decoding error for Utf16; null otherwise.
  const base::Error* cause() const;

 private:
  Variant value_;
};

}  // namespace firewall_driver_client
