#pragma once
// The agent trusts what it reads from its base directory and its platform
// folder (the database key, the machine secret, stored credentials): both
// must belong to the account the agent runs as, and nobody else may write
// to them. The start is refused otherwise.

#include <filesystem>
#include <string>

#include "manager/src/platform/known_folders.hpp"

namespace manager::platform {

// Creates `dir` (owner-only, with missing parents) when it is missing, then
// checks that it is a directory (a link to one counts) owned by the effective
// user and not writable by group or others. `subject` names the folder in the
// error.
base::Result<void, FolderError> ensure_trusted_directory(const std::filesystem::path& dir,
                                                         const std::string& subject);

struct AgentFolders {
  std::filesystem::path base;
  std::filesystem::path platform;
};

// The base directory and the platform folder, each made sure of as above.
base::Result<AgentFolders, FolderError> trusted_agent_folders();

}  // namespace manager::platform
