#pragma once
// The Network List Manager stand-in: the networks of "network_list.json" in
// the platform folder, plus one network per live interface that no listed
// network claims (named after the interface). The file, when present:
//
//   {"networks": [{"id": "<GUID>", "name": "Office", "description": "...",
//                  "domain_type": 0, "connectivity": 64,
//                  "adapter_ids": ["<GUID>", ...]}]}
//
// An adapter id is an interface GUID (luid.hpp). A network without
// "connectivity" reports it live: IPv4 internet (0x40) while one of its
// interfaces is up, running and has an IPv4 address, else none (0); that is
// the only fact Linux gives without probing. Renaming a network writes it
// back to the file. A listed network whose interfaces of this machine are
// all gone is left out, and so out of the file at its next write. A file
// that cannot be read or parsed fails the creation.

#include <filesystem>

#include "manager/src/platform/nlm.hpp"

namespace manager::platform {

inline constexpr const char* kNetworkListFile = "network_list.json";

NlmFactory file_nlm_factory(std::filesystem::path platform_dir);

}  // namespace manager::platform
