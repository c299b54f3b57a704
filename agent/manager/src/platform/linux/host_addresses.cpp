#include "manager/src/platform/host_addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace manager::platform {

namespace {

constexpr const char* kResolverFile = "/etc/resolv.conf";

void add_unique(std::vector<IpAddress>& out, IpAddress address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
}

}  // namespace

std::vector<IpAddress> resolve_host(const std::string& host) {
  boost::system::error_code ec;
  const auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return {literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<IpAddress> out;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    if (each->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(each->ai_addr);
      add_unique(out, boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (each->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(each->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      add_unique(out, boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  return out;
}

std::vector<IpAddress> system_name_servers() {
  std::ifstream in(kResolverFile);
  std::vector<IpAddress> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, server;
    if (!(words >> keyword >> server) || keyword != "nameserver") continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(server, ec);
    if (!ec) add_unique(out, address);
  }
  return out;
}

}  // namespace manager::platform
