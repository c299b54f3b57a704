#pragma once
// The route watcher over rtnetlink: a socket subscribed to the IPv4 and IPv6
// route groups of the calling thread's network namespace. A new route is
// Add (Change when it replaced one), a removed one Delete; cached clones are
// left out. The listing is the main table's unicast routes.

#include "manager/src/platform/route_watcher.hpp"

namespace manager::platform {

base::Result<std::unique_ptr<RouteWatcher>> open_netlink_route_watcher();

}  // namespace manager::platform
