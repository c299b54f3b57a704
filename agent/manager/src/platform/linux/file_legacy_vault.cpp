/*
 * Reads and deletes passwords kept as files, in one folder per resource. `file_of` maps the two
 * names to a path for both `retrieve` and `remove`, so they refuse the same names. Nothing here
 * writes an entry; they are put in the folder from outside.
 */
#include "manager/src/platform/linux/file_legacy_vault.hpp"

#include <unistd.h>

#include <cerrno>

#include "manager/src/platform/linux/entry_names.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

namespace {
// Covers a missing folder as well as a missing file, since a resource without entries may have no
// folder.
bool is_missing(std::uint32_t code) { return code == OsError::kFileNotFound || code == OsError::kPathNotFound; }
}  // namespace

base::Result<std::filesystem::path, OsError> FileLegacyVault::file_of(std::string_view resource,
                                                                     std::string_view user_name) const {
  auto dir = entry_file_name(resource);
  auto name = entry_file_name(user_name);
  // Each name becomes a path component, so one unusable name refuses the pair.
  if (!dir || !name) return base::unexpected(OsError::of(OsError::kInvalidParameter));
  return folder_ / *dir / *name;
}

// The vault always exists here; an empty or missing folder is an empty vault.
base::Result<void, OsError> FileLegacyVault::open() { return {}; }

base::Result<VaultCredential, OsError> FileLegacyVault::retrieve(std::string_view resource,
                                                                std::string_view user_name) {
  auto file = file_of(resource, user_name);
  if (!file) return base::unexpected(file.error());
  auto content = read_whole_file(*file);
  if (!content) {
    if (is_missing(content.error().error.code)) return base::unexpected(OsError::of(OsError::kElementNotFound));
    return base::unexpected(content.error().error);
  }
  // The names returned are the caller's own, not the safe forms used on disk.
  return VaultCredential{std::string(resource), std::string(user_name), std::move(*content)};
}

base::Result<void, OsError> FileLegacyVault::remove(std::string_view resource, std::string_view user_name) {
  auto file = file_of(resource, user_name);
  if (!file) return base::unexpected(file.error());
  // Just the user's file goes; the resource folder stays, even when it is now empty.
  if (::unlink(file->c_str()) != 0) {
    auto error = os_error_from_errno(errno);
    if (is_missing(error.code)) return base::unexpected(OsError::of(OsError::kElementNotFound));
    return base::unexpected(std::move(error));
  }
  return {};
}

}  // namespace manager::platform
