/*
 * Logs the adapter's LUID and GUID, then a line per network connection, then the network state.
 * The steps run in that order and the first failure ends the run, so later steps are skipped while
 * lines already written stay. Errors come back under a label for the step that failed.
 */
#include "manager/src/platform/nlm_log.hpp"

#include "base/log/log.hpp"
#include "manager/src/platform/netio.hpp"

namespace manager::platform {
namespace {

constexpr std::string_view kLogTarget = "manager::platform::windows::nlm";

// Keeps just the message text, so the OS error can be passed on as a base::Error.
base::Error os(const OsError& error) { return base::Error(error.message()); }

// One connection's line; the error of the first call that fails.
base::Result<void, OsError> log_connection(NetworkConnection& connection) {
  // Each value is read before anything is logged, so a connection with one failing call leaves no
  // partial line.
  auto network = connection.network();
  if (!network) return std::unexpected(network.error());
  auto name = (*network)->name();
  if (!name) return std::unexpected(name.error());
  auto id = (*network)->network_id();
  if (!id) return std::unexpected(id.error());
  auto description = (*network)->description();
  if (!description) return std::unexpected(description.error());
  auto domain = (*network)->domain_type();
  if (!domain) return std::unexpected(domain.error());
  auto connectivity = (*network)->connectivity();
  if (!connectivity) return std::unexpected(connectivity.error());
  auto adapter = connection.adapter_id();
  if (!adapter) return std::unexpected(adapter.error());
  MG_INFO("network {}, guid {}, adapter guid {} desc {}, domain {:#x}, connectivity {:#x}", *name, id->to_string(),
          adapter->to_string(), *description, *domain, *connectivity);
  return {};
}

}  // namespace

base::Result<void> log_nlm_networks(IpHelper& ip, const NlmFactory& create_nlm, std::optional<Luid> adapter_luid) {
  auto nlm = create_nlm();
  if (!nlm) return base::fail("nlm", os(nlm.error()));
  // Tested after the manager is created, so if both are lacking the caller gets the "nlm" error.
  if (!adapter_luid) return base::fail("no luid");
  const auto guid = ip.luid_to_guid(*adapter_luid);
  if (!guid) return base::fail("luid", os(OsError::of(guid.error())));
  MG_LOG_TO("manager::platform_impl::platform::wireguard", base::log::Level::Info, "LUID {}, GUID {}", *adapter_luid,
            guid->to_string());

  {
    // The enclosing block destroys the enumeration before the network state is logged.
    auto connections = (*nlm)->network_connections();
    if (!connections) return base::fail("log networks", os(connections.error()));
    while (true) {
      auto batch = (*connections)->next(kNlmConnectionBatch);
      if (!batch) return base::fail("log networks", os(batch.error()));
      // Only an empty batch ends the loop; a short one is followed by another call.
      if (batch->empty()) break;
      for (const auto& connection : *batch) {
        if (auto logged = log_connection(*connection); !logged) return base::fail("log networks", os(logged.error()));
      }
    }
  }
  if (auto stats = log_network_state(ip); !stats) return base::fail("stats", stats.error());
  return {};
}

}  // namespace manager::platform
