#pragma once
// The name of the tray pipe, the same for the agent and every tray.

#include <string_view>

namespace ipc {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\com.zelkorin.mg)";

}  // namespace ipc
