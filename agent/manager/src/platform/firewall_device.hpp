#pragma once
// The firewall driver's device as a file: opened by its device path, written
// to, closed. On Linux the device is a Unix stream socket that the driver
// stand-in serves in the platform folder, named after the device path's
// first component; one open is one connection.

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
  // One WriteFile: how many bytes the device took.
  virtual base::Result<std::size_t, OsError> write(std::span<const std::uint8_t> bytes) = 0;
};

class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;
  // CreateFileW with read and write access, OPEN_EXISTING: 2 when there is
  // no such device.
  virtual base::Result<std::unique_ptr<DeviceHandle>, OsError> open(std::string_view device_path) = 0;
};

// The devices of this machine (on Linux, sockets in the platform folder).
std::unique_ptr<DeviceFiles> make_device_files();

// The socket that serves `device_path` ("\\.\Name\rest" -> "Name") on Linux;
// empty when the path names no device.
std::string_view device_socket_name(std::string_view device_path);

}  // namespace manager::platform
