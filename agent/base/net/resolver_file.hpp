#pragma once
// What the agent's own look-ups (resolver.hpp) take from the system's
// resolver file themselves, read as the system's resolver reads it: the name
// servers with their zones, and how long and how often it asks them. c-ares
// reads the rest (search domains, `ndots`, the hosts file's place).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace base::net {

struct NameServer {
  // A link-local address carries its zone's index (0 where the zone names
  // no interface of this machine).
  boost::asio::ip::address address;
  // The zone as the file names it ("eth0"); empty without one.
  std::string zone;

  // As the file gives it: "192.0.2.53", "fe80::1%eth0".
  std::string text() const;
  friend bool operator==(const NameServer&, const NameServer&) = default;
};

struct ResolverFile {
  // The system's resolver asks at most three, in the file's order.
  static constexpr std::size_t kMaxServers = 3;

  std::vector<NameServer> servers;
  // How long one server is waited for (`options timeout:N`, at most 30 s),
  // and how often the servers are asked in turn (`options attempts:N`, at
  // most 5).
  std::chrono::seconds timeout{5};
  int attempts = 2;

  friend bool operator==(const ResolverFile&, const ResolverFile&) = default;
};

// The file's text, then the options of the environment's `RES_OPTIONS`,
// which count over the file's.
ResolverFile read_resolver_file(std::string_view text, std::optional<std::string_view> env_options = std::nullopt);

}  // namespace base::net
