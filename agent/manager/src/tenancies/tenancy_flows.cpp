// The flows of a tenancy: tunnel events and configuration answers, the
// configuration fetch, policies and settings, and login and logout.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "ipc/settings_merge.hpp"
#include "manager/src/clients/marrowgate/retry.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/tenancies/tenancy.hpp"

namespace manager::tenancies {
namespace {

constexpr std::string_view kLogTarget = "manager::tenancies::tenancy";
// What the device metadata reports; the service knows agents by them.
constexpr std::string_view kOsPlatform = "Win32NT";
constexpr std::string_view kClientVersion = "2.6.0";
// How often a sign-out that the file system did not take is tried again.
constexpr std::chrono::seconds kLogoutRetryPeriod{5};

using base::async::Awaitable;
using wireguard::Intent;
namespace wg_event = wireguard::wg_event;

// ---- the configuration fetch ----

Awaitable<void> config_fetch_task(TenancyHandle handle, FetchPermit permit, std::uint64_t generation, bool teleported,
                                  std::string public_key, data_model::Metadata metadata, PostureCollector collect,
                                  base::async::ClockRef clock, SharedPeerDeletions deletions) {
  if (permit.delay) {
    MG_LOG_TO("manager::tenancies::config_broker", base::log::Level::Debug,
              "Delaying config fetch for {}s due to backoff", permit.delay->count());
    co_await base::async::sleep(clock, *permit.delay);
  }
  auto posture = co_await tenancy_collect_posture(handle, std::move(collect));
  const ApiClient client = handle.client();
  const std::uint64_t session = client.session_generation();
  // A deletion of the device's peer that reached the service after this
  // registration would take the new peer away.
  if (!teleported && deletions->any_unanswered()) {
    MG_DEBUG("Registering the peer once the deletion on its way is answered");
    co_await deletions->all_answered();
  }
  ConfigFetchResult result = teleported ? co_await client.get_existing_teleport(public_key)
                                        : co_await client.connect_peer(public_key, std::move(metadata),
                                                                       std::move(posture));
  result = co_await logout_on_failure(handle, session, std::move(result));
  TenancyCommand command = cmd::ConfigResponse{std::move(result), generation};
  // Free before the answer is handled, so that its handling can fetch again.
  permit.lock.unlock();
  // An ended tenancy needs no answer.
  (void)co_await handle.commands().send(std::move(command));
}

// The package leaves the database and its key file out of whatever folder
// it is given.
std::filesystem::path diagnostics_source_dir(const RuntimeConfig& config) {
  if (config.log_dir) return *config.log_dir;
  return std::filesystem::path(config.storage_path);
}

// The diagnostic form of an upload's failure, except where it would show
// the storage service's presigned address: its display text then.
std::string upload_error_text(const ApiClient& client, const ApiError& error) {
  const base::http::HttpError* http = error.http_error();
  if (http != nullptr && !http->url().empty() && !http->url().starts_with(client.base_url())) {
    return clients::marrowgate::fmt_api_error(error);
  }
  return clients::marrowgate::fmt_api_error_debug(error);
}

// Makes again the request folded into a package that the package did not
// answer, for a package built after it.
Awaitable<void> ask_again(TenancyHandle self, std::optional<DiagnosticsAsker> asker) {
  if (asker) co_await tenancy_request_diagnostics(std::move(self), *asker);
}

// Lets the claim of a package that was never sent go.
Awaitable<void> finish_diagnostics(TenancyHandle self, DiagnosticsClaim claim) {
  co_await ask_again(std::move(self), claim.finish());
}

// The upload runs on its own copy of the client; the package is removed
// whatever comes of it, and only then is `claim` let go (an abort lets it
// go too). A package the service took answers the requests of the session
// it was sent in for a while; one that never arrived answers nobody, and the
// next request builds another.
Awaitable<void> send_diagnostic_package(ApiClient client, diagnostics::DiagnosticsPackage package,
                                        DiagnosticsClaim claim, TenancyHandle self) {
  MG_INFO("Sending diagnostic package...");
  const std::uint64_t session = client.session_generation();
  auto sent = co_await client.upload_diagnostic_file(package.archive());
  if (!sent) MG_WARN("Error sending diagnostics {}", upload_error_text(client, sent.error()));
  co_await package.discard();
  const std::optional<DiagnosticsAsker> again = sent ? claim.sent(client.clock().now(), session) : claim.finish();
  co_await ask_again(std::move(self), again);
}

// The package is built in the machine's turn (another account's package
// may hold it for a whole pass over the log folder), so by a helper: the
// tenancy's loop goes on with its other commands meanwhile. One that could
// not be built is not built again at once for its session's requests.
Awaitable<void> build_and_send_diagnostics(DiagnosticsBuilder build, std::optional<std::string> user_name,
                                           std::shared_ptr<const RuntimeConfig> config,
                                           std::filesystem::path source_dir, ApiClient client,
                                           DiagnosticsClaim claim, TenancyHandle self) {
  const std::uint64_t session = client.session_generation();
  auto package = co_await build(std::move(user_name), std::move(config), std::move(source_dir));
  if (!package) {
    MG_WARN("Unable to compile diagnostics package: {}", package.error().diagnostic());
    co_await ask_again(std::move(self), claim.build_failed(client.clock().now(), session));
    co_return;
  }
  co_await send_diagnostic_package(std::move(client), std::move(*package), std::move(claim), std::move(self));
}

Awaitable<void> register_device(TenancyHandle handle) {
  auto registered = co_await send_metadata(handle);
  MG_INFO("Registering device: {}", base::codec::diagnostic(registered));
  TenancyCommand command = cmd::Reconnect{};
  co_await tenancy_handle_send(std::move(handle), std::move(command));
}

Awaitable<void> fetch_company_and_acp(TenancyHandle handle, std::shared_ptr<base::log::LineRepeats> repeats) {
  const ApiClient& client = handle.client();
  auto company = co_await clients::marrowgate::retry_request(client.clock(), [&client] { return client.get_company(); });
  if (company) {
    // The tenancy stores it, so that its cached session facts stay true.
    TenancyCommand command = cmd::CompanyName{std::move(company->name)};
    (void)co_await tenancy_handle_send(handle, std::move(command));
  } else {
    MG_WARN("Error fetching company {}", clients::marrowgate::fmt_api_error_debug(company.error()));
  }
  auto policy =
      co_await clients::marrowgate::retry_request(client.clock(), [&client] { return client.get_control_policy(); });
  if (!policy) {
    if (const auto turn = repeats->take("acp_failed", client.clock().now())) {
      MG_WARN("Error fetching ACP {}{}", clients::marrowgate::fmt_api_error_debug(policy.error()), turn.suffix());
    }
    co_return;
  }
  TenancyCommand command = cmd::AgentControlPolicy{std::move(*policy)};
  (void)co_await tenancy_handle_send(std::move(handle), std::move(command));
}

// One sync at a time: a tray that says hello again and again would start
// one each. The requests folded into this one are made again after it.
Awaitable<void> sync_company_and_acp(TenancyHandle handle, base::async::FoldingRunner<bool>::Turn turn,
                                     std::shared_ptr<base::log::LineRepeats> repeats) {
  co_await fetch_company_and_acp(handle, std::move(repeats));
  if (!turn.finish([](bool& asked_again) { return std::exchange(asked_again, false); })) co_return;
  TenancyCommand again = cmd::SyncUserData{};
  // An ended tenancy syncs nothing.
  (void)co_await handle.commands().send(std::move(again));
}

// Runs one of storage's writes, which logs its own failure; whether it
// succeeded.
template <class Write>
Awaitable<bool> run_write(storage::Storage storage, Write write) {
  auto done = co_await storage.with_connection(std::move(write));
  co_return done.has_value();
}

}  // namespace

// ---- the tenancy's own steps ----

Awaitable<data_model::Metadata> Tenancy::build_metadata() {
  if (runtime_config_->metadata_override) {
    MG_DEBUG("Using metadata override");
    co_return *runtime_config_->metadata_override;
  }
  data_model::Metadata metadata;
  const ApiClient client = client_;
  metadata.user = co_await client.api_user_name();
  metadata.local_login_username = os_user_ ? os_user_->name : std::string();
  metadata.local_login_id = std::string();
  metadata.os_platform = std::string(kOsPlatform);
  MachineFacts facts;
  if (const MachineFactsSource& source = deps_->machine_facts) facts = co_await source();
  metadata.os_string = std::move(facts.device.os_string);
  metadata.os_version = std::move(facts.device.os_version);
  metadata.manufacturer = std::move(facts.device.manufacturer);
  metadata.model = std::move(facts.device.model);
  metadata.serial = std::move(facts.device.serial);
  metadata.hostname = std::move(facts.device.hostname);
  metadata.mac_address = std::move(facts.mac_address);
  metadata.ssl_protected = false;
  metadata.uuid = device_uuid_;
  metadata.client_version = std::string(kClientVersion);
  metadata.local_interface_ip = std::string();
  co_return metadata;
}

Awaitable<void> Tenancy::fetch_config_and_pbrs() {
  std::string public_key = wireguard::encode_wireguard_key(public_key_);
  data_model::Metadata metadata = co_await build_metadata();
  const bool teleported = broker_.is_teleported;
  auto permit = config_fetch_delay(broker_);
  if (!permit) {
    // The running fetch's answer will be dropped: this request waits for it.
    if (broker_.running_fetch_generation != broker_.fetch_generation) broker_.fetch_again = true;
    co_return;
  }
  broker_.running_fetch_generation = broker_.fetch_generation;
  // The fetch registers the peer: a Disconnect's deletion that still waits
  // would take that registration away.
  if (!teleported) peer_deletions_->superseded();
  if (pbrs_invalid_) {
    MG_DEBUG("Fetching PBRs");
    invalidate_pbrs();
    // The tunnel's bring-up waits for them, rather than being built
    // without them and again when they come.
    std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
    tunnel->expect_routing_policies();
  }
  spawn_helper("config_fetch", config_fetch_task(self_handle(), std::move(*permit), broker_.fetch_generation, teleported,
                                                std::move(public_key), std::move(metadata), deps_->collect_posture,
                                                *deps_->clock, peer_deletions_));
}

// The running fetch may carry the configuration from before the change: it
// is fetched once more after that fetch's answer.
Awaitable<void> Tenancy::fetch_changed_config() {
  if (config_fetch_running(broker_)) {
    MG_DEBUG("Config changed during a fetch, fetching again after its answer");
    broker_.fetch_again = true;
    co_return;
  }
  co_await fetch_config_and_pbrs();
}

Awaitable<void> Tenancy::set_dpc_policy(std::optional<data_model::DevicePosturePolicy> policy) {
  if (policy) {
    const ApiClient client = client_;
    if (!co_await client.is_logged_in()) {
      MG_INFO("Ignoring dpp - not logged in", field("tenancy", id_.text()));
      co_return;
    }
  }
  if (policy == posture_policy_) {
    MG_DEBUG("Received same DPC policy: {}", base::codec::diagnostic(policy));
  } else {
    MG_INFO("Setting new DPC policy: {}", base::codec::diagnostic(policy));
  }
  // Even the same policy restarts the loop: every delivery means "report now".
  if (posture_check_) {
    if (posture_check_->running()) MG_DEBUG("Canceling existing posture check");
    co_await posture_check_->abort();
    posture_check_.reset();
  }
  if (policy && deps_->posture_loop) {
    posture_check_.emplace(deps_->posture_loop(deps_->executor, *policy, client_));
  }
  posture_policy_ = std::move(policy);
}

Awaitable<void> Tenancy::sync_user_data() {
  const ApiClient client = client_;
  if (co_await client.is_logged_in()) {
    MG_DEBUG("syncing branding & acp", field("tenancy", id_.text()));
    if (auto turn = user_data_sync_.claim([](bool& asked_again) { asked_again = true; })) {
      spawn_helper("fetch_company_and_acp", sync_company_and_acp(self_handle(), std::move(*turn), repeats_));
    }
  } else {
    MG_DEBUG("Not logged in so not syncing user data", field("tenancy", id_.text()));
  }
}

Awaitable<SessionInfo> Tenancy::session_info() {
  if (session_cache_) co_return *session_cache_;
  storage::Storage storage = storage_;
  const std::string uid = id_.text();
  auto row = co_await storage.with_connection([&uid, &storage](storage::Connection& connection) {
    return storage::read_session_facts(connection, storage.logouts_due(), uid);
  });
  if (!row) {
    // No row reads as the defaults, and is kept as them: the row the client
    // creates at sign-in holds the same defaults until the tenancy itself
    // writes either field (LoggedIn, CompanyName), which resets the cache.
    // A failed read is not kept.
    if (row.error().is_no_rows()) session_cache_ = SessionInfo{};
    co_return SessionInfo{};
  }
  session_cache_ = SessionInfo{row->account_type, std::move(row->company_name)};
  co_return *session_cache_;
}

Awaitable<ipc::Settings> Tenancy::stored_settings() {
  if (!settings_cache_) {
    settings_cache_ = co_await storage::get_settings(storage_, id_.text());
  }
  co_return *settings_cache_;
}

Awaitable<bool> Tenancy::store_settings(ipc::Settings settings) {
  const bool stored = co_await storage::save_settings(storage_, id_.text(), settings);
  if (stored) {
    settings_cache_ = std::move(settings);
  } else {
    settings_cache_.reset();
  }
  co_return stored;
}

// ---- tunnel events and configuration answers ----

Awaitable<void> Tenancy::handle(cmd::TunnelEvent command) {
  wireguard::WgEvent& event = command.value;
  if (auto* traffic = std::get_if<wg_event::TrafficData>(&event)) {
    TenancyEvent out = event::TrafficData{traffic->data, traffic->peer};
    co_await emit(std::move(out));
  } else if (auto* state = std::get_if<wg_event::TunnelState>(&event)) {
    set_tunnel_down(broker_, state->value);
    TenancyEvent out = event::ConnectionStateUpdate{};
    co_await emit(std::move(out));
  } else if (auto* gateway = std::get_if<wg_event::DefaultGateway>(&event)) {
    std::shared_ptr<SharedConnectionState> shared = broker_.shared;
    auto stored = co_await shared->default_gateway.write();
    *stored = gateway->value;
  } else if (std::holds_alternative<wg_event::ConfigNeeded>(event)) {
    co_await fetch_config_and_pbrs();
  } else if (auto* broken = std::get_if<wg_event::BrokenConfig>(&event)) {
    record_broken_config(broker_, broken->error, broken->config_hash);
    co_await fetch_config_and_pbrs();
  } else if (std::holds_alternative<wg_event::Offline>(event)) {
    set_offline(*broker_.shared, true);
    TenancyEvent out = event::ConnectionStateUpdate{};
    co_await emit(std::move(out));
  }
}

Awaitable<void> Tenancy::apply_config_response(ConfigFetchResult result) {
  ConfigAction action = handle_config_response(broker_, std::move(result), private_key_);
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  if (auto* apply = std::get_if<config_action::ApplyConfig>(&action)) {
    if (runtime_config_->log_configs) {
      // The text shows the private key as "redacted".
      MG_INFO("Config:\n{}", wireguard::render_tunnel_config(apply->config, runtime_config_->allowed_ips_override));
    }
    co_await tunnel->set_interrupting_config(std::move(apply->config));
  } else if (std::holds_alternative<config_action::RegisterDevice>(action)) {
    spawn_helper("register_device", register_device(self_handle()));
  } else if (std::holds_alternative<config_action::LeaveTeleport>(action)) {
    MG_INFO("Unteleporting because server says we are not teleported");
    co_await unteleport();
  } else if (auto* posture = std::get_if<config_action::ApplyPosturePolicy>(&action)) {
    co_await set_dpc_policy(std::move(posture->policy));
    co_await tunnel->set_interrupting_config(std::nullopt);
  } else if (std::holds_alternative<config_action::DropConfig>(action)) {
    // Nothing of a zone the service took away is brought up again or held.
    co_await tunnel->set_interrupting_config(std::nullopt);
  }
}

Awaitable<void> Tenancy::handle(cmd::ConfigResponse command) {
  if (command.generation && *command.generation != broker_.fetch_generation) {
    MG_DEBUG("Dropping the config answer of a fetch from before the last disconnect");
  } else {
    const ipc::ConnectionState shown = compute_connection_state(broker_);
    co_await apply_config_response(std::move(command.value));
    // What the service said (no zone, a limit reached) is told at once: the
    // tunnel may not try again, and say so, for a while.
    if (compute_connection_state(broker_) != shown) {
      TenancyEvent update = event::ConnectionStateUpdate{};
      co_await emit(std::move(update));
    }
  }
  if (std::exchange(broker_.fetch_again, false)) co_await fetch_changed_config();
}

Awaitable<void> Tenancy::handle(cmd::ConfigChanged) { co_await fetch_changed_config(); }

Awaitable<void> Tenancy::handle(cmd::ConfigRemoved command) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  const auto config = co_await tunnel->current_config();
  // Address families must agree: an IPv4-mapped IPv6 address is another address.
  if (!config || config->iface_ip != command.value) co_return;
  co_await tunnel->remove_non_interrupting_config();
  co_await tunnel->ensure_disconnected();
  tunnel->wake_manager();
}

// ---- policies, settings, metadata, diagnostics ----

Awaitable<void> Tenancy::handle(cmd::DevicePosturePolicy command) {
  co_await set_dpc_policy(std::move(command.value));
}

Awaitable<void> Tenancy::handle(cmd::FetchDevicePosturePolicy command) {
  std::move(command.reply).send(posture_policy_);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::FetchSettings command) {
  auto settings = co_await stored_settings();
  std::move(command.reply).send(std::move(settings));
}

Awaitable<void> Tenancy::handle(cmd::AgentControlPolicy command) {
  std::optional<data_model::AgentControlPolicy> policy = std::move(command.value);
  if (policy) {
    const auto& exempt = policy->exempt_devices;
    if (std::find(exempt.begin(), exempt.end(), device_uuid_) != exempt.end()) {
      MG_DEBUG("We are exempt from the new policy");
      policy.reset();
    }
  }
  ipc::Settings settings = co_await stored_settings();
  ipc::merge_control_policy(settings, policy);
  if (policy && policy->allow_disconnect == data_model::DisconnectPolicy::Never) {
    co_await set_intent(Intent::Connected);
  }
  const bool settings_stored = co_await store_settings(settings);
  bool policy_stored = false;
  if (policy) {
    policy_stored = co_await run_write(storage_, [this, &policy](storage::Connection& connection) {
      return storage::save_control_policy(connection, id_.text(), *policy);
    });
  } else {
    policy_stored = co_await run_write(storage_, [this](storage::Connection& connection) {
      return storage::delete_control_policy(connection, id_.text());
    });
  }
  if (!settings_stored || !policy_stored) {
    // The tray is shown, and Wi-Fi protection follows, what a restart would
    // read.
    settings_cache_.reset();
    settings = co_await stored_settings();
  }
  co_await set_wifi_protection(settings);
}

Awaitable<void> Tenancy::handle(cmd::ApplySettings command) {
  const ipc::Settings stored = co_await stored_settings();
  ipc::Settings settings = stored;
  ipc::merge_control_policy_swap(settings, std::move(command.value));
  if (settings == stored) {
    // Nothing to store and nothing new to show, however often trays send
    // what is in force. Protection asked for is looked at again (the
    // switch folds the repeats into a look a second); with none asked for
    // there is nothing to bring back in line.
    const bool asks_protection = settings.wifi_protection;
    co_await switch_wifi_protection(std::move(settings), asks_protection);
    co_return;
  }
  // The write the asking tray's account was granted is used.
  command.write.spend();
  // Not stored, the switches stay as they were: the tray is shown, and Wi-Fi
  // protection follows, what a restart would read.
  if (!co_await store_settings(settings)) settings = co_await stored_settings();
  co_await set_wifi_protection(settings);
}

Awaitable<void> Tenancy::handle(cmd::Metadata command) {
  auto metadata = co_await build_metadata();
  std::move(command.reply).send(std::move(metadata));
}

Awaitable<void> Tenancy::handle(cmd::Diagnostics command) {
  // A package goes to the company of the session, and costs the machine a
  // pass over the whole log folder: without a session there is nobody to
  // send it to.
  const ApiClient client = client_;
  if (!co_await client.is_logged_in()) {
    MG_INFO("Not compiling diagnostics package: not logged in", field("tenancy", id_.text()));
    co_return;
  }
  MG_INFO("Compiling diagnostics package", field("tenancy", id_.text()));
  clients::telemetry::request_flush(telemetry_);
  const ipc::Settings settings = co_await stored_settings();
  const ipc::ConnectionState state = compute_connection_state(broker_);
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  MG_INFO("Settings: {}", base::codec::diagnostic(settings));
  MG_INFO("DPP: {}", base::codec::diagnostic(posture_policy_));
  const data_model::RoutingPolicyCollection policies = co_await tunnel->routing_policies();
  MG_INFO("PBR: {}", base::codec::diagnostic(policies.policies));
  MG_INFO("Tunnel status: {}", base::codec::diagnostic(state));
  co_await tunnel->log_adapter_info();

  const DiagnosticsBuilder& build = deps_->build_diagnostics;
  if (!build) {
    MG_WARN("Unable to compile diagnostics package: no package builder");
    // The request again goes through the queue, so it is made by a helper
    // and never by the loop itself.
    spawn_helper("finish_diagnostics", finish_diagnostics(self_handle(), std::move(command.claim)));
    co_return;
  }
  spawn_helper("send_diagnostic_package",
               build_and_send_diagnostics(build, os_user_ ? std::optional(os_user_->name) : std::nullopt,
                                          runtime_config_, diagnostics_source_dir(*runtime_config_), client_,
                                          std::move(command.claim), self_handle()));
}

// ---- login and logout ----

Awaitable<void> Tenancy::handle(cmd::LoggedIn command) {
  MG_DEBUG("Successfully logged in");
  co_await sync_user_data();
  co_await set_intent(Intent::Connected);
  co_await run_write(storage_, [this, type = command.value](storage::Connection& connection) {
    return storage::save_session_type(connection, id_.text(), type);
  });
  session_cache_.reset();
  client_.tell_ended_sessions(helpers_);
  // Signed in, the tenancy's settings count for the machine's Wi-Fi protection.
  co_await refresh_wifi_protection();
  TenancyEvent out = event::LoggedIn{};
  co_await emit(std::move(out));
}

Awaitable<void> Tenancy::handle(cmd::LogOut command) {
  const ApiClient client = client_;
  if (command.session && *command.session != client.session_generation()) {
    MG_DEBUG("Ignoring the logout of a session that has ended");
    co_return;
  }
  if (co_await client.is_logged_in()) {
    if (const auto turn = repeats_->take("logging_out", deps_->clock->now())) MG_INFO("Logging out{}", turn.suffix());
  }
  // The token in hand, never a refresh: a refresh stores a session, and the
  // command loop would wait for it. The session is dropped below, before the
  // deletion's request goes out, and ended at the service after it.
  ApiResult<base::Secret> token = co_await client.access_token_in_hand();
  std::optional<Awaitable<void>> deletion = co_await end_account_hold(std::move(token), command.value);
  // The row goes with the session: a refresh of a background task that was
  // running until then may have stored its answer, and none can any more.
  // A row that cannot be deleted now stays due for deletion, and is never
  // taken for a session again.
  const std::optional<bool> ended = co_await client.logout(helpers_, command.session, std::move(deletion));
  if (!ended) {
    // Signed in again since the logout was asked for: the new session
    // stays, and its LoggedIn connects again.
    MG_DEBUG("Ignoring the logout of a session that has ended");
    session_cache_.reset();
    TenancyEvent update = event::StateUpdate{};
    co_await emit(std::move(update));
    co_return;
  }
  const bool lasting = *ended;
  if (!lasting) {
    MG_ERROR("The sign-out is not final: it could not be stored, and a restart before it can be signs the user in "
             "again",
             field("tenancy", id_.text()));
    spawn_helper("make_logout_final",
                 storage::make_logout_final(storage_, id_.text(), *deps_->clock, kLogoutRetryPeriod));
  }
  session_cache_.reset();
  // Signed out, the tenancy's settings no longer count for the machine's Wi-Fi protection.
  co_await refresh_wifi_protection();
  TenancyEvent out = event::LoggedOut{.lasting = lasting};
  co_await emit(std::move(out));
}

Awaitable<std::optional<Awaitable<void>>> Tenancy::end_account_hold(ApiResult<base::Secret> token,
                                                                     LogoutReason reason) {
  if (token) {
    clients::telemetry::Identity identity;
    identity.logged_in = false;
    identity.reason = reason;
    clients::telemetry::telemetry_identity(telemetry_, std::move(identity));
  }
  end_fetch_generation(broker_);
  std::optional<Awaitable<void>> deletion = co_await release_zone_peer(std::move(token));
  co_await set_dpc_policy(std::nullopt);
  mg_user_.reset();
  co_await set_intent(Intent::Disconnected);
  // Down from here on, whatever the tunnel reported last: a sign-in that
  // follows at once must not be shown the ended account's tunnel as
  // Connected before the tunnel reports its removal.
  set_tunnel_down(broker_, wireguard::AdapterState::Uninstalled);
  release_tunnel();
  pbrs_invalid_ = true;
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->set_pbrs(data_model::RoutingPolicyCollection{});
  co_return deletion;
}

Awaitable<void> Tenancy::handle(cmd::SignIn command) {
  const ApiClient client = client_;
  auto stored = co_await client.store_sign_in(std::move(command.pair));
  if (!stored) {
    std::move(command.reply).send(std::unexpected(std::move(stored.error())));
    co_return;
  }
  if (std::optional<base::Secret> replaced = std::move(*stored)) {
    // Another account signed in over a live session: nothing the previous
    // account held (its tunnel, its peer at the service, its policies) may
    // serve the new one, which connects with its own configuration when
    // its LoggedIn comes. Its session ends at the service after its peer's
    // deletion, as at a sign-out.
    MG_INFO("Signed in as another account: ending what the previous one held", field("tenancy", id_.text()));
    base::Secret token = *replaced;
    std::optional<Awaitable<void>> deletion =
        co_await end_account_hold(ApiResult<base::Secret>(std::move(token)), LogoutReason::User);
    client.end_session(std::move(*replaced), std::move(deletion), helpers_);
    // The company named in the row was the previous account's.
    co_await run_write(storage_, [this](storage::Connection& connection) {
      return storage::save_company_name(connection, id_.text(), std::nullopt);
    });
    session_cache_.reset();
    co_await refresh_wifi_protection();
    TenancyEvent update = event::StateUpdate{};
    co_await emit(std::move(update));
  }
  std::move(command.reply).send(ApiResult<void>{});
}

Awaitable<void> Tenancy::handle(cmd::MgUser command) {
  mg_user_ = std::move(command.value);
  TenancyEvent out = event::StateUpdate{};
  co_await emit(std::move(out));
}

Awaitable<void> Tenancy::handle(cmd::GetMgUser command) {
  std::move(command.reply).send(mg_user_);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::SyncUserData) { co_await sync_user_data(); }

Awaitable<void> Tenancy::handle(cmd::CompanyName command) {
  const SessionInfo before = co_await session_info();
  co_await run_write(storage_, [this, &command](storage::Connection& connection) {
    return storage::save_company_name(connection, id_.text(), command.value);
  });
  session_cache_.reset();
  // The trays show the company: a name fetched after the sign-in (whose
  // control policy, which would have told them, could not be fetched)
  // reaches them as any other change of the State.
  if (co_await session_info() != before) {
    TenancyEvent update = event::StateUpdate{};
    co_await emit(std::move(update));
  }
}

Awaitable<void> Tenancy::handle(cmd::SessionMeta command) {
  std::move(command.reply).send(co_await session_info());
}

Awaitable<void> Tenancy::handle(cmd::State command) {
  // Reads the stored rows when they are not cached yet; the loop then
  // publishes the snapshot that later States are built from.
  ipc::Settings settings = co_await stored_settings();
  SessionInfo session = co_await session_info();
  SharedFacts shared_facts = co_await read_shared_facts(broker_.shared);
  const ApiClient client = client_;
  auto names = co_await client.session_names();
  const auto snapshot = state_snapshot(std::move(settings), std::move(session), std::move(names));
  std::move(command.reply).send(state_view_from(*snapshot, std::move(shared_facts)));
}

}  // namespace manager::tenancies
