#include "manager/src/platform/trusted_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/private_files_at.hpp"
#include "manager/src/platform/pipe_directory.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager::platform {

namespace {

constexpr const char* kPlatformDirVariable = "MARROWGATE_PLATFORM_DIR";
constexpr const char* kPipeDirVariable = "MARROWGATE_PIPE_DIR";
constexpr std::uint32_t kPrivateMode = 0700;
constexpr std::uint32_t kPipeFolderMode = 0755;
// Folders made on the way to one asked for: others may pass through them to
// what lies beside (the pipe folder next to the base directory).
constexpr std::uint32_t kParentMode = 0755;
// Locked in the base directory rather than the folder itself, which any
// account may open (and so lock) when it is 0755.
constexpr const char* kLockFileName = "agent.lock";

// The way is walked with path descriptors, which need no read permission
// on a folder (a home folder of mode 0711); the folder at its end is opened
// again for reading.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The type the kernel's table of mounts gives the mount `id`; none when it
// lists no such mount.
std::optional<std::string> mount_type(std::uint64_t id) {
  std::ifstream table("/proc/self/mountinfo");
  // "36 35 98:0 /root /mnt rw,noatime shared:1 - ext4 /dev/sda1 rw": the id
  // first, the type after the lone "-" (names in the line have their spaces
  // escaped).
  for (std::string line; std::getline(table, line);) {
    std::uint64_t listed = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), listed);
    if (error != std::errc() || listed != id) continue;
    const std::size_t separator = line.find(" - ", static_cast<std::size_t>(end - line.data()));
    if (separator == std::string::npos) return std::nullopt;
    const std::size_t start = separator + 3;
    return line.substr(start, line.find(' ', start) - start);
  }
  return std::nullopt;
}

bool fuse_type(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

long file_system_type(int fd) {
  // statfs on a FUSE file system asks its server, which may take the
  // question and never answer, and the thread that asked then waits past
  // any signal, the process's end included. The mount the descriptor lies on
  // is known without asking (only the mount's id is asked for, from what is
  // cached), and the kernel's table names its type.
  struct statx where {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &where) != 0 ||
      (where.stx_mask & STATX_MNT_ID) == 0) {
    return -1;
  }
  const std::optional<std::string> type = mount_type(where.stx_mnt_id);
  if (!type) return -1;
  if (fuse_type(*type)) return FUSE_SUPER_MAGIC;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return -1;
  return static_cast<long>(fs.f_type);
}

FileSystemTypeProbe g_file_system_type = &file_system_type;

bool writable_by_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// What stands at `name` in `parent` when it could not be opened as a folder.
FolderError::Kind refusal_of(int parent, const std::string& name, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return FolderError::Kind::SymbolicLink;
    if (!S_ISDIR(st.st_mode)) return FolderError::Kind::NotADirectory;
  }
  return FolderError::Kind::Unusable;
}

// Opens `name` in `parent` as a folder, creating it when it is missing and a
// mode is given. Gives errno on failure.
base::Result<UniqueFd, int> open_child(int parent, const std::string& name, std::optional<std::uint32_t> create_mode) {
  UniqueFd child(::openat(parent, name.c_str(), kStepFlags));
  if (child || errno != ENOENT || !create_mode) {
    if (!child) return base::unexpected(errno);
    return child;
  }
  const bool created = ::mkdirat(parent, name.c_str(), kPrivateMode) == 0;
  if (!created && errno != EEXIST) return base::unexpected(errno);
  child.reset(::openat(parent, name.c_str(), kStepFlags));
  if (!child) return base::unexpected(errno);
  if (created) {
    // The mode of mkdir is filtered by the umask; created private first, the
    // folder gets its final mode only through the descriptor of the one made.
    const UniqueFd readable(::openat(child.get(), ".", kOpenFlags));
    if (!readable || ::fchmod(readable.get(), *create_mode) != 0) return base::unexpected(errno);
  }
  return child;
}

}  // namespace

base::Result<UniqueFd, FolderError> open_trusted_directory(const std::filesystem::path& dir,
                                                           const FolderSubject& subject,
                                                           std::optional<std::uint32_t> create_mode) {
  using Kind = FolderError::Kind;
  // The folder walked, in the form it is used in later (whatever `dir`
  // names through a link and "..").
  const std::filesystem::path normal = folder_path(dir);
  const auto refuse = [&](Kind kind, const std::filesystem::path& at, std::optional<OsError> cause = {}) {
    return base::unexpected(FolderError(kind, subject.what, dir, std::move(cause))
                                .from_variable(subject.variable)
                                .on_the_way_at(at == normal ? dir : at));
  };
  if (!dir.is_absolute()) {
    return base::unexpected(
        FolderError(Kind::NotAbsolute, subject.variable.empty() ? subject.what : subject.variable, dir));
  }
  std::filesystem::path at = normal.root_path();
  UniqueFd current(::open(at.c_str(), kStepFlags));
  if (!current) return refuse(Kind::Unusable, at, os_error_from_errno(errno));
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return refuse(Kind::Unusable, at, os_error_from_errno(errno));
  for (const auto& part : normal.relative_path()) {
    const std::string name = part.string();
    // A folder on the way: whoever may change it may put another folder in
    // place of the next. In a sticky one only the entry's owner may, and
    // that owner is checked with the next folder.
    if (!trusted_owner(st.st_uid) || on_foreign_file_system(current.get())) return refuse(Kind::NotOwned, at);
    if (writable_by_others(st.st_mode) && (st.st_mode & S_ISVTX) == 0) return refuse(Kind::OpenToOthers, at);
    const std::filesystem::path next = at / name;
    const bool last = next == normal;
    auto child = open_child(current.get(), name, create_mode && !last ? std::optional(kParentMode) : create_mode);
    if (!child) {
      const Kind kind = refusal_of(current.get(), name, child.error());
      if (kind != Kind::Unusable) return refuse(kind, next);
      return refuse(kind, next, os_error_from_errno(child.error()));
    }
    if (::fstat(child->get(), &st) != 0) return refuse(Kind::Unusable, next, os_error_from_errno(errno));
    current = std::move(*child);
    at = next;
  }
  if (st.st_uid != ::geteuid() || on_foreign_file_system(current.get())) return refuse(Kind::NotOwned, at);
  if (writable_by_others(st.st_mode)) return refuse(Kind::OpenToOthers, at);
  UniqueFd folder(::openat(current.get(), ".", kOpenFlags));
  if (!folder) return refuse(Kind::Unusable, at, os_error_from_errno(errno));
  return folder;
}

base::Result<void, FolderError> ensure_trusted_directory(const std::filesystem::path& dir,
                                                         const std::string& subject) {
  auto opened = open_trusted_directory(dir, {subject, {}}, kPrivateMode);
  if (!opened) return base::unexpected(std::move(opened.error()));
  return {};
}

base::Result<TrustedFolder, FolderError> TrustedFolder::open(const std::filesystem::path& dir,
                                                             const FolderSubject& subject,
                                                             std::optional<std::uint32_t> create_mode) {
  auto fd = open_trusted_directory(dir, subject, create_mode);
  if (!fd) return base::unexpected(std::move(fd.error()));
  return TrustedFolder(std::move(*fd), folder_path(dir));
}

base::Result<std::vector<std::string>, OsError> TrustedFolder::names() const {
  // The listing gets a descriptor of its own: its position is its own.
  UniqueFd listed(::openat(fd_.get(), ".", kOpenFlags));
  if (!listed) return base::unexpected(os_error_from_errno(errno));
  DIR* stream = ::fdopendir(listed.get());
  if (stream == nullptr) return base::unexpected(os_error_from_errno(errno));
  listed.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return base::unexpected(os_error_from_errno(err));
  return names;
}

base::Result<std::vector<std::byte>, FileError> TrustedFolder::read(const std::string& name) const {
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::unexpected(FileError{false, os_error_from_errno(errno)});
  return read_whole_descriptor(fd.get());
}

base::Result<void, FileError> TrustedFolder::replace(const std::string& name, std::span<const std::byte> data) const {
  return replace_file_private_at(fd_.get(), name, data);
}

base::Result<void, OsError> TrustedFolder::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::unexpected(os_error_from_errno(errno));
  }
  return {};
}

base::Result<AgentFolders, FolderError> trusted_agent_folders() {
  auto base = base_directory();
  if (!base) return base::unexpected(base.error());
  const FolderSubject base_subject{"base directory", base_directory_variable()};
  auto platform = platform_directory();
  if (!platform) return base::unexpected(platform.error());
  const char* platform_variable = std::getenv(kPlatformDirVariable);
  const FolderSubject platform_subject{
      "platform folder", platform_variable && *platform_variable ? kPlatformDirVariable : base_subject.variable};
  const std::filesystem::path pipe = pipe_directory();
  const char* pipe_variable = std::getenv(kPipeDirVariable);
  const FolderSubject pipe_subject{"pipe folder", pipe_variable && *pipe_variable ? kPipeDirVariable : ""};

  auto base_fd = open_trusted_directory(*base, base_subject, kPrivateMode);
  if (!base_fd) return base::unexpected(std::move(base_fd.error()));
  const auto unusable = [&](int err) {
    return base::unexpected(FolderError(FolderError::Kind::Unusable, base_subject.what, *base, os_error_from_errno(err))
                                .from_variable(base_subject.variable));
  };
  // Taken before anything in the folder is read or written; the lock goes
  // with the process, however it ends. Only this account can make or open
  // the file in a folder it alone may change.
  UniqueFd lock(::openat(base_fd->get(), kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return unusable(errno);
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return unusable(errno);
  if (!S_ISREG(st.st_mode)) return unusable(EINVAL);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::unexpected(FolderError(FolderError::Kind::InUse, base_subject.what, *base));
    return unusable(errno);
  }
  if (auto opened = open_trusted_directory(*platform, platform_subject, kPrivateMode); !opened) {
    return base::unexpected(std::move(opened.error()));
  }
  if (auto opened = open_trusted_directory(pipe, pipe_subject, kPipeFolderMode); !opened) {
    return base::unexpected(std::move(opened.error()));
  }
  return AgentFolders{folder_path(*base), folder_path(*platform), folder_path(pipe), std::move(lock)};
}

// A FUSE file system reports whatever owner and mode its server (any account
// allowed to mount one) says: what is on one is not known to be anyone's.
bool on_foreign_file_system(int fd) {
  const long type = g_file_system_type(fd);
  return type == -1 || type == FUSE_SUPER_MAGIC;
}

base::Result<UniqueFd, OsError> open_off_foreign_file_system(const std::filesystem::path& path, int flags) {
  UniqueFd found(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!found) return base::unexpected(os_error_from_errno(errno));
  if (on_foreign_file_system(found.get())) return base::unexpected(OsError::of(OsError::kAccessDenied));
  if ((flags & O_PATH) != 0) return found;
  // Through the descriptor found, not by the path again: the file checked.
  const std::string self = "/proc/self/fd/" + std::to_string(found.get());
  UniqueFd opened(::open(self.c_str(), flags | O_CLOEXEC));
  if (!opened) return base::unexpected(os_error_from_errno(errno));
  return opened;
}

FileSystemTypeProbe replace_file_system_type_probe(FileSystemTypeProbe probe) {
  return std::exchange(g_file_system_type, probe != nullptr ? probe : &file_system_type);
}

}  // namespace manager::platform
