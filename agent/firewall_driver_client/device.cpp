/*
 * Opens the driver's device and sends it encoded requests, turning the system's error codes into
 * FirewallDriverError values that name the failed step.
 */
#include "firewall_driver_client/device.hpp"

namespace firewall_driver_client {

namespace mp = manager::platform;

base::Result<std::unique_ptr<mp::DeviceHandle>, FirewallDriverError> open_firewall_device(mp::DeviceFiles& devices) {
  auto device = devices.open(kDevicePath);
  if (!device) {
    return base::unexpected(
        FirewallDriverError(FirewallDriverError::DeviceOpen{std::string(kDevicePath), device.error().code}));
  }
  // The unique_ptr is moved out of the result, so the caller becomes the sole owner of the open
  // handle.
  return std::move(*device);
}

base::Result<void, FirewallDriverError> send_firewall_request(mp::DeviceHandle& device,
                                                              const FirewallRequest& request) {
  const auto bytes = encode_request(request);
  auto written = device.write(bytes);
  if (!written) return base::unexpected(FirewallDriverError(FirewallDriverError::Write{written.error().code}));
  // The count exists only once the write has succeeded, hence the order of the two checks. A short
  // write is reported, not resumed: the driver takes one write as one request, so a second write
  // would start mid-request.
  if (*written != bytes.size()) {
    return base::unexpected(FirewallDriverError(FirewallDriverError::IncompleteWrite{*written, bytes.size()}));
  }
  return {};
}

}  // namespace firewall_driver_client
