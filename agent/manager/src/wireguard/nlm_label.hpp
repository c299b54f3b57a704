#pragma once
// The tunnel's treatment of its adapter's network in the Network List
// Manager after a bring-up: the network is named "Marrowgate" on every call,
// and when the system judges it without IPv4 internet connectivity the
// adapter's address is removed and added again (with the MTU and interface
// metric), once, as the attempt to correct that verdict.

#include <optional>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/nlm.hpp"
#include "manager/src/wireguard/config.hpp"

namespace manager::wireguard {

inline constexpr std::string_view kAdapterNetworkName = "Marrowgate";
// `adapter_luid` is none when the tunnel has no adapter. Errors: "no luid",
// "luid" (cause), "nlm" (cause), "convert ids" (cause), "No network matching
// adapter", the system's error of fetching or renaming the network or of the
// connectivity query, or the error of adding the address again. A failed
// removal of the address is only logged (WARN "Err unsetting ip ...").
base::Result<void> label_adapter_network(platform::IpHelper& ip, const platform::NlmFactory& create_nlm,
                                         std::optional<platform::Luid> adapter_luid, const Config& config);

}  // namespace manager::wireguard
