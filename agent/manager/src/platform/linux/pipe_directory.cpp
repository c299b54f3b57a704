/*
 * Gives the folder for pipe sockets and the socket's name within it.
 */
#include "manager/src/platform/pipe_directory.hpp"

#include <cstdlib>

#include "manager/src/platform/known_folders.hpp"

namespace manager::platform {

std::filesystem::path pipe_directory() {
  if (const char* dir = std::getenv("MARROWGATE_PIPE_DIR"); dir && *dir) return folder_path(dir);
  return "/run/marrowgate";
}

// Keeps what follows the last backslash: \\.\pipe\agent gives agent, and a name without one stays
// whole.
std::string pipe_socket_name(std::string_view pipe_name) {
  const std::size_t slash = pipe_name.rfind('\\');
  return std::string(slash == std::string_view::npos ? pipe_name : pipe_name.substr(slash + 1));
}

}  // namespace manager::platform
