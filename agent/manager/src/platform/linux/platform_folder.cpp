/*
 * Finds the platform folder, from an environment variable (an empty one counts as unset) or else
 * under the base directory, and names files in it.
 */
#include "manager/src/platform/platform_folder.hpp"

#include <cstdlib>

namespace manager::platform {

namespace {
constexpr const char* kPlatformDirVariable = "MARROWGATE_PLATFORM_DIR";
}  // namespace

base::Result<std::filesystem::path, FolderError> platform_directory() {
  if (const char* dir = std::getenv(kPlatformDirVariable); dir && *dir) {
    std::filesystem::path path(dir);
    if (!path.is_absolute()) {
      return base::unexpected(FolderError(FolderError::Kind::NotAbsolute, kPlatformDirVariable, path));
    }
    return folder_path(path);
  }
  auto base = base_directory();
  if (!base) return base::unexpected(base.error());
  return *base / "platform";
}

// Without a platform folder the result is a path under /nonexistent, so callers meet a missing
// file instead of an error to handle.
std::filesystem::path platform_file(const char* name) {
  auto folder = platform_directory();
  return folder ? *folder / name : std::filesystem::path("/nonexistent/marrowgate-platform") / name;
}

}  // namespace manager::platform
