/*
 * Kills a process by pid only while it still runs the expected executable. terminate opens a pidfd
 * first, then compares the target of the process's exe link in /proc with the given path, sends
 * SIGKILL through the pidfd and waits a limited time on it.
 */
#include "manager/src/platform/linux/pidfd_process_control.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/codec/utf.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/pidfd.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {

namespace {

constexpr int kExitWaitMs = 5000;

std::string executable_of(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return {};
  // readlink adds no terminating NUL, so the returned count sets the length.
  target.resize(static_cast<std::size_t>(n));
  return base::codec::utf8_lossy(target);
}

}  // namespace

base::Result<void, OsError> PidfdProcessControl::terminate(std::uint32_t pid, const std::string& executable) const {
  UniqueFd fd(pidfd_open(static_cast<pid_t>(pid)));
  if (!fd) return std::unexpected(os_error_from_errno(errno));
  // Checked after the pidfd pins the process: from here on the signal can
  // only reach the process that was looked at.
  if (executable_of(pid) != executable) return std::unexpected(OsError::of(OsError::kNotFound));
  if (pidfd_send_signal(fd.get(), SIGKILL) != 0) return std::unexpected(os_error_from_errno(errno));
  pollfd waiter{.fd = fd.get(), .events = POLLIN, .revents = 0};
  // A pidfd turns readable when its process exits. A signal caught meanwhile (EINTR) starts the
  // wait again with the full 5000 ms.
  while (::poll(&waiter, 1, kExitWaitMs) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_from_errno(errno));
  }
  return {};
}

}  // namespace manager::platform
