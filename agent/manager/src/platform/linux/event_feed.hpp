#pragma once
// The live feed of the event-log stand-in: a Unix stream socket (0600) on
// which a writer sends one JSON object per line,
//
//   {"channel": "Security", "xml": "<Event xmlns=...>...</Event>"}
//
// and gets one line back per event: "ok", or "error: " and why. Only root
// (or the agent's own user) may write events: the socket's mode keeps
// others out, and the peer's credentials are checked at every connection,
// since a forged logon makes the agent start programs as a user.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/linux/event_log.hpp"

namespace manager::platform {

inline constexpr const char* kEventFeedSocket = "event_feed.sock";

// One writer's stream as it arrives: each whole line's event is written to
// the log and answered.
class EventFeedReader {
 public:
  explicit EventFeedReader(LinuxEventLog& log) : log_(&log) {}

  // Takes the bytes that arrived and appends the answer of every line they
  // complete ("ok" or "error: ...", without the newline) to `answers`. False
  // when the writer is to be dropped: a line grew longer than any event
  // allows (its answer is the last one).
  bool take(std::string_view bytes, std::vector<std::string>& answers);

 private:
  LinuxEventLog* log_;
  std::string buffer_;
};

class EventFeedServer {
 public:
  // Whether a peer with this uid may write events.
  using PeerCheck = std::function<bool(uid_t)>;
  // Root and the agent's own user.
  static bool trusted_peer(uid_t uid);

  // Listens on `socket_path` (a stale socket there is replaced) on a thread
  // of its own.
  static base::Result<std::unique_ptr<EventFeedServer>> start(std::filesystem::path socket_path,
                                                              std::shared_ptr<LinuxEventLog> log,
                                                              PeerCheck check = trusted_peer);
  // Stops serving and removes the socket file.
  ~EventFeedServer();
  void stop();

  struct Impl;

 private:
  explicit EventFeedServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace manager::platform
