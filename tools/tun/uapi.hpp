#pragma once
// wireguard-go's configuration socket ("/var/run/wireguard/<name>.sock"):
// one request per connection, "get=1" or "set=1" with key=value lines,
// answered with key=value lines ending in "errno=N" and a blank line.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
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

}  // namespace tun
