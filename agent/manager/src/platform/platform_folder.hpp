#pragma once
// The folder of the platform stand-ins (machine secret, credential store,
// vault and the other stand-in sources): `MARROWGATE_PLATFORM_DIR` when set
// (an absolute path), otherwise "platform" in the base directory; given as
// `folder_path`.

#include <filesystem>

#include "manager/src/platform/known_folders.hpp"

namespace manager::platform {

base::Result<std::filesystem::path, FolderError> platform_directory();

// The path of one stand-in source file. When the folder itself cannot be
// used, the path names a file that never exists, which every stand-in reads
// as "no entries" (start-up refuses such a folder before anything reads it).
std::filesystem::path platform_file(const char* name);

}  // namespace manager::platform
