#pragma once
// The adapter information of a diagnostics request: every network
// connection with its network's name, ids, description, domain type and
// connectivity, then the network state, written to the log.

#include <optional>

#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/nlm.hpp"

namespace manager::platform {

// Connections are fetched this many at a time.
inline constexpr std::size_t kNlmConnectionBatch = 8;

// `adapter_luid` is the tunnel's adapter, none when it has none. Errors:
// "nlm" (cause), "no luid", "luid" (cause), "log networks" (cause),
// "stats" (cause). Stops at the first failure; lines already written stay.
base::Result<void> log_nlm_networks(IpHelper& ip, const NlmFactory& create_nlm, std::optional<Luid> adapter_luid);

}  // namespace manager::platform
