#include "manager/src/platform/trusted_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/platform_folder.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

base::Result<void, FolderError> ensure_trusted_directory(const std::filesystem::path& dir,
                                                         const std::string& subject) {
  using Kind = FolderError::Kind;
  const auto unusable = [&](OsError error) {
    return base::unexpected(FolderError(Kind::Unusable, subject, dir, std::move(error)));
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return unusable(os_error_from_errno(errno));
    if (auto made = ensure_private_directory(dir); !made) return unusable(made.error());
    if (::stat(dir.c_str(), &st) != 0) return unusable(os_error_from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::unexpected(FolderError(Kind::NotADirectory, subject, dir));
  if (st.st_uid != ::geteuid()) return base::unexpected(FolderError(Kind::NotOwned, subject, dir));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::unexpected(FolderError(Kind::OpenToOthers, subject, dir));
  return {};
}

base::Result<AgentFolders, FolderError> trusted_agent_folders() {
  auto base = base_directory();
  if (!base) return base::unexpected(base.error());
  auto platform = platform_directory();
  if (!platform) return base::unexpected(platform.error());
  for (const auto& [dir, subject] : {std::pair{&*base, "base directory"}, std::pair{&*platform, "platform folder"}}) {
    if (auto trusted = ensure_trusted_directory(*dir, subject); !trusted) return base::unexpected(trusted.error());
  }
  return AgentFolders{std::move(*base), std::move(*platform)};
}

}  // namespace manager::platform
