#include "manager/src/platform/platform_folder.hpp"

#include <cstdlib>

#include "manager/src/platform/known_folders.hpp"

namespace manager::platform {

std::filesystem::path platform_directory() {
  if (const char* dir = std::getenv("MARROWGATE_PLATFORM_DIR"); dir && *dir) return dir;
  return base_directory() / "platform";
}

}  // namespace manager::platform
