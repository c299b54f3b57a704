#pragma once
// A tray's end of the agent's pipe, with plain blocking I/O: connect, send
// messages (or raw bytes), receive messages with a time limit. What mg-tray
// and the process-level tests speak the real protocol through.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "ipc/message.hpp"

namespace mg_tray {

struct ClientError {
  enum class Kind {
    Connect,   // could not connect
    Timeout,   // nothing (complete) arrived in time
    Closed,    // the agent closed the pipe
    Io,        // a read or write failed
    Protocol,  // a frame that is too long or does not decode
  };
  Kind kind = Kind::Io;
  std::string text;
  // The system's error number where a system call failed, else 0.
  int os_error = 0;

  const std::string& message() const { return text; }
};

template <class T>
using Result = base::Result<T, ClientError>;

// The socket of the agent's pipe: "com.zelkorin.mg" in the pipe folder.
std::filesystem::path default_socket_path();

class TrayClient {
 public:
  static Result<TrayClient> connect(const std::filesystem::path& socket);

  // Connects as the account `uid` (with group `gid`): a child process takes
  // those ids, connects and hands the connected socket back, so that the
  // agent sees `uid` and the child's pid as its peer. Needs root.
  static Result<TrayClient> connect_as(const std::filesystem::path& socket, uid_t uid, gid_t gid);

  TrayClient(TrayClient&& other) noexcept;
  TrayClient& operator=(TrayClient&& other) noexcept;
  TrayClient(const TrayClient&) = delete;
  TrayClient& operator=(const TrayClient&) = delete;
  ~TrayClient();

  // The process the agent sees at the other end.
  pid_t peer_pid() const { return peer_pid_; }

  Result<void> send(const ipc::MessageWrapper& wrapper);
  // Bytes as they are: frames written by hand, parts of frames, garbage.
  Result<void> send_bytes(std::span<const std::uint8_t> bytes);

  // The next frame's payload.
  Result<std::vector<std::uint8_t>> receive_frame(std::chrono::milliseconds timeout);
  // The next message.
  Result<ipc::MessageWrapper> receive(std::chrono::milliseconds timeout);
  // The next message that `wanted` accepts; the ones before it are skipped
  // (and given to `skipped` when set). The time limit is for all of them.
  Result<ipc::MessageWrapper> receive_until(const std::function<bool(const ipc::MessageWrapper&)>& wanted,
                                            std::chrono::milliseconds timeout,
                                            const std::function<void(const ipc::MessageWrapper&)>& skipped = {});

  // Waits until the agent closes the pipe, reading and dropping what comes
  // meanwhile; false when it stays open for `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);

  // Closes this end.
  void close();

 private:
  TrayClient(int fd, pid_t peer_pid) : fd_(fd), peer_pid_(peer_pid) {}

  // Reads until `n` bytes are buffered, by `deadline`.
  Result<void> fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  pid_t peer_pid_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// A message in the agent's log form (secrets shown as "redacted").
std::string text_of(const ipc::Message& message);

}  // namespace mg_tray
