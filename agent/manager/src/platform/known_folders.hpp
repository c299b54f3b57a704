#pragma once
// Where the agent keeps its files and where its executable lies.

#include <filesystem>

#include "base/error/error.hpp"

namespace manager::platform {

// The base directory: the database, its key, the legacy storage file and
// "logs". `MARROWGATE_BASE_DIR` replaces it when set (tests, scripts);
// otherwise the account's local application-data folder ($XDG_STATE_HOME,
// else $HOME/.local/state) followed by "Marrowgate"; "/var/lib/Marrowgate"
// when neither can be found. Never fails; nothing is created here.
std::filesystem::path base_directory();

// The running executable, symbolic links resolved.
base::Result<std::filesystem::path> executable_path();
// The folder that holds it ("agent.toml" and the driver library lie there).
base::Result<std::filesystem::path> executable_dir();

}  // namespace manager::platform
