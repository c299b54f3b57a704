#include "manager/src/platform/file_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <string>

#include "manager/src/platform/trusted_folders.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {

std::optional<FileVersion> file_version(std::string_view path) {
  // The file may be an account's (a process's executable): its status is
  // read through a descriptor that asked its file system nothing.
  const auto found = open_off_foreign_file_system(std::filesystem::path(path), O_PATH);
  struct stat st {};
  if (!found || ::fstat(found->get(), &st) != 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileVersion{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
      .changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec,
  };
}

namespace {

// Links followed on one walk at most, as the kernel's own walk allows.
constexpr int kMostLinks = 40;

// The steps of `path`, in order.
void push_steps(std::deque<std::string>& steps, const std::filesystem::path& path) {
  std::deque<std::string> added;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) added.push_back(part.string());
  }
  steps.insert(steps.begin(), added.begin(), added.end());
}

}  // namespace

bool file_present(std::string_view path) {
  const std::filesystem::path given(path);
  if (given.empty()) return false;
  constexpr int kStep = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd at(::open(given.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::deque<std::string> steps;
  push_steps(steps, given);
  int links = 0;
  while (at && !steps.empty()) {
    // A look-up is asked of the folder's file system.
    if (on_foreign_file_system(at.get())) return false;
    const std::string name = steps.front();
    steps.pop_front();
    UniqueFd next(::openat(at.get(), name.c_str(), kStep));
    if (!next) return false;
    // Another mount's root, reached from the folder's own table: it is
    // there, and nothing more is asked of it (not even its status).
    if (on_foreign_file_system(next.get())) return steps.empty();
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      if (!steps.empty() && !S_ISDIR(st.st_mode)) return false;
      at = std::move(next);
      continue;
    }
    // The link lies in the folder checked above: reading it asks that
    // folder's file system, not the one it may point into.
    if (++links > kMostLinks) return false;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path to(target);
    if (to.is_absolute()) at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    push_steps(steps, to);
  }
  return at.valid();
}

}  // namespace manager::platform
