#pragma once
// The route watcher over rtnetlink: a socket subscribed to the IPv4 and IPv6
// route groups and the IPv4 address group of the calling thread's network
// namespace. A new route is Add (Change when it replaced one), a removed one
// Delete; notifications the kernel dropped (ENOBUFS) are one Lost, told
// after what was queued before it. So is the removal of an IPv4 address,
// whose routes the kernel drops without a word. Both the listing and the
// notifications are the main table's unicast routes; cached clones are left
// out.

#include "manager/src/platform/route_watcher.hpp"

namespace manager::platform {

base::Result<std::unique_ptr<RouteWatcher>> open_netlink_route_watcher();

}  // namespace manager::platform
