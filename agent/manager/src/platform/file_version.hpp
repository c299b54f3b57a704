#pragma once
// What tells one version of a file from another, for remembering what was
// learnt from reading it: the file itself (device and inode), its size, and
// the times of its last change of content and of its status. The status
// time cannot be set back by the file's owner, so a file rewritten with the
// same size and its old modification time is still a new version.

#include <cstdint>
#include <optional>
#include <string_view>

namespace manager::platform {

struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version of the file at `path`, following links; none when its status
// cannot be read, or only by asking a file system an account may serve
// (`open_off_foreign_file_system`). Blocks.
std::optional<FileVersion> file_version(std::string_view path);

// Whether anything is at `path`, following links (a relative path from the
// working folder). Told without asking anything of a file system an account
// may serve (`on_foreign_file_system`), where it may lie in an account's
// folders: the path is walked one step at a time, each opened as a path
// only, and what lies beyond a step on such a file system counts as absent.
// Blocks.
bool file_present(std::string_view path);

}  // namespace manager::platform
