#pragma once
// wireguard-go's configuration socket ("/var/run/wireguard/<name>.sock"):
// requests one after another on a connection, "get=1" or "set=1" with
// key=value lines, each answered with key=value lines ending in "errno=N"
// and a blank line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error/error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/wireguard/driver_config.hpp"

namespace tun {

using manager::wireguard::InterfaceConfig;

inline constexpr std::string_view kSocketFolder = "/var/run/wireguard";

std::filesystem::path socket_path(std::string_view interface_name);

// The "set=1" request that applies `config` (what it holds, as its flags say).
std::string set_request(const InterfaceConfig& config);

// The configuration a "get=1" answer describes. The last handshake becomes
// 100-ns intervals since 1601 (0 for none); a preshared key of zeros none.
base::Result<InterfaceConfig> parse_get_answer(std::string_view answer);

// The value of the answer's "errno=" line; -1 when there is none.
int answer_errno(std::string_view answer);

// Sends `request` on the socket and reads the answer up to its blank line.
// Fails with the errno of connecting, writing or reading. With a `server`,
// nothing is sent unless the socket's listener is that process (ESRCH): a
// request may carry keys, and whoever took the name since must not get them.
base::Result<std::string, int> exchange(const std::filesystem::path& socket, std::string_view request,
                                        std::optional<pid_t> server = std::nullopt);

// Whether a process listens at the socket: connects, and sends nothing.
bool listening(const std::filesystem::path& socket);

// How long a peer that has taken a request may stay silent before it is
// given up.
inline constexpr std::chrono::milliseconds kAnswerWait{5000};

// A connection to one socket kept from one exchange to the next, for a
// request repeated all the time (the counters, read every second): each then
// costs no connection of its own. A kept connection the peer has closed (its
// wireguard-go ended or restarted) is replaced once, so only requests that
// may be sent twice belong here; a peer that stays silent past `give_up` is
// not asked again on another connection.
//
// Thread-safe, with one request on the wire at a time and no lock held while
// it waits for its answer: callers that come meanwhile wait for the next read,
// which one of them sends for every caller of the same request. So a hung
// wireguard-go holds a caller up for at most two reads, however many come.
class KeptConnection {
 public:
  // With a `server`, only that process is spoken to (as `exchange`).
  explicit KeptConnection(std::filesystem::path socket, std::chrono::milliseconds give_up = kAnswerWait,
                          std::optional<pid_t> server = std::nullopt)
      : socket_(std::move(socket)), give_up_(give_up), server_(server) {}
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  base::Result<std::string, int> exchange(std::string_view request);

  // Callers waiting for a read that is not theirs to send yet, or that
  // another is sending for them.
  std::size_t waiting() const;

 private:
  struct Read;
  class Turn;

  // A read not yet on the wire for `request`, or a new one at the end.
  std::shared_ptr<Read> read_for(std::string_view request);
  // The exchange itself, by the caller whose turn it is, without the lock.
  base::Result<std::string, int> send_and_receive(std::string_view request);

  const std::filesystem::path socket_;
  const std::chrono::milliseconds give_up_;
  const std::optional<pid_t> server_;
  mutable std::mutex mutex_;
  std::condition_variable turn_ended_;
  // The reads asked for, oldest first; the first is on the wire while
  // `sending_`.
  std::deque<std::shared_ptr<Read>> reads_;
  bool sending_ = false;
  std::size_t waiting_ = 0;
  // Used only by the caller whose turn it is.
  manager::platform::UniqueFd fd_;
};

}  // namespace tun
