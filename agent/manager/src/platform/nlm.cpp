/*
 * Reduces a network's connectivity mask to a yes or no on IPv4 internet.
 */
#include "manager/src/platform/nlm.hpp"

namespace manager::platform {

NlmResult<bool> nlm_has_ipv4_internet(NetworkListManager& nlm, const Guid& network_id) {
  auto network = nlm.get_network(network_id);
  if (!network) return base::unexpected(std::move(network.error()));
  const auto bits = (*network)->connectivity();
  if (!bits) return base::unexpected(bits.error());
  // 0x440 & 0x40 leaves 0x40, so true; 0x400 alone leaves 0.
  return (*bits & kNlmConnectivityIpv4Internet) != 0;
}

}  // namespace manager::platform
