/*
 * Returns the address of the first non-loopback link with a six-byte hardware address, as
 * lower-case hex with colons, or an empty string.
 */
#include "manager/src/platform/mac_address.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace manager::platform {

std::string first_mac_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    found = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", link->sll_addr[0], link->sll_addr[1],
                        link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    // Leaves the loop instead of returning, so that the list is still freed.
    break;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace manager::platform
