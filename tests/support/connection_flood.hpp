#pragma once
// An account that opens connections to a Unix socket in a loop: a child
// process takes the account's ids and connects `count` times, one after
// another, writing the same bytes on each; it keeps every connection open
// until `stop`, or closes each at once. Needs root. Also what a process holds
// (open descriptors, resident memory) and has written to storage, to see what
// the flood costs the process that accepts.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tests::support {

// What the flood does with each connection.
struct EachConnection {
  // Written as soon as the connection is made.
  std::vector<std::uint8_t> bytes{};
  // Closed right after the bytes, instead of held until `stop`.
  bool close = false;
};

class ConnectionFlood {
 public:
  ConnectionFlood(const std::filesystem::path& socket, uid_t uid, gid_t gid, int count, EachConnection each = {});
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
// The resident memory of `pid` in bytes (0 when it cannot be read).
std::size_t resident_bytes(pid_t pid);
// The bytes `pid` has had written to storage so far, its threads' together
// (0 when it cannot be read). A file system without a block device (tmpfs)
// counts none.
std::size_t storage_written_bytes(pid_t pid);

}  // namespace tests::support
