#include "manager/src/platform/file_version.hpp"

#include <sys/stat.h>

#include <string>

namespace manager::platform {

std::optional<FileVersion> file_version(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileVersion{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
      .changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec,
  };
}

}  // namespace manager::platform
