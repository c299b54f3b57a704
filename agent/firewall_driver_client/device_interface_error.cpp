/*
 * Turns a DeviceInterfaceError into text in two ways and exposes the error it wraps, if there is
 * one to show. Both renderings visit the same variant with one lambda per alternative and no
 * catch-all, so adding an alternative stops the build until both handle it. The message is for
 * people, while the diagnostic form names the alternative and its fields.
 */
#include "firewall_driver_client/device_interface_error.hpp"

#include <fmt/format.h>

#include "base/codec/diagnostic.hpp"
#include "base/error/overloaded.hpp"

namespace firewall_driver_client {

// Codes are upper-case hexadecimal padded to eight digits, so 1060 reads 0x00000424; the NUL
// position stays decimal. A visitor needs one return type for all its lambdas, which is why the
// fixed text is wrapped in std::string.
std::string DeviceInterfaceError::message() const {
  return std::visit(
      base::Overloaded{
          [](const DeviceInterfaceListSize& e) {
            return fmt::format("Error 0x{:08X} retrieving device interface list size.", e.code);
          },
          [](const DeviceInterfaceList& e) {
            return fmt::format("Error 0x{:08X} retrieving device interface list.", e.code);
          },
          [](const DriverNotFound&) { return std::string("Marrowgate Firewall Kext not found"); },
          [](const Win32& e) { return fmt::format("Win32 {}: 0x{:08X}", e.name, e.error); },
          [](const Io& e) { return e.error.message(); },
          [](const ContainsNul& e) { return fmt::format("invalid nul value found at position {}", e.position); },
          [](const MissingNulTerminator& e) { return e.error.message(); },
          [](const Utf16& e) { return e.error.message(); },
      },
      value_);
}

// Codes come out in decimal here, so a list size code of 0x1F gives DeviceInterfaceListSize(31).
// Wrapped errors are shown as their message text, not in a nested diagnostic form.
void diagnostic_form(base::codec::DiagnosticWriter& w, const DeviceInterfaceError& error) {
  using E = DeviceInterfaceError;
  std::visit(
      base::Overloaded{
          [&w](const E::DeviceInterfaceListSize& e) { w.tuple("DeviceInterfaceListSize").item(e.code).finish(); },
          [&w](const E::DeviceInterfaceList& e) { w.tuple("DeviceInterfaceList").item(e.code).finish(); },
          [&w](const E::DriverNotFound&) { w.raw("DriverNotFound"); },
          [&w](const E::Win32& e) { w.record("Win32").field("name", e.name).field("error", e.error).finish(); },
          [&w](const E::Io& e) { w.tuple("Io").item(e.error.message()).finish(); },
          [&w](const E::ContainsNul& e) { w.tuple("ContainsNul").item(e.position).finish(); },
          [&w](const E::MissingNulTerminator& e) {
            w.tuple("MissingNulTerminator").item(e.error.message()).finish();
          },
          [&w](const E::Utf16& e) { w.tuple("Utf16").item(e.error.message()).finish(); },
      },
      error.value_);
}

// The pointer leads into value_, so it is valid only while this error lives and is not assigned
// to. MissingNulTerminator gives null although it wraps an error too; its text is still reachable
// through message().
const base::Error* DeviceInterfaceError::cause() const {
  if (const auto* io = std::get_if<Io>(&value_)) return &io->error;
  if (const auto* utf16 = std::get_if<Utf16>(&value_)) return &utf16->error;
  return nullptr;
}

}  // namespace firewall_driver_client
