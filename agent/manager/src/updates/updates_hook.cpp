#include "manager/src/updates/updates_hook.hpp"

#include <system_error>
#include <utility>

#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/package_files.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"
#include "manager/src/updates/update_pins.hpp"

namespace manager::updates {

UpdateSettings build_update_settings() {
  UpdateSettings settings;
  settings.signer_sha256 = std::string(kPinnedSignerSha256);
  settings.trust_anchors_pem = std::string(kPinnedTrustAnchorsPem);
  settings.installer_program = std::string(kInstallerProgram);
  settings.temp_dir = platform::temporary_directory();
  // The folder is the agent's own (root's on a real install), so nobody else
  // can put a link where the installer writes its log.
  auto base = platform::base_directory();
  const std::filesystem::path base_dir = base ? *base : std::filesystem::path("/var/lib/Marrowgate");
  settings.upgrade_log = base_dir / "logs" / "upgrade.log";
  settings.records_dir = base_dir / "updates";
  return settings;
}

namespace {

// The lambdas below only start these: a coroutine's parameters live in its
// frame, while a lambda's captures would die with the lambda object.
base::async::Awaitable<void> send_diagnostics(tenancies::TenancyHandle handle) {
  // The service asks for a package built after its request: while the
  // tenancy builds or uploads one, folded into the one after it.
  co_await tenancies::tenancy_request_diagnostics(std::move(handle), tenancies::DiagnosticsAsker::kService);
}

base::async::Awaitable<void> send_invalidate_pbrs(tenancies::TenancyHandle handle) {
  tenancies::TenancyCommand command = tenancies::cmd::InvalidatePBRs{};
  (void)co_await handle.commands().send(std::move(command));
}

base::async::Awaitable<std::optional<AgentConfigTarget>> first_target(tenancies::TenancyCollection collection) {
  auto handle = co_await tenancies::tenancy_collection_first(std::move(collection));
  if (!handle) co_return std::nullopt;
  AgentConfigTarget target;
  target.request_diagnostics = [handle = *handle] { return send_diagnostics(handle); };
  target.invalidate_pbrs = [handle = *handle] { return send_invalidate_pbrs(handle); };
  co_return target;
}

base::async::Awaitable<void> apply(std::shared_ptr<Updater> updater, data_model::mg_payload::AgentConfig payload,
                                   adapters::websocket::MgSend send) {
  SendPayload sender = std::move(send);
  co_await updater->handle_agent_config(std::move(payload.config), std::move(sender));
}

}  // namespace

FirstTenancy first_tenancy_of(tenancies::TenancyCollection collection) {
  return [collection = std::move(collection)] { return first_target(collection); };
}

adapters::websocket::AgentConfigurationHook agent_configuration_hook(std::shared_ptr<Updater> updater) {
  return [updater = std::move(updater)](data_model::mg_payload::AgentConfig payload,
                                        adapters::websocket::MgSend send) {
    return apply(updater, std::move(payload), std::move(send));
  };
}

}  // namespace manager::updates
