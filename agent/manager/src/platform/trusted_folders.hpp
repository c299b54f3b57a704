#pragma once
// The agent trusts what it reads from its base directory and its platform
// folder (the database key, the machine secret, stored credentials), and
// trays trust the socket in its pipe folder with their passwords: each must
// belong to the account the agent runs as, nobody else may write to it, and
// nobody else may change any folder on the way to it, or they could put
// another folder in its place. The start is refused otherwise.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/private_files.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {

// What a folder is ("base directory") and the variable that chose it (empty
// for a built-in default), as its errors name them.
struct FolderSubject {
  std::string what;
  std::string variable;
};

// Opens the folder `dir` (an absolute path) by walking to it from "/" one
// component at a time, following no symbolic link, and gives its descriptor.
// Every folder on the way must belong to root or to the effective user, and
// be writable by neither group nor others unless it is sticky (as /tmp is:
// then only an entry's owner may move it, and the next folder's owner is
// checked in turn). The folder itself must belong to the effective user and
// be writable by nobody else. No folder may lie on a FUSE file system, whose
// owners and modes are what its (perhaps unprivileged) server says. A missing
// folder is created with `create_mode` (exactly, whatever the umask), and
// missing folders above it 0755, or refused without one.
base::Result<UniqueFd, FolderError> open_trusted_directory(const std::filesystem::path& dir,
                                                           const FolderSubject& subject,
                                                           std::optional<std::uint32_t> create_mode);

// The same, created owner-only (0700) when missing, with the descriptor
// closed again.
base::Result<void, FolderError> ensure_trusted_directory(const std::filesystem::path& dir,
                                                         const std::string& subject);

// A folder opened as above, reached afterwards only through its descriptor:
// whatever its path names later, the files are read, written and removed in
// the folder that was checked.
class TrustedFolder {
 public:
  // Opens `dir` as `open_trusted_directory` does.
  static base::Result<TrustedFolder, FolderError> open(const std::filesystem::path& dir, const FolderSubject& subject,
                                                       std::optional<std::uint32_t> create_mode);

  // The path walked: the one given, lexically normal ("a/.." is the folder
  // above "a", whatever links lead elsewhere).
  const std::filesystem::path& path() const { return path_; }
  // The names of the folder's entries.
  base::Result<std::vector<std::string>, OsError> names() const;
  // The whole content of the file `name`, not followed when it is a link
  // (as `read_whole_file`).
  base::Result<std::vector<std::byte>, FileError> read(const std::string& name) const;
  // Replaces the file `name` with `data`, owner-only, in one step (as
  // `replace_file_private`).
  base::Result<void, FileError> replace(const std::string& name, std::span<const std::byte> data) const;
  // Removes the entry `name` (not a folder); a missing one is no failure.
  base::Result<void, OsError> remove(const std::string& name) const;

 private:
  TrustedFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

struct AgentFolders {
  std::filesystem::path base;
  std::filesystem::path platform;
  std::filesystem::path pipe;
  // The lock file in the base directory, locked for this agent alone while
  // it is held: a second agent on the same folder would share its database
  // and its device's identity.
  UniqueFd base_lock;
};

// The base directory and the platform folder (owner-only when created) and
// the pipe folder (0755 when created, so that trays may reach the socket),
// each made sure of as above and given as the path walked (as
// `TrustedFolder::path`); the base directory is locked through the owner-only
// file "agent.lock" in it ("another agent uses <folder>" when another process
// holds it).
base::Result<AgentFolders, FolderError> trusted_agent_folders();

// Whether what `fd` is open on lies on a file system whose owners and modes
// are only what its server says (FUSE, which an account may serve) or whose
// type cannot be told. No FUSE server is asked: one that never answers holds
// up nobody.
bool on_foreign_file_system(int fd);

// Opens the file `path` names, following links, with `flags` (O_PATH alone:
// a path only), and asks nothing of a file system as above: the path is
// opened as a path first, which asks the file system it ends on nothing,
// and the file is opened with `flags` through that only when it lies on
// another. For paths whose folders are the system's, where the file itself
// may be an account's (procfs's link to a process's executable): a look-up
// in a folder on the way is still asked of that folder's file system.
// kAccessDenied for a file on such a file system.
base::Result<UniqueFd, OsError> open_off_foreign_file_system(const std::filesystem::path& path, int flags);

// The file system type of an open folder (statfs's f_type, -1 when unknown).
// Tests replace it (nullptr: the real one again), as they cannot mount a
// FUSE file system of another account; gives the one replaced.
using FileSystemTypeProbe = long (*)(int fd);
FileSystemTypeProbe replace_file_system_type_probe(FileSystemTypeProbe probe);

}  // namespace manager::platform
