#pragma once
// How the system finds a host by name: the addresses its resolver gives (the
// hosts file, then DNS) and the name servers it asks. Plain blocking calls:
// callers on the runtime run them on the blocking pool.

#include <string>
#include <vector>

#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

// Every address of `host` (a literal address gives itself); none when the
// resolver has none or cannot be reached.
std::vector<IpAddress> resolve_host(const std::string& host);

// The name servers the system's resolver asks, in its order.
std::vector<IpAddress> system_name_servers();

}  // namespace manager::platform
