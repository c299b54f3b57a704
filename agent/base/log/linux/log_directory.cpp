/*
 * Implements LogDirectory with Linux calls: it lists the entries of a directory with their type
 * and creation time, and removes single files. list walks the directory and has describe look up
 * each name relative to the open directory. Only a directory that cannot be opened makes list
 * fail; an entry whose details cannot be had is still listed, without them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log_directory.hpp"
#include "base/log/log_error.hpp"

namespace base::log {

namespace {

// Lets unique_ptr close the directory on every way out of list.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

EntryType entry_type(std::uint16_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

DirectoryEntry describe(int dir_fd, const char* name) {
  DirectoryEntry entry{name, std::nullopt, std::nullopt};
  struct statx st {};
  // Looks at the entry itself, so a symlink is reported as one and not as its target.
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_BTIME,
              &st) != 0 ||
      !(st.stx_mask & STATX_TYPE)) {
    return entry;
  }
  entry.type = entry_type(st.stx_mode);
  // Not every file system records a creation time; the mask tells whether this one did, and
  // otherwise `created` stays empty.
  if (st.stx_mask & STATX_BTIME) {
    entry.created = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.stx_btime.tv_sec) +
            std::chrono::nanoseconds(st.stx_btime.tv_nsec)));
  }
  return entry;
}

class SystemLogDirectory final : public LogDirectory {
 public:
  base::Result<std::vector<DirectoryEntry>> list(const std::filesystem::path& dir) override {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return std::unexpected(os_error(dir.native(), errno));
    // The descriptor belongs to the handle and must not be closed separately.
    const int fd = ::dirfd(handle.get());
    std::vector<DirectoryEntry> entries;
    while (true) {
      errno = 0;
      const dirent* ent = ::readdir(handle.get());
      // An error in the middle ends the listing: entries that cannot be read
      // are skipped, not reported.
      if (ent == nullptr) break;
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      entries.push_back(describe(fd, ent->d_name));
    }
    return entries;
  }

  base::Result<void> remove(const std::filesystem::path& file) override {
    // unlink removes a symlink itself, not its target, and fails on a directory.
    if (::unlink(file.c_str()) != 0) return std::unexpected(os_error(file.native(), errno));
    return {};
  }
};

}  // namespace

std::unique_ptr<LogDirectory> system_log_directory() {
  return std::make_unique<SystemLogDirectory>();
}

}  // namespace base::log
