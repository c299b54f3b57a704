/*
 * Stands in for device files with Unix sockets in the platform folder. Opening maps a Windows
 * device path to a socket name and connects; a write then sends one packet and waits a limited
 * time for a four-byte status, which decides whether the write succeeded. The waiting time given
 * to the factory is passed on to each handle that is opened.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager::platform {

namespace {

class SocketDevice final : public DeviceHandle {
 public:
  SocketDevice(UniqueFd fd, std::chrono::milliseconds answer_patience)
      : fd_(std::move(fd)), answer_patience_(answer_patience) {}

  // Succeeds only after the other side has answered with 0, and then reports the full size. A
  // non-zero answer becomes the error of the write.
  base::Result<std::size_t, OsError> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      // The socket is of type SOCK_SEQPACKET, so the bytes travel as one record and no loop over
      // partial sends is needed.
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) break;
      if (errno != EINTR) return base::unexpected(os_error_from_errno(errno));
    }
    // The driver's status: 0, or the code the write fails with.
    auto status = read_answer();
    if (!status) return base::unexpected(status.error());
    if (*status != 0) return base::unexpected(OsError::of(*status));
    return bytes.size();
  }

 private:
  base::Result<std::uint32_t, OsError> read_answer() {
    // A fixed deadline on the steady clock means that interrupted waits do not extend the total,
    // and changes to the system time do not matter.
    const auto deadline = std::chrono::steady_clock::now() + answer_patience_;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::unexpected(OsError::of(OsError::kTimeout));
      pollfd p{fd_.get(), POLLIN, 0};
      // The conversion to milliseconds cuts off fractions, so one is added to avoid waking before
      // the deadline: 2.7 ms left counts as 2 and polls for 3.
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) return base::unexpected(os_error_from_errno(errno));
      // After a timeout or a signal the loop recomputes the time left, and the check above decides
      // whether to give up.
      if (ready <= 0) continue;
      std::array<std::uint8_t, 4> answer{};
      const ssize_t got = ::recv(fd_.get(), answer.data(), answer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::unexpected(os_error_from_errno(errno));
      // A driver that goes without answering, or answers garbage, failed.
      if (got != static_cast<ssize_t>(answer.size())) return base::unexpected(OsError::of(OsError::kGenFailure));
      // The status is little-endian: the bytes 5, 1, 0, 0 give 5 + 256 = 261.
      return static_cast<std::uint32_t>(answer[0]) | static_cast<std::uint32_t>(answer[1]) << 8 |
             static_cast<std::uint32_t>(answer[2]) << 16 | static_cast<std::uint32_t>(answer[3]) << 24;
    }
  }

  UniqueFd fd_;
  std::chrono::milliseconds answer_patience_;
};

class SocketDeviceFiles final : public DeviceFiles {
 public:
  explicit SocketDeviceFiles(std::chrono::milliseconds answer_patience) : answer_patience_(answer_patience) {}

  base::Result<std::unique_ptr<DeviceHandle>, OsError> open(std::string_view device_path) override {
    const auto name = device_socket_name(device_path);
    // An unusable device path is reported like a device that does not exist.
    if (name.empty()) return base::unexpected(OsError::of(OsError::kFileNotFound));
    auto folder = platform_directory();
    if (!folder) return base::unexpected(OsError::of(OsError::kPathNotFound));
    const std::string path = (*folder / std::string(name)).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than the array because the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof(address.sun_path)) return base::unexpected(OsError::of(OsError::kFilenameTooLong));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return base::unexpected(os_error_from_errno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // A socket nobody serves is a device that is not there.
      if (errno == ECONNREFUSED || errno == ENOENT) return base::unexpected(OsError::of(OsError::kFileNotFound));
      return base::unexpected(os_error_from_errno(errno));
    }
    return std::make_unique<SocketDevice>(std::move(fd), answer_patience_);
  }

 private:
  std::chrono::milliseconds answer_patience_;
};

}  // namespace

std::unique_ptr<DeviceFiles> make_device_files(std::chrono::milliseconds answer_patience) {
  return std::make_unique<SocketDeviceFiles>(answer_patience);
}

// Takes the part between the device prefix and the next backslash, so \\.\Filter\Sub gives
// "Filter". Without a further backslash the whole remainder is the name. The result is a view into
// the caller's text and is valid only as long as that text.
std::string_view device_socket_name(std::string_view device_path) {
  constexpr std::string_view kPrefix = "\\\\.\\";
  if (!device_path.starts_with(kPrefix)) return {};
  device_path.remove_prefix(kPrefix.size());
  const auto name = device_path.substr(0, device_path.find('\\'));
  // The name is joined to the platform folder, so one that is empty, a dot entry or contains a
  // slash is refused; it could otherwise lead to the folder itself or out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  return name;
}

}  // namespace manager::platform
