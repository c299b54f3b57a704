#pragma once
// An account that opens connections to a Unix socket in a loop and holds
// them: a child process takes the account's ids, connects `count` times, one
// after another, and keeps every connection open until `stop`. Needs root.
// Also the count of a process's open descriptors, to see what the flood
// costs the process that accepts.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace tests::support {

class ConnectionFlood {
 public:
  ConnectionFlood(const std::filesystem::path& socket, uid_t uid, gid_t gid, int count);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // The connecting process, as the other end sees it.
  pid_t pid() const { return pid_; }
  // Connections made so far.
  int connected();
  // Closes every connection: the process ends.
  void stop();

 private:
  pid_t pid_ = 0;
  int progress_ = -1;
  int hold_ = -1;
  int connected_ = 0;
};

// The descriptors `pid` holds open (0 when it cannot be read).
std::size_t open_descriptors(pid_t pid);

}  // namespace tests::support
