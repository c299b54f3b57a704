#pragma once
// `IpHelper` over rtnetlink, in the calling thread's network namespace.
//
// - Addresses, the MTU and routes are the kernel's; errno values map to the
//   Win32 codes the callers depend on: EEXIST 5010, a missing interface,
//   address or route 1168, EPERM/EACCES 5, EINVAL 87.
// - The routing table is the main table's unicast routes. Routes are added
//   to the main table with the agent's routing protocol number (below);
//   `remove_own_routes` removes those of the agent's shapes: of its metrics
//   in the main table, host routes there with the default metric, and every
//   route of its own tables.
// - There is no interface metric: every interface reports 0 (the route's own
//   metric decides). Setting the IPv4 entry changes only the MTU.
// - DNS: Linux has no per-interface resolver settings, so each interface's
//   servers and search list go to "<dns directory>/<interface name>.conf"
//   ("nameserver" lines, then one "search" line), replaced in one step.
// - Connection profiles: one per interface but loopback; Internet when an
//   IPv4 default route leaves through it, Local when it is up and running,
//   None otherwise. Counters come from /proc/net.

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

// The routing protocol number (`rtm_protocol`, `ip route ... proto 77`)
// every route the agent adds carries: a number no routing daemon Debian
// names takes, so that the routes an ended agent left are told from any
// other program's.
inline constexpr unsigned char kAgentRouteProtocol = 77;

// Fails when no rtnetlink socket can be opened.
base::Result<std::shared_ptr<IpHelper>> open_linux_ip_helper(std::filesystem::path dns_directory);

// What `policy_routes` reads besides the rules: with the routes of the
// tables they lead to, every part of the networks those single out is
// looked up; without them (a quick look that costs the same however large
// those tables are), one address of each network and of each part a rule
// singles out.
enum class PolicyRead : std::uint8_t { WithTables, RulesOnly };

// `IpHelper::policy_routes` in the calling thread's network namespace.
base::Result<std::vector<RouteEntry>, std::uint32_t> policy_routes(const std::vector<IpNetwork>& networks, Luid tunnel,
                                                                   PolicyRead read);

// Removes the resolver files in `dns_directory`. Called before any tunnel,
// when each one there is what an earlier run left (it ended without its
// stop): it names the servers of an interface that is gone, or that another
// program may have taken the name of since. How many it removed, or the
// first failure (the others are tried all the same).
base::Result<std::size_t, std::error_code> remove_leftover_dns_files(const std::filesystem::path& dns_directory);

// The Win32 code of an errno from a network call.
std::uint32_t win32_from_netlink_errno(int err);

}  // namespace manager::platform
