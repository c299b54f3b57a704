#pragma once
// Helpers shared by the tests of the Linux platform layer and of the parts
// built on it.

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "manager/src/platform/trusted_folders.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform::testing {

// A private (0700) temporary directory, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "mg-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::byte> bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

inline std::string text(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The permission bits of `path` itself (a link's own, not its target's).
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A plain blocking connection to the Unix socket at `path`, as a tray or
// `wg` makes one; none when nothing listens there.
inline UniqueFd connect_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (path.native().size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// The descriptors this process holds open.
inline std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// While it lives, the file system type probe (trusted_folders.hpp) says
// FUSE of the folder or file `at` alone, and ext4 of everything else: a test
// cannot mount a FUSE file system of another account. One at a time.
class FuseAt {
 public:
  explicit FuseAt(const std::filesystem::path& at) {
    struct stat st {};
    EXPECT_EQ(::stat(at.c_str(), &st), 0) << at;
    marked() = {st.st_dev, st.st_ino};
    real_ = replace_file_system_type_probe(&probe);
  }
  ~FuseAt() { replace_file_system_type_probe(real_); }
  FuseAt(const FuseAt&) = delete;
  FuseAt& operator=(const FuseAt&) = delete;

 private:
  static std::pair<dev_t, ino_t>& marked() {
    static std::pair<dev_t, ino_t> at{};
    return at;
  }
  static long probe(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && std::pair(st.st_dev, st.st_ino) == marked()) return FUSE_SUPER_MAGIC;
    return EXT4_SUPER_MAGIC;
  }

  FileSystemTypeProbe real_ = nullptr;
};

}  // namespace manager::platform::testing
