#pragma once
// Files of a diagnostics package: a private temporary folder, files created
// in it that nobody else can have placed or linked there, and the files read
// into the package. Every call blocks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// The agent's folder for temporary files: "tmp" in its base directory (empty
// when there is none). Never $TMPDIR, which other accounts may be able to
// change under the agent.
std::filesystem::path temporary_directory();

// A folder only its owner may enter (0700), with a fresh unguessable name
// under `root`; removed with everything in it when the owner goes.
class PrivateTempDir {
 public:
  // `root` must be a folder nobody else may change, on a way nobody else may
  // change, as the base directory is (made owner-only when missing); another
  // is refused (OsError::kAccessDenied).
  static base::Result<PrivateTempDir, OsError> create(const std::filesystem::path& root, std::string_view prefix);
  // Removes the folders `create` made in `root` with `prefix` that are still
  // there (a process stopped while it used them); errors are ignored. The
  // number removed whole.
  static std::size_t remove_leftovers(const std::filesystem::path& root, std::string_view prefix);

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and its content now (errors ignored); the owner then
  // holds nothing.
  void remove();

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A file this process created new, readable and writable by its owner only.
class OutputFile {
 public:
  // Fails with kAlreadyExists when anything (a file, a link) has the name.
  static base::Result<OutputFile, OsError> create_new(const std::filesystem::path& path);

  // Writes every byte, repeating short writes; a write that takes no byte
  // at all fails.
  base::Result<void, OsError> write_all(std::span<const std::uint8_t> bytes);
  base::Result<void, OsError> write_all(std::string_view text);
  // Writes every byte at `offset`, leaving the position for `write_all`.
  base::Result<void, OsError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Flushes what was written to the disk.
  base::Result<void, OsError> sync();
  // Closes the file, reporting what closing reports.
  base::Result<void, OsError> close();

 private:
  explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

class InputFile {
 public:
  // Opens a regular file for reading, following links. Nothing when the path
  // does not exist or is not a regular file; an error when it is one that
  // cannot be opened.
  static base::Result<std::optional<InputFile>, OsError> open_regular(const std::filesystem::path& path);
  // Opens the file `path` of an account's folders by walking to it from its
  // `home` one folder at a time, following no link, every folder the
  // account's own or root's, to a regular file of the account's own: nothing
  // the account points elsewhere (a link in place of a folder on the way)
  // is read with the service's rights. Nothing on a file system the account
  // may serve (FUSE: its server could hold the open, and the thread, for
  // ever) is looked into, the home included. kFileNotFound when missing,
  // kAccessDenied for a link, a folder or file of another owner or on such a
  // file system, a path outside the home or anything but a regular file.
  static base::Result<InputFile, OsError> open_users_own(const std::filesystem::path& home,
                                                         const std::filesystem::path& path, std::uint32_t owner);

  // From here on, only the last `most` bytes the file holds now (all of it
  // when it is smaller) are read, however much is written to it meanwhile.
  base::Result<void, OsError> keep_tail(std::uint64_t most);

  // Up to `buffer.size()` bytes; 0 at the end of the file (or of its tail).
  base::Result<std::size_t, OsError> read(std::span<std::uint8_t> buffer);

 private:
  explicit InputFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  // Bytes still to read of a tail kept; none: to the end of the file.
  std::optional<std::uint64_t> left_;
};

// A file in an account's own folders (`path`, inside its `home`), with the
// account that must own it.
struct UserFile {
  std::filesystem::path home;
  std::filesystem::path path;
  std::uint32_t owner = 0;
};

// The tray application's log file of account `user_name`:
// "<home>/.local/state/Marrowgate/logs/agent-tray.log". Nothing when the
// account is unknown.
std::optional<UserFile> tray_log_file(std::string_view user_name);

}  // namespace manager::platform
