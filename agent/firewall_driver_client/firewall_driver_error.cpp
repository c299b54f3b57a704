/*
 * Renders FirewallDriverError as a message for people and as a diagnostic form that names the
 * alternative with its fields. Each function visits the variant with a lambda for every
 * alternative and no catch-all, so a new alternative does not compile until both have a rendering
 * for it. The exact wording is pinned by the tests of the device functions.
 */
#include "firewall_driver_client/firewall_driver_error.hpp"

#include <fmt/format.h>

#include "base/codec/diagnostic.hpp"
#include "base/error/overloaded.hpp"

namespace firewall_driver_client {

// Codes are upper-case hexadecimal without padding, so 2 reads 0x2, where DeviceInterfaceError
// would print 0x00000002. The byte counts of an incomplete write are decimal, written before
// expected. Alternatives that wrap an error put their own prefix before its message.
std::string FirewallDriverError::message() const {
  return std::visit(
      base::Overloaded{
          [](const DeviceIntList& e) { return fmt::format("Error 0x{:X} retrieving device interface list", e.code); },
          [](const DriverNotLoaded&) { return std::string("Error Marrowgate Firewall driver not loaded"); },
          [](const InvalidString& e) { return "Invalid path string: " + e.error.message(); },
          [](const DeviceOpen& e) { return fmt::format("Error opening device ({}): 0x{:X}", e.device_path, e.err); },
          [](const Write& e) { return fmt::format("Error writing to device 0x{:X}", e.code); },
          [](const Read& e) { return fmt::format("Error reading from device 0x{:X}", e.code); },
          [](const IncompleteWrite& e) { return fmt::format("Error incomplete write ({}/{})", e.written, e.expected); },
          [](const Serialize& e) { return "Error serializing: " + e.error.message(); },
          [](const Deserialize& e) { return "Error deserializing: " + e.error.message(); },
          [](const UnexpectedReply&) { return std::string("Unexpected Response"); },
          [](const Timeout&) { return std::string("Response timeout"); },
      },
      value_);
}

// Codes are in decimal here, so Write with 0xE8 gives Write(232). Wrapped errors appear as their
// message text, and alternatives without fields as the bare name.
void diagnostic_form(base::codec::DiagnosticWriter& w, const FirewallDriverError& error) {
  using E = FirewallDriverError;
  std::visit(
      base::Overloaded{
          [&w](const E::DeviceIntList& e) { w.tuple("DeviceIntList").item(e.code).finish(); },
          [&w](const E::DriverNotLoaded&) { w.raw("DriverNotLoaded"); },
          [&w](const E::InvalidString& e) { w.tuple("InvalidString").item(e.error.message()).finish(); },
          [&w](const E::DeviceOpen& e) {
            // A record, not a tuple, because its two fields are told apart by name: the output
            // reads device_path and then err.
            w.record("DeviceOpen").field("device_path", e.device_path).field("err", e.err).finish();
          },
          [&w](const E::Write& e) { w.tuple("Write").item(e.code).finish(); },
          [&w](const E::Read& e) { w.tuple("Read").item(e.code).finish(); },
          [&w](const E::IncompleteWrite& e) { w.tuple("IncompleteWrite").item(e.written).item(e.expected).finish(); },
          [&w](const E::Serialize& e) { w.tuple("Serialize").item(e.error.message()).finish(); },
          [&w](const E::Deserialize& e) { w.tuple("Deserialize").item(e.error.message()).finish(); },
          [&w](const E::UnexpectedReply&) { w.raw("UnexpectedReply"); },
          [&w](const E::Timeout&) { w.raw("Timeout"); },
      },
      error.value_);
}

}  // namespace firewall_driver_client
