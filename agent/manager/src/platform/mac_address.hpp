#pragma once

#include <string>

namespace manager::platform {

// The hardware address of the first network interface that is not a
// loopback, as "00:11:22:33:44:55"; empty when there is none. Blocks.
std::string first_mac_address();

}  // namespace manager::platform
