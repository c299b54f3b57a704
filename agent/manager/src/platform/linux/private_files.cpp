/*
 * Creates, replaces, reads, renames and removes files and directories meant for their owner, with
 * modes 0600 and 0700. A replacement is written to a temporary file beside the target and renamed
 * over it, so a reader sees the old content or the new, not a mixture. Failures travel as errno
 * values turned into OsError, so errno has to be read before another call changes it. In a
 * FileError the flag is false until a file has been opened and true afterwards.
 */
#include "manager/src/platform/private_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/private_files_at.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {

namespace {


base::unexpected<OsError> last_error() { return base::unexpected(os_error_from_errno(errno)); }

// On false, errno still holds write's error, which the caller reports. A short write goes on with
// the rest: 4096 of 10000 bytes written leaves a span of 5904.
bool write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the directory entry of a rename to disk, as far as possible: a failure here is not
// reported, since the new file is already in place.
void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

base::Result<void, OsError> ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::unexpected(os_error_from_errno(ENOTDIR));
  }
  if (errno != ENOENT) return last_error();
  // Missing ancestors are made first, from the outermost in. The root is its own parent, which
  // ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = ensure_private_directory(dir.parent_path()); !parent) return parent;
  }
  // EEXIST is accepted because something else may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

// Unlike ensure_private_directory, this fails when the directory exists or its parent does not, so
// success means this call made it.
base::Result<void, OsError> create_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

base::Result<void, OsError> remove_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  // lstat does not follow a symbolic link, so a link fails the directory test. Any group or other
  // bit refuses too: 0750 & 077 is 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::unexpected(OsError::of(OsError::kAccessDenied));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::unexpected(os_error_from_errno(ec.value()));
  return {};
}

base::Result<void, FileError> replace_file_private_at(int dir, const std::string& name,
                                                     std::span<const std::byte> data) {
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return base::unexpected(FileError{false, os_error_from_errno(errno)});
    }
    temp = name + ".tmp-";
    // There are 62 letters: a random byte of 200 gives index 14, the letter O.
    for (unsigned char r : random) temp += kLetters[r % kLetters.size()];
    fd.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return base::unexpected(FileError{false, os_error_from_errno(errno)});
  }
  if (!fd.valid()) return base::unexpected(FileError{false, os_error_from_errno(EEXIST)});
  // Takes the error as an argument because unlinkat may change errno.
  const auto fail = [&](int err) {
    ::unlinkat(dir, temp.c_str(), 0);
    return base::unexpected(FileError{true, os_error_from_errno(err)});
  };
  // fchmod undoes what the umask took from 0600. The fsync has to come before the rename, or a
  // crash could leave the name on a file whose data never reached the disk.
  if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), data) || ::fsync(fd.get()) != 0) return fail(errno);
  // release gives up ownership first, so the destructor does not close the descriptor a second
  // time.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
  // AT_FDCWD is no open descriptor to sync; name is then a path, and its parent is opened instead.
  if (dir == AT_FDCWD) {
    sync_directory(std::filesystem::path(name).parent_path());
  } else {
    ::fsync(dir);
  }
  return {};
}

base::Result<void, FileError> replace_file_private(const std::filesystem::path& path,
                                                  std::span<const std::byte> data) {
  return replace_file_private_at(AT_FDCWD, path.string(), data);
}

base::Result<void, OsError> ensure_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return base::unexpected(os_error_from_errno(EISDIR));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return last_error();
  return {};
}

base::Result<std::vector<std::byte>, FileError> read_whole_descriptor(int fd) {
  std::vector<std::byte> content;
  std::byte buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(FileError{true, os_error_from_errno(errno)});
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  return content;
}

base::Result<std::vector<std::byte>, FileError> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::unexpected(FileError{false, os_error_from_errno(errno)});
  return read_whole_descriptor(fd.get());
}

base::Result<void, OsError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return last_error();
  // A file system without RENAME_NOREPLACE: check, then rename (the folders
  // involved are owner-only, so nobody else can slip a file in between).
  struct stat st {};
  // lstat also counts a dangling symbolic link as taken.
  if (::lstat(to.c_str(), &st) == 0) return base::unexpected(os_error_from_errno(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace manager::platform
