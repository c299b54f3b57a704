#pragma once
// The firewall driver's device: opening it and writing one request to it.
// No reply is read.

#include <memory>
#include <string_view>

#include "base/error/error.hpp"
#include "firewall_driver_client/firewall_driver_error.hpp"
#include "firewall_driver_client/firewall_request.hpp"
#include "manager/src/platform/firewall_device.hpp"

namespace firewall_driver_client {

inline constexpr std::string_view kDevicePath = "\\\\.\\OstraWfpDevice\\filenamedoesntmatter";

// DeviceOpen with the device path and the system's code when it cannot be
// opened.
base::Result<std::unique_ptr<manager::platform::DeviceHandle>, FirewallDriverError> open_firewall_device(
    manager::platform::DeviceFiles& devices);

// Encodes `request` and writes it with one write: Write with the system's
// code when the write fails, IncompleteWrite when the device took less.
base::Result<void, FirewallDriverError> send_firewall_request(manager::platform::DeviceHandle& device,
                                                              const FirewallRequest& request);

}  // namespace firewall_driver_client
