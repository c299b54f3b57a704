/*
 * Reads the name servers from the resolver configuration, in file order and without duplicates; a
 * file that cannot be opened gives an empty list.
 */
#include "manager/src/platform/host_addresses.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace manager::platform {

namespace {

constexpr const char* kResolverFile = "/etc/resolv.conf";

void add_unique(std::vector<IpAddress>& out, IpAddress address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
}

}  // namespace

std::vector<IpAddress> system_name_servers() {
  std::ifstream in(kResolverFile);
  std::vector<IpAddress> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, server;
    // Lines with fewer than two words or another keyword, such as "search" or "#", are skipped.
    if (!(words >> keyword >> server) || keyword != "nameserver") continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(server, ec);
    // Text that does not parse as an IP address is dropped silently.
    if (!ec) add_unique(out, address);
  }
  return out;
}

}  // namespace manager::platform
