#pragma once
// Where the tray pipe's socket lives on Linux.

#include <filesystem>
#include <string>
#include <string_view>

namespace manager::platform {

// `MARROWGATE_PIPE_DIR` when set (as `folder_path`), otherwise
// "/run/marrowgate".
std::filesystem::path pipe_directory();

// The socket's file name for the pipe "\\.\pipe\<name>": the text after the
// last backslash.
std::string pipe_socket_name(std::string_view pipe_name);

}  // namespace manager::platform
