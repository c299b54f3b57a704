#pragma once
// Whether an address lies within a prefix, for the route checks that compare
// the kernel's routes with the tunnel's networks.

#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform {

// Whether the first `prefix_length` bits of `address` are those of `base`;
// never across families.
bool prefix_holds(const IpAddress& base, unsigned prefix_length, const IpAddress& address);
// Whether `network` holds `address`.
bool network_holds(const IpNetwork& network, const IpAddress& address);

}  // namespace manager::platform
