#pragma once
// Files that hold secrets or secret-protected data (keys, credentials, the
// database): owner-only, replaced in one step, never left half-written.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// Creates `dir` and any missing parents, each accessible to its owner only
// (0700). Existing directories are left as they are.
base::Result<void, OsError> ensure_private_directory(const std::filesystem::path& dir);

// Creates the folder `dir`, accessible to its owner only (0700); fails with
// OsError::kAlreadyExists when anything has that name already.
base::Result<void, OsError> create_private_directory(const std::filesystem::path& dir);

// Why a file operation failed: at opening (or creating) the file, or later,
// while reading or writing the open file.
struct FileError {
  bool opened = false;
  OsError error;
  std::string message() const { return error.message(); }
};

// Writes `data` to a new owner-only (0600) temporary file beside `path`,
// flushes it to disk and renames it over `path`: a reader sees the old
// content or the new, never a mix or an empty file. Fails "at opening" when
// the temporary file cannot be created.
base::Result<void, FileError> replace_file_private(const std::filesystem::path& path,
                                                  std::span<const std::byte> data);

// Creates `path` empty and owner-only when it is missing; an existing regular
// file is restricted to its owner (0600). Symbolic links are not followed.
base::Result<void, OsError> ensure_private_file(const std::filesystem::path& path);

// The whole content of `path`, which is not followed when it is a symbolic
// link (OsError::kAccessDenied): the folders the agent reads from are its own,
// and a link placed there must not make it read, or act on, another file.
// A missing file fails at opening with OsError::kFileNotFound.
base::Result<std::vector<std::byte>, FileError> read_whole_file(const std::filesystem::path& path);

// Removes `dir` with everything in it, provided it is a directory (not a
// link) of this process's own user that nobody else may enter, so that
// nobody else can have put anything in it: a folder the agent made in a
// shared place (the temporary directory) and finds again after a restart.
// Another kind of entry is left as it is (OsError::kAccessDenied); a
// missing one is no failure.
base::Result<void, OsError> remove_private_directory(const std::filesystem::path& dir);

// Renames `from` to `to` unless `to` exists (OsError::kAlreadyExists).
base::Result<void, OsError> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace manager::platform
