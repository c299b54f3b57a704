#pragma once
// wireguard-go's configuration socket ("/var/run/wireguard/<name>.sock"):
// requests one after another on a connection, "get=1" or "set=1" with
// key=value lines, each answered with key=value lines ending in "errno=N"
// and a blank line.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/linux/unique_fd.hpp"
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
// Fails with the errno of connecting, writing or reading.
base::Result<std::string, int> exchange(const std::filesystem::path& socket, std::string_view request);

// A connection to one socket kept from one exchange to the next, for a
// request repeated all the time (the counters, read every second): each then
// costs no connection of its own. A kept connection the peer has closed (its
// wireguard-go ended or restarted) is replaced once, so only requests that
// may be sent twice belong here. Thread-safe; exchanges take turns.
class KeptConnection {
 public:
  explicit KeptConnection(std::filesystem::path socket) : socket_(std::move(socket)) {}

  base::Result<std::string, int> exchange(std::string_view request);

 private:
  const std::filesystem::path socket_;
  std::mutex mutex_;
  manager::platform::UniqueFd fd_;
};

}  // namespace tun
