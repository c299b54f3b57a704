#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/unique_fd.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager::platform {

namespace {

class SocketDevice final : public DeviceHandle {
 public:
  explicit SocketDevice(UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<std::size_t, OsError> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno != EINTR) return base::unexpected(os_error_from_errno(errno));
    }
  }

 private:
  UniqueFd fd_;
};

class SocketDeviceFiles final : public DeviceFiles {
 public:
  base::Result<std::unique_ptr<DeviceHandle>, OsError> open(std::string_view device_path) override {
    const auto name = device_socket_name(device_path);
    if (name.empty()) return base::unexpected(OsError::of(OsError::kFileNotFound));
    auto folder = platform_directory();
    if (!folder) return base::unexpected(OsError::of(OsError::kPathNotFound));
    const std::string path = (*folder / std::string(name)).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return base::unexpected(OsError::of(OsError::kFilenameTooLong));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::unexpected(os_error_from_errno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // A socket nobody serves is a device that is not there.
      if (errno == ECONNREFUSED || errno == ENOENT) return base::unexpected(OsError::of(OsError::kFileNotFound));
      return base::unexpected(os_error_from_errno(errno));
    }
    return std::make_unique<SocketDevice>(std::move(fd));
  }
};

}  // namespace

std::unique_ptr<DeviceFiles> make_device_files() { return std::make_unique<SocketDeviceFiles>(); }

std::string_view device_socket_name(std::string_view device_path) {
  constexpr std::string_view kPrefix = "\\\\.\\";
  if (!device_path.starts_with(kPrefix)) return {};
  device_path.remove_prefix(kPrefix.size());
  const auto name = device_path.substr(0, device_path.find('\\'));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  return name;
}

}  // namespace manager::platform
