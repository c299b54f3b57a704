/*
 * Keeps secrets as files, one per target name. Each operation first turns the name into a path
 * with `file_of`, then reads, replaces or unlinks that file. Nothing is cached, so a file put
 * there by hand is found by the next read.
 */
#include "manager/src/platform/linux/file_credential_store.hpp"

#include <unistd.h>

#include <cerrno>

#include "manager/src/platform/linux/entry_names.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

base::Result<std::filesystem::path, OsError> FileCredentialStore::file_of(std::string_view target_name) const {
  auto name = entry_file_name(target_name);
  // A target that yields no file name is refused here, before the disk is touched.
  if (!name) return base::unexpected(OsError::of(OsError::kInvalidParameter));
  return folder_ / *name;
}

base::Result<std::vector<std::byte>, OsError> FileCredentialStore::read(std::string_view target_name) {
  auto file = file_of(target_name);
  if (!file) return base::unexpected(file.error());
  auto content = read_whole_file(*file);
  if (!content) {
    const auto& error = content.error().error;
    // The file or its folder may be missing; to the caller both mean that there is no such
    // credential.
    if (error.code == OsError::kFileNotFound || error.code == OsError::kPathNotFound) {
      return base::unexpected(OsError::of(OsError::kNotFound));
    }
    return base::unexpected(error);
  }
  return std::move(*content);
}

base::Result<void, OsError> FileCredentialStore::write(const GenericCredential& credential) {
  auto file = file_of(credential.target_name);
  if (!file) return base::unexpected(file.error());
  // Done on each write, as the folder may not exist yet; reading and removing do without it.
  if (auto dir = ensure_private_directory(folder_); !dir) return dir;
  if (auto written = replace_file_private(*file, credential.secret); !written) {
    return base::unexpected(written.error().error);
  }
  return {};
}

base::Result<void, OsError> FileCredentialStore::remove(std::string_view target_name) {
  auto file = file_of(target_name);
  if (!file) return base::unexpected(file.error());
  if (::unlink(file->c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::unexpected(OsError::of(OsError::kNotFound));
    return base::unexpected(os_error_from_errno(errno));
  }
  return {};
}

}  // namespace manager::platform
