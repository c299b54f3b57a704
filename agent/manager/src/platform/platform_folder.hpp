#pragma once
// The folder of the platform stand-ins (machine secret, credential store,
// vault and the other stand-in sources): `MARROWGATE_PLATFORM_DIR` when set
// (an absolute path), otherwise "platform" in the base directory.

#include <filesystem>

#include "manager/src/platform/known_folders.hpp"

namespace manager::platform {

base::Result<std::filesystem::path, FolderError> platform_directory();

}  // namespace manager::platform
