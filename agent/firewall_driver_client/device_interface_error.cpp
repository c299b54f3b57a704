#include "firewall_driver_client/device_interface_error.hpp"

#include <fmt/format.h>

#include "base/codec/escape.hpp"

namespace firewall_driver_client {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A text field as the diagnostic form writes it.
std::string quoted(std::string_view text) { return base::codec::quoted(text, base::codec::Quoting::Diagnostic); }

}  // namespace

std::string DeviceInterfaceError::message() const {
  return std::visit(
      Overloaded{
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

std::string DeviceInterfaceError::diagnostic_form() const {
  return std::visit(
      Overloaded{
          [](const DeviceInterfaceListSize& e) { return fmt::format("DeviceInterfaceListSize({})", e.code); },
          [](const DeviceInterfaceList& e) { return fmt::format("DeviceInterfaceList({})", e.code); },
          [](const DriverNotFound&) { return std::string("DriverNotFound"); },
          [](const Win32& e) { return fmt::format("Win32 {{ name: {}, error: {} }}", quoted(e.name), e.error); },
          [](const Io& e) { return fmt::format("Io({})", quoted(e.error.message())); },
          [](const ContainsNul& e) { return fmt::format("ContainsNul({})", e.position); },
          [](const MissingNulTerminator& e) {
            return fmt::format("MissingNulTerminator({})", quoted(e.error.message()));
          },
          [](const Utf16& e) { return fmt::format("Utf16({})", quoted(e.error.message())); },
      },
      value_);
}

const base::Error* DeviceInterfaceError::cause() const {
  if (const auto* io = std::get_if<Io>(&value_)) return &io->error;
  if (const auto* utf16 = std::get_if<Utf16>(&value_)) return &utf16->error;
  return nullptr;
}

}  // namespace firewall_driver_client
