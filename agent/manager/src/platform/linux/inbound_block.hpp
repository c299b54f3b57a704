#pragma once
// An nftables table of its own that drops unsolicited inbound traffic:
// policy drop on input, with loopback, the replies of established or
// related connections, IPv6 neighbour and router discovery from the link and
// DHCPv6 replies let in. Shared by the firewall stand-ins, each with a
// table name of its own so that one never removes the other's.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace manager::platform {

inline constexpr std::string_view kNftProgram = "/usr/sbin/nft";

// Creates (block) or removes (!block) the table `table` in the inet family
// with the nft program `nft`. Both are idempotent. Fails with nft's own
// message when it refuses.
base::Result<void> set_inbound_block(std::string_view table, bool block,
                                     const std::string& nft = std::string(kNftProgram));

// The table `table` as nft lists it: the same text for as long as nobody
// changes it. Fails with nft's own message, also when the table is absent.
base::Result<std::string> list_inbound_block(std::string_view table,
                                             const std::string& nft = std::string(kNftProgram));

// The nft program's input for `set_inbound_block`.
std::string inbound_block_script(std::string_view table, bool block);

}  // namespace manager::platform
