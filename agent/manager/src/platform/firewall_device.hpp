#pragma once
// The firewall driver's device as a file: opened by its device path, written
// to, closed. On Linux the device is a Unix packet socket that the driver
// stand-in serves in the platform folder, named after the device path's
// first component; one open is one connection, and each write one packet
// that the driver answers with its status once it has acted on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// An open device; closing it (destruction) is CloseHandle.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // One WriteFile: how many bytes the device took. It completes once the
  // driver has acted on the bytes; the driver's failure is the write's.
  virtual base::Result<std::size_t, OsError> write(std::span<const std::uint8_t> bytes) = 0;
};

class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;
  // CreateFileW with read and write access, OPEN_EXISTING: 2 when there is
  // no such device.
  virtual base::Result<std::unique_ptr<DeviceHandle>, OsError> open(std::string_view device_path) = 0;
};

// How long a write waits for the driver's answer before it fails with
// OsError::kTimeout.
inline constexpr std::chrono::milliseconds kDeviceAnswerPatience{10'000};

// The devices of this machine (on Linux, sockets in the platform folder).
std::unique_ptr<DeviceFiles> make_device_files(std::chrono::milliseconds answer_patience = kDeviceAnswerPatience);

// The socket that serves `device_path` ("\\.\Name\rest" -> "Name") on Linux;
// empty when the path names no device.
std::string_view device_socket_name(std::string_view device_path);

}  // namespace manager::platform
