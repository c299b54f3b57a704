#pragma once
// File names for credential and vault entries: any entry name maps to exactly
// one plain file name inside its folder, so no name (".", "..", "a/b", NUL)
// can reach another file.

#include <optional>
#include <string>
#include <string_view>

namespace manager::platform {

// Letters, digits, "-", "_" and inner "." stay; every other byte becomes
// "%XX" (upper-case hex). Nothing for an empty name or a result longer than
// a file name may be.
std::optional<std::string> entry_file_name(std::string_view name);

}  // namespace manager::platform
