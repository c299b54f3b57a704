#pragma once
// The folder of the platform stand-ins (machine secret, credential store,
// vault and the other stand-in sources): `MARROWGATE_PLATFORM_DIR` when set,
// otherwise "platform" in the base directory.

#include <filesystem>

namespace manager::platform {

std::filesystem::path platform_directory();

}  // namespace manager::platform
