#pragma once
// The error of the firewall driver's device operations. Here `DeviceOpen`,
// `Write`, `IncompleteWrite` and `Serialize` arise; the other variants belong
// to the read paths and complete the type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/error/error.hpp"

namespace base::codec {
class DiagnosticWriter;
}

namespace firewall_driver_client {

class FirewallDriverError {
 public:
  struct DeviceIntList {
    std::uint32_t code = 0;
  };
  struct DriverNotLoaded {};
  struct InvalidString {
    base::Error error;
  };
  struct DeviceOpen {
    std::string device_path;
    std::uint32_t err = 0;
  };
  struct Write {
    std::uint32_t code = 0;
  };
  struct Read {
    std::uint32_t code = 0;
  };
  struct IncompleteWrite {
    std::size_t written = 0;
    std::size_t expected = 0;
  };
  struct Serialize {
    base::Error error;
  };
  struct Deserialize {
    base::Error error;
  };
  struct UnexpectedReply {};
  struct Timeout {};
  using Variant = std::variant<DeviceIntList, DriverNotLoaded, InvalidString, DeviceOpen, Write, Read,
                               IncompleteWrite, Serialize, Deserialize, UnexpectedReply, Timeout>;

  FirewallDriverError(Variant value) : value_(std::move(value)) {}

  const Variant& value() const { return value_; }

  // "Error opening device (<path>): 0x2", "Error incomplete write (1/2)", ...
  // (hexadecimal upper-case, not padded).
  std::string message() const;
  // The variant and its fields, as base::codec::diagnostic shows it:
  // `DeviceOpen { device_path: "...", err: 2 }`, `IncompleteWrite(1, 2)`,
  // `Timeout`.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const FirewallDriverError& error);

 private:
  Variant value_;
};

}  // namespace firewall_driver_client
