#pragma once
// The name servers the system's resolver asks. A plain blocking call:
// callers on the runtime run it on the blocking pool.

#include <vector>

#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

// The name servers the system's resolver asks, in its order.
std::vector<IpAddress> system_name_servers();

}  // namespace manager::platform
