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
// cannot be read. Blocks.
std::optional<FileVersion> file_version(std::string_view path);

}  // namespace manager::platform
