/*
 * Loads a Unix socket with connections from a forked child under another account, and reads from
 * /proc what a process holds or has written. Two pipes join parent and child: on one the child
 * writes a byte for each connection made, which connected() adds up; on the other it waits until
 * stop() closes the parent's end. A failure in the child shows only as a count that stops rising,
 * since its exit code is not read.
 */
#include "support/connection_flood.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tests::support {

ConnectionFlood::ConnectionFlood(const std::filesystem::path& socket, uid_t uid, gid_t gid, int count,
                                 EachConnection each) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int progress[2];
  int hold[2];
  if (::pipe2(progress, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(progress[0]);
    ::close(progress[1]);
    return;
  }
  // Each held connection takes a descriptor, with 64 on top for others: a count of 1000 gives
  // 1064.
  const rlimit limit{.rlim_cur = static_cast<rlim_t>(count) + 64, .rlim_max = static_cast<rlim_t>(count) + 64};
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    ::close(progress[0]);
    ::close(hold[1]);
    // setuid comes last because raising the hard limit and changing groups need the root rights it
    // gives up.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(1);
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      for (std::size_t written = 0; written < each.bytes.size();) {
        const ssize_t n = ::write(fd, each.bytes.data() + written, each.bytes.size() - written);
        if (n <= 0) ::_exit(4);
        written += static_cast<std::size_t>(n);
      }
      if (each.close) ::close(fd);
      const char one = 1;
      if (::write(progress[1], &one, 1) != 1) ::_exit(3);
    }
    // No byte is ever sent: the read returns when the parent's end closes, and exiting then closes
    // the held connections.
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(progress[1]);
  ::close(hold[0]);
  if (pid_ < 0) {
    pid_ = 0;
    ::close(progress[0]);
    ::close(hold[1]);
    return;
  }
  progress_ = progress[0];
  hold_ = hold[1];
  ::fcntl(progress_, F_SETFL, O_NONBLOCK);
}

ConnectionFlood::~ConnectionFlood() { stop(); }

int ConnectionFlood::connected() {
  char buffer[256];
  ssize_t n = 0;
  while (progress_ >= 0 && (n = ::read(progress_, buffer, sizeof buffer)) > 0) connected_ += static_cast<int>(n);
  return connected_;
}

void ConnectionFlood::stop() {
  // Closing both pipes also ends a child still connecting, at its next progress write. Each field
  // is reset, so the destructor can run this again after an explicit stop().
  if (hold_ >= 0) ::close(std::exchange(hold_, -1));
  if (progress_ >= 0) ::close(std::exchange(progress_, -1));
  if (pid_ > 0) ::waitpid(std::exchange(pid_, 0), nullptr, 0);
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

namespace {

// The number after `key` in /proc/<pid>/<file>, a "key: number" list (0 when
// it cannot be read).
std::size_t proc_number(pid_t pid, const char* file, std::string_view key) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/" + file);
  std::string word;
  while (list >> word) {
    // Whole words are compared, so `cancelled_write_bytes:` does not pass for `write_bytes:`.
    if (word == key) {
      std::size_t number = 0;
      list >> number;
      return number;
    }
    list.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

// The kernel lists VmRSS in units of 1024 bytes: `VmRSS: 2048 kB` gives 2097152.
std::size_t resident_bytes(pid_t pid) { return proc_number(pid, "status", "VmRSS:") * 1024; }

std::size_t storage_written_bytes(pid_t pid) { return proc_number(pid, "io", "write_bytes:"); }

}  // namespace tests::support
