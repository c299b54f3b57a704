/*
 * Lists the numeric entries of a procfs folder as processes. snapshot reads the folder entry by
 * entry and resolves each exe link as it goes, so the list is not of a single instant.
 */
#include "manager/src/platform/linux/proc_processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "base/codec/utf.hpp"
#include "manager/src/platform/linux/errno_error.hpp"

namespace manager::platform {

namespace {

std::string link_target(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return {};
    // readlink cuts a long target silently, so a full buffer may hold a cut one: a 300-byte target
    // fills 256 and is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return {};
    target.resize(target.size() * 2);
  }
}

}  // namespace

base::Result<std::vector<ProcessInfo>, OsError> ProcProcessList::snapshot() const {
  std::unique_ptr<DIR, decltype(&::closedir)> dir(::opendir(proc_.c_str()), &::closedir);
  if (!dir) return base::unexpected(os_error_from_errno(errno));
  std::vector<ProcessInfo> processes;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::unexpected(os_error_from_errno(errno));
      break;
    }
    const char* name = entry->d_name;
    std::uint32_t pid = 0;
    const char* end = name + std::strlen(name);
    // The whole name must be a number, which drops entries such as self.
    if (auto [ptr, ec] = std::from_chars(name, end, pid); ec != std::errc() || ptr != end) continue;
    std::string image = (proc_ / name / "exe").string();
    const std::string exe = link_target(image);
    if (exe.empty()) image.clear();
    processes.push_back({pid, base::codec::utf8_lossy(exe), std::move(image)});
  }
  return processes;
}

}  // namespace manager::platform
