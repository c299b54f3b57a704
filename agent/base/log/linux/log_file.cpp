/*
 * Owns the descriptor of a log file opened for appending, and creates the directories leading to
 * it, both for the owner alone. A LogFile closes its descriptor once; -1 marks one that was moved
 * from, on which write does nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/log/log_error.hpp"
#include "base/log/log_file.hpp"

namespace base::log {

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

base::Result<LogFile> LogFile::open_append(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NOFOLLOW makes a symlink as the last path component fail; O_APPEND puts each write at the
    // current end of the file. The mode applies only to a new file.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(path.native(), errno));
  return LogFile(fd);
}

void LogFile::write(std::string_view data) const noexcept {
  // Goes on after a partial write or an interruption; any other error drops the rest silently.
  while (!data.empty() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == partial.root_path() || part == partial.root_directory()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved before stat can overwrite errno.
    const int error = errno;
    struct stat st {};
    // Existing directories may refuse mkdir with another error than EEXIST.
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a directory has the name, so ENOTDIR says it
    // better.
    return std::unexpected(os_error(partial.native(), error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

}  // namespace base::log
