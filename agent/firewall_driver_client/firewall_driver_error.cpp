#include "firewall_driver_client/firewall_driver_error.hpp"

#include <fmt/format.h>

#include "base/codec/escape.hpp"

namespace firewall_driver_client {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string quoted(std::string_view text) { return base::codec::quoted(text, base::codec::Quoting::Diagnostic); }

}  // namespace

std::string FirewallDriverError::message() const {
  return std::visit(
      Overloaded{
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

std::string FirewallDriverError::diagnostic_form() const {
  return std::visit(
      Overloaded{
          [](const DeviceIntList& e) { return fmt::format("DeviceIntList({})", e.code); },
          [](const DriverNotLoaded&) { return std::string("DriverNotLoaded"); },
          [](const InvalidString& e) { return fmt::format("InvalidString({})", quoted(e.error.message())); },
          [](const DeviceOpen& e) {
            return fmt::format("DeviceOpen {{ device_path: {}, err: {} }}", quoted(e.device_path), e.err);
          },
          [](const Write& e) { return fmt::format("Write({})", e.code); },
          [](const Read& e) { return fmt::format("Read({})", e.code); },
          [](const IncompleteWrite& e) { return fmt::format("IncompleteWrite({}, {})", e.written, e.expected); },
          [](const Serialize& e) { return fmt::format("Serialize({})", quoted(e.error.message())); },
          [](const Deserialize& e) { return fmt::format("Deserialize({})", quoted(e.error.message())); },
          [](const UnexpectedReply&) { return std::string("UnexpectedReply"); },
          [](const Timeout&) { return std::string("Timeout"); },
      },
      value_);
}

}  // namespace firewall_driver_client
