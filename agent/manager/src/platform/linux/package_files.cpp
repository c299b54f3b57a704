/*
 * Makes private temporary folders, writes new output files and opens input files, reporting most
 * failures as an `OsError` built from errno. A `PrivateTempDir` owns one folder on disk from
 * `create` until its destruction, and `remove_leftovers` clears folders whose owner never got that
 * far. `OutputFile` and `InputFile` each own a descriptor, and their reads and writes carry on
 * after a signal. `tray_log_file` works out a home, a path and an owner id, the three things
 * `InputFile::open_users_own` checks a file against. `keep_tail` has to come before the reads it
 * is meant to limit.
 */
#include "manager/src/platform/package_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/codec/random.hpp"
#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/trusted_folders.hpp"

namespace manager::platform {

namespace {

// Reads errno at the moment of the call, so it must directly follow the failed system call, before
// anything else can overwrite the value.
base::unexpected<OsError> last_error() { return base::unexpected(os_error_from_errno(errno)); }

// A write that returns 0 sets no errno, so `last_error` would report a stale value there.
OsError write_zero() { return OsError(OsError::kGenFailure, "failed to write whole buffer"); }

}  // namespace

// Gives an empty path when there is no base folder, so callers get no error from here.
std::filesystem::path temporary_directory() {
  auto base = base_directory();
  // No folder: refused where it is used.
  if (!base) return {};
  return *base / "tmp";
}

namespace {

constexpr std::uint32_t kPrivateMode = 0700;

// `root`, walked like the agent's own folders (made owner-only when
// missing): nobody else can then move a folder made in it, or a file in
// one, while the agent reaches them by their paths.
base::Result<TrustedFolder, OsError> open_root(const std::filesystem::path& root,
                                               std::optional<std::uint32_t> create_mode) {
  // Whatever the reason for the refusal, callers see `kAccessDenied`; only the message tells the
  // cases apart.
  auto folder = TrustedFolder::open(root, {"temporary folder", {}}, create_mode);
  if (!folder) return base::unexpected(OsError(OsError::kAccessDenied, folder.error().message()));
  return std::move(*folder);
}

}  // namespace

base::Result<PrivateTempDir, OsError> PrivateTempDir::create(const std::filesystem::path& root,
                                                            std::string_view prefix) {
  auto folder = open_root(root, kPrivateMode);
  if (!folder) return base::unexpected(std::move(folder.error()));
  // The new folder is made relative to this descriptor, so it lands in the folder opened here even
  // if the path is renamed meanwhile.
  UniqueFd at(::open(folder->path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return last_error();
  // `mkdirat` fails with EEXIST when anything has the name, even a link, so success means the
  // folder is new. Only that error earns another random name; others, such as a full disk, end the
  // loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(prefix) + "-" + base::codec::random_key(6);
    if (::mkdirat(at.get(), name.c_str(), kPrivateMode) == 0) return PrivateTempDir(folder->path() / name);
    if (errno != EEXIST) return last_error();
  }
  return base::unexpected(OsError::of(OsError::kAlreadyExists));
}

// Matches by name alone, so a folder still in use under the same prefix goes too: call it before
// `create` is used with that prefix.
std::size_t PrivateTempDir::remove_leftovers(const std::filesystem::path& root, std::string_view prefix) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, ec))) return 0;
  auto folder = open_root(root, std::nullopt);
  if (!folder) return 0;
  auto names = folder->names();
  if (!names) return 0;
  // The dash keeps longer words apart: "abc" matches "abc-x1" but not "abcd-x1". It still matches
  // "abc-d-x1".
  const std::string start = std::string(prefix) + "-";
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(start)) continue;
    const auto gone = std::filesystem::remove_all(folder->path() / name, ec);
    // A failure leaves `ec` set and the loop moves on to the next name; an entry that had already
    // vanished gives 0 and is not counted.
    if (!ec && gone > 0) ++removed;
  }
  return removed;
}

// The exchange empties the source path for certain, which a plain move does not promise; otherwise
// both destructors could delete the same folder.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before the other is taken over, or nothing would own it
    // any more.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

// An empty path means nothing is owned. The path is cleared even when deletion fails, so there is
// no second try.
void PrivateTempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

// O_EXCL makes an existing file or link an error, so nothing already there is ever truncated or
// written to.
base::Result<OutputFile, OsError> OutputFile::create_new(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_error();
  return OutputFile(std::move(fd));
}

base::Result<void, OsError> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return base::unexpected(write_zero());
    // A write may take only part of the data: of 10 bytes with 6 written, the next round sends the
    // last 4.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void, OsError> OutputFile::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `pwrite` leaves the file position alone, so calls can be mixed with `write_all`, which continues
// from where it was. On failure, part of the bytes may already be written.
base::Result<void, OsError> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return base::unexpected(write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // The offset moves with the data: 6 of 10 bytes written at 100 leave 4 to go at 106.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

base::Result<void, OsError> OutputFile::sync() {
  if (::fsync(fd_.get()) != 0) return last_error();
  return {};
}

base::Result<void, OsError> OutputFile::close() {
  if (!fd_.valid()) return {};
  // The descriptor is released first, so the destructor cannot close it again and hit a reused
  // number. On Linux it is gone even after EINTR, hence no retry and no error. A second call
  // succeeds without doing anything.
  if (::close(fd_.release()) != 0 && errno != EINTR) return last_error();
  return {};
}

// An empty optional means there is no regular file at the path; an error means the system would
// not let it be opened or examined.
base::Result<std::optional<InputFile>, OsError> InputFile::open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK: whatever the path turns out to be (a FIFO put there in the
  // meantime), opening it never waits.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<InputFile>();
    return last_error();
  }
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that will be read.
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::optional<InputFile>();
  return std::optional<InputFile>(InputFile(std::move(fd)));
}

base::Result<InputFile, OsError> InputFile::open_users_own(const std::filesystem::path& home,
                                                          const std::filesystem::path& path, std::uint32_t owner) {
  const auto denied = [] { return base::unexpected(OsError::of(OsError::kAccessDenied)); };
  // Compares text only, without touching the disk. With home /home/u, "/home/u/a/../b" becomes
  // "b", while "/home/x/b" becomes "../x/b" and is refused below for its "..".
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(home.lexically_normal());
  if (relative.empty() || !home.is_absolute()) return denied();
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return denied();
    names.push_back(part.string());
  }
  if (names.empty()) return denied();
  // Folders on the way may belong to the user or to root; the file itself must be the user's.
  const auto owned = [owner](const struct stat& st) { return st.st_uid == owner || st.st_uid == 0; };
  // Each step is opened as a path only, which asks no file system server;
  // one on a file system the account may serve goes no further.
  // The home itself is where the account database says: links there are
  // the administrator's.
  UniqueFd folder(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return last_error();
  if (on_foreign_file_system(folder.get())) return denied();
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return last_error();
  if (!owned(st)) return denied();
  // Walks every name but the last, each opened relative to the folder just checked, so renaming a
  // parent cannot redirect the walk. With a single name the loop does not run.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(::openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A missing folder keeps its own error, so the caller can tell "not there" from "refused".
      if (errno == ENOENT) return last_error();
      return denied();  // a link or anything but a folder
    }
    if (on_foreign_file_system(next.get())) return denied();
    if (::fstat(next.get(), &st) != 0) return last_error();
    if (!owned(st)) return denied();
    folder = std::move(next);
  }
  // The file too may be a mount of its own.
  UniqueFd found(::openat(folder.get(), names.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.valid()) return last_error();
  if (on_foreign_file_system(found.get())) return denied();
  if (::fstat(found.get(), &st) != 0) return last_error();
  // A link is opened as itself here: anything but a regular file is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != owner) return denied();
  // Opened for reading through the descriptor found, not by its name again,
  // so it is the file checked; O_NONBLOCK all the same.
  const std::string self = "/proc/self/fd/" + std::to_string(found.get());
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return last_error();
  // `found` is still open, so its inode number cannot have been reused: equal device and inode
  // mean the same file.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return denied();
  return InputFile(std::move(fd));
}

// For 10 bytes and `most` 4, reading starts at 6 with 4 left; for 3 bytes the position stays and 3
// are left. Bytes appended later are not read, since `left_` is fixed here.
base::Result<void, OsError> InputFile::keep_tail(std::uint64_t most) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return last_error();
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > most && ::lseek(fd_.get(), static_cast<off_t>(size - most), SEEK_SET) < 0) return last_error();
  left_ = std::min(size, most);
  return {};
}

base::Result<std::size_t, OsError> InputFile::read(std::span<std::uint8_t> buffer) {
  // Without `keep_tail` there is no limit. Once `left_` reaches 0 the buffer shrinks to nothing
  // and the result is 0, the same as at the end of the file.
  if (left_) buffer = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *left_)));
  if (buffer.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) {
      if (left_) *left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return last_error();
  }
}

std::optional<UserFile> tray_log_file(std::string_view user_name) {
  const std::string name(user_name);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when the system names no size, so 4096 is the starting point.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles until the entry fits: from 4096, eight rounds reach 1 MiB, where a further ERANGE
    // counts as not found.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
    break;
  }
  // `pw_dir` points into `buffer`, so the path takes its own copy before the function returns.
  // Whether the log file exists is not checked.
  const std::filesystem::path home(entry.pw_dir);
  return UserFile{home, home / ".local" / "state" / "Marrowgate" / "logs" / "agent-tray.log",
                  static_cast<std::uint32_t>(entry.pw_uid)};
}

}  // namespace manager::platform
