#pragma once
// The private-file operations of private_files.hpp on a file named within a
// folder held open (`dir`, or AT_FDCWD for a path).

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

// The rest of the open file `fd`, read to its end.
base::Result<std::vector<std::byte>, FileError> read_whole_descriptor(int fd);

// `replace_file_private` of the file `name` in the folder `dir`: the
// temporary file "<name>.tmp-XXXXXX" is made beside it, in the same folder.
base::Result<void, FileError> replace_file_private_at(int dir, const std::string& name,
                                                     std::span<const std::byte> data);

}  // namespace manager::platform
