/*
 * Finds the network that belongs to an adapter, renames it and, if the system reports no IPv4
 * internet there, removes the adapter's address and sets it again. Control runs as one chain: LUID
 * to GUID, GUID to network id by a walk over the connections, id to network object, then the
 * rename, the connectivity query and the address. A failing step ends the chain with its error,
 * except the removal of the address; a rename already made is not undone.
 */
#include "manager/src/wireguard/nlm_label.hpp"

#include "base/log/log.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/platform/nlm_log.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::wireguard";

base::Error os(const platform::OsError& error) { return base::Error(error.message()); }

// The id of the network whose connection belongs to the adapter.
base::Result<platform::Guid> find_network(platform::NetworkListManager& nlm, const platform::Guid& adapter) {
  auto connections = nlm.network_connections();
  if (!connections) return base::fail("convert ids", os(connections.error()));
  while (true) {
    auto batch = (*connections)->next(platform::kNlmConnectionBatch);
    if (!batch) return base::fail("convert ids", os(batch.error()));
    // An empty batch is what ends the enumeration: a short one is still searched and followed by
    // another fetch.
    if (batch->empty()) return base::fail("No network matching adapter");
    for (const auto& connection : *batch) {
      const auto adapter_id = connection->adapter_id();
      // An unreadable id ends the whole search, even when the connection is another adapter's, so
      // a system failure is not reported as a missing network.
      if (!adapter_id) return base::fail("convert ids", os(adapter_id.error()));
      if (*adapter_id != adapter) continue;
      auto network = connection->network();
      if (!network) return base::fail("convert ids", os(network.error()));
      const auto id = (*network)->network_id();
      if (!id) return base::fail("convert ids", os(id.error()));
      return *id;
    }
  }
}

}  // namespace

base::Result<void> label_adapter_network(platform::IpHelper& ip, const platform::NlmFactory& create_nlm,
                                         std::optional<platform::Luid> adapter_luid, const Config& config) {
  if (!adapter_luid) return base::fail("no luid");
  const auto guid = ip.luid_to_guid(*adapter_luid);
  if (!guid) return base::fail("luid", os(platform::OsError::of(guid.error())));
  MG_DEBUG("LUID {}, GUID {}", *adapter_luid, guid->to_string());

  auto nlm = create_nlm();
  if (!nlm) return base::fail("nlm", os(nlm.error()));
  const auto network_id = find_network(**nlm, *guid);
  if (!network_id) return base::unexpected(network_id.error());
  MG_DEBUG("Network GUID {}", network_id->to_string());

  auto network = (*nlm)->get_network(*network_id);
  if (!network) return base::unexpected(os(network.error()));
  if (auto named = (*network)->set_name(std::string(kAdapterNetworkName)); !named) {
    return base::unexpected(os(named.error()));
  }
  // Asked only after the rename, so a failure here leaves the network with its new name.
  const auto internet = platform::nlm_has_ipv4_internet(**nlm, *network_id);
  if (!internet) return base::unexpected(os(internet.error()));
  if (*internet) return {};

  MG_DEBUG("NCSI says no internet. Attempting to correct...");
  // A failed removal must not stop the call: the step below still has to set the address and the
  // MTU, and its result is the caller's.
  if (auto deleted = platform::delete_interface_address(ip, *adapter_luid, config.iface_ip); !deleted) {
    MG_WARN("Err unsetting ip {}", deleted.error().message());
  }
  return platform::set_interface_address_and_mtu(ip, *adapter_luid, config.iface_ip, config.mtu);
}

}  // namespace manager::wireguard
