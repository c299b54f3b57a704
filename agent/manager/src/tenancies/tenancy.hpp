#pragma once
// A tenancy: the agent's unit of work for one Windows user (or "default").
//
// A `Tenancy` is owned by its command loop (`tenancy_event_loop`) and touched
// by no other task: everything else reaches it through a `TenancyHandle`
// (tenancy_handle.hpp) and hears from it through its events. Work that waits
// on the network runs in tasks the loop starts; they own copies of what they
// need and report back by sending a command to their own tenancy.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/folding_runner.hpp"
#include "base/async/task.hpp"
#include "base/codec/random.hpp"
#include "base/error/required.hpp"
#include "base/log/repeats.hpp"
#include "base/secret/secret.hpp"
#include "ipc/log_budget.hpp"
#include "ipc/records.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/user.hpp"
#include "manager/src/device/device.hpp"
#include "manager/src/device/device_posture.hpp"
#include "manager/src/diagnostics/diagnostics.hpp"
#include "manager/src/platform/os_user.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/storage/storage.hpp"
#include "manager/src/tenancies/config_broker.hpp"
#include "manager/src/tenancies/peer_deletions.hpp"
#include "manager/src/tenancies/published_state.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"
#include "manager/src/tenancies/tenant_id.hpp"
#include "manager/src/wifi_protection/wifi_protection.hpp"
#include "manager/src/wifi_protection/wifi_protection_decision.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace manager::tenancies {

// The machine's part of the device metadata: the device's texts and its
// first MAC address; a text that could not be read is empty.
struct MachineFacts {
  device::DeviceFacts device;
  std::string mac_address;
};
using MachineFactsSource = std::function<base::async::Awaitable<MachineFacts>()>;

// Starts the posture task of one policy on the executor: it measures and
// posts on the policy's schedule through the client until its owner ends it.
using PostureLoop = std::function<device_posture::PostureCheck(const base::async::Executor&,
                                                               data_model::DevicePosturePolicy, ApiClient)>;

// Builds the diagnostics package from `source_dir` for the tenancy's
// account (its tray log), or fails.
using DiagnosticsBuilder = std::function<base::async::Awaitable<base::Result<diagnostics::DiagnosticsPackage>>(
    std::optional<std::string> user_name, std::shared_ptr<const RuntimeConfig> config,
    std::filesystem::path source_dir)>;

// What the tenancies need of the rest of the agent, replaceable in tests.
struct TenancyDeps {
  // Where the tenancies' clients, tunnels and posture checks run.
  base::Required<base::async::Executor> executor;
  // Every timer of a tenancy (pause, metadata loop, retries) and the wall
  // time of its pauses; must outlive the collection and its tasks.
  base::async::ClockRef clock;
  // Builds each tenancy's tunnel.
  base::Required<wireguard::TunnelFactory> make_tunnel;
  // The mechanisms of the device's Wi-Fi protection (the firewall driver,
  // the system firewall); null: nothing to switch.
  std::shared_ptr<wifi_protection::WifiProtection> wifi_mechanisms = {};
  // Measures the device against a posture policy; empty: an empty `Posture`.
  PostureCollector collect_posture = {};
  // The scheduled posture reports of a policy; empty: none are made.
  PostureLoop posture_loop = {};
  // The device metadata's machine texts; empty: all empty.
  MachineFactsSource machine_facts = {};
  // The diagnostics package; empty: no package can be built.
  DiagnosticsBuilder build_diagnostics = {};
  // Key pairs are drawn from it; outlives the tenancies.
  base::Ref<base::codec::RandomSource> random;
  // How each tenancy's management-service client is made (its clock is
  // `clock`).
  clients::marrowgate::ApiClientOptions api_options = {};
};

// The tenancy's X25519 key pair: a private key of 32 random bytes kept as
// drawn, its public key under RFC 7748 (clamped scalar).
struct KeyPair {
  PublicKey public_key{};
  wireguard::WireguardKey private_key{};
};
KeyPair generate_key_pair(base::codec::RandomSource& random);

// Set by the owner of the tenancies when they stop: a loop that has handled
// Shutdown with `requested` set takes no further commands (it answers what
// is already queued) and ends.
struct TenancyStop {
  std::atomic<bool> requested{false};
};
using StopFlag = std::shared_ptr<const TenancyStop>;

// The tenancy's state and the handlers of its commands. The handlers are
// members: the command loop owns the tenancy and awaits each of them at
// once, so none can outlive it. Work that outlives a command runs among the
// helpers with copies and handles, never with the tenancy itself.
class Tenancy {
 public:
  Tenancy(ConfigBroker broker, std::string device_uuid, ApiClient client, TenantId id, storage::Storage storage,
          std::optional<platform::OsUser> os_user, Commands commands, CommandReceiver commands_rx,
          std::shared_ptr<wireguard::Tunnel> tunnel, std::shared_ptr<const RuntimeConfig> runtime_config,
          EventSender events, clients::telemetry::TelemetryHandle telemetry, KeyPair keys,
          std::shared_ptr<const TenancyDeps> deps, std::shared_ptr<wifi_protection::WifiProtectionDecision> wifi);
  Tenancy(Tenancy&&) noexcept = default;
  Tenancy& operator=(Tenancy&&) = delete;
  // Wipes the private key.
  ~Tenancy();

  // A handle of the tenancy itself, for work it starts.
  TenancyHandle self_handle() const;
  // Before the loop runs: whether the tunnel starts enabled (its owner has
  // told the tunnel already).
  void start_tunnel_enabled(bool enabled) { broker_.tunnel_enabled = enabled; }
  // Starts `work` among the tenancy's helpers: it reports back by command
  // and ends with the tenancy at the latest. An escaped exception is
  // reported with `name`.
  void spawn_helper(std::string name, base::async::Awaitable<void> work);

 private:
  friend base::async::Awaitable<void> tenancy_event_loop(Tenancy tenancy, StopFlag stopping);
  using Intent = wireguard::Intent;
  template <class T>
  using Awaitable = base::async::Awaitable<T>;

  // ---- the loop (tenancy.cpp) ----

  Awaitable<void> run(StopFlag stopping);
  // Handles one command to completion. Never fails: every failure inside a
  // command is logged or absorbed there.
  Awaitable<void> handle_command(TenancyCommand command);
  // After each command: the State inputs as they now stand.
  Awaitable<void> publish_state();
  // Aborts the tasks the tenancy started and waits for them to unwind.
  Awaitable<void> end_tasks();
  // The State inputs as they stand, with the given stored rows and the
  // session's names.
  std::shared_ptr<const StateSnapshot> state_snapshot(ipc::Settings settings, SessionInfo session,
                                                      clients::marrowgate::SessionNames names) const;
  // Publishes `event` on the tenancy's broadcast; ConnectionStateUpdate and
  // StateUpdate also send the connection-state telemetry.
  Awaitable<void> emit(TenancyEvent event);

  // ---- operations the commands share ----

  // Stores the intent, cancels a pause, sets the tunnel's intent;
  // Connected first claims the machine's tunnel (claim_tunnel);
  // Disconnected also resets the broker (keeping the applied configuration).
  Awaitable<void> set_intent(Intent intent);
  // The tenancy wants the machine's tunnel (tunnel_holding.hpp): while
  // another tenancy holds it, this one's tunnel is disabled, as for an
  // account without the active session, until the collection says
  // otherwise; given the tunnel, it is enabled as the collection would.
  Awaitable<void> claim_tunnel();
  // The tenancy no longer wants the machine's tunnel: a tenancy waiting for
  // it may take it.
  void release_tunnel();
  // Ends what the signed-in account held, as a sign-out does: the fetches
  // in flight, the zone's peer (deleted with `token`, the deletion given
  // back unstarted as release_zone_peer does), the posture policy, the user
  // record, the connection (its claim on the machine's tunnel with it) and
  // the routing policies. The stored settings stay.
  Awaitable<std::optional<Awaitable<void>>> end_account_hold(ApiResult<base::Secret> token, LogoutReason reason);
  // Aborts a running pause timer (DEBUG "Canceling paused tunnel
  // reconnection task (<deadline>)"); nothing without one.
  void cancel_paused_reconnect();
  // Starts the routing-policy fetch; the policies come back as SetPBRs.
  void invalidate_pbrs();
  // Forgets the tunnel's configuration and the broker's, and asks the
  // service to delete this device's peer. With a `token` (a logout's) the
  // deletion uses it and is given back unstarted, holding back the peer's
  // registration already: it goes out ahead of the end of the token's
  // session, which the logout tells the service of. Without, it takes the
  // session's own, one deletion at a time in a task of its own
  // (peer_deletions.hpp).
  Awaitable<std::optional<Awaitable<void>>> release_zone_peer(
      std::optional<ApiResult<base::Secret>> token = std::nullopt);
  // Leaves the teleport zone: intent Connected, everything applied
  // forgotten, the adapter removed, the manager woken.
  Awaitable<void> unteleport();
  // The tenancy's stored settings: the cache, else the database's row.
  Awaitable<ipc::Settings> stored_settings();
  // Stores `settings` and keeps them as the cache; whether they were stored.
  // When not, the cache goes: the next read shows the stored switches.
  Awaitable<bool> store_settings(ipc::Settings settings);
  // The stored session's account type and company name; the defaults
  // without a row.
  Awaitable<SessionInfo> session_info();
  // Casts the tenancy's vote for the machine's Wi-Fi protection from the
  // settings just stored and its login (wifi_protection_decision.hpp) and
  // publishes StateUpdate. Never fails, and never waits for the driver.
  Awaitable<void> set_wifi_protection(ipc::Settings settings);
  // The same from the stored settings after the login or the active
  // sessions changed, without StateUpdate; switches the machine only when
  // the decision changed.
  Awaitable<void> refresh_wifi_protection();
  // Casts the vote (tenancy.cpp).
  Awaitable<void> switch_wifi_protection(ipc::Settings settings, bool reasserts);

  // ---- the flows (tenancy_flows.cpp) ----

  // The device metadata sent to the service (the configured override, when
  // there is one).
  Awaitable<data_model::Metadata> build_metadata();
  // Starts the configuration fetch, and the routing policies' when stale.
  // While a fetch runs its answer serves, unless it is one from before the
  // last disconnect: another fetch follows that one. A fetch that registers
  // the peer drops the peer deletion still waiting (peer_deletions.hpp).
  Awaitable<void> fetch_config_and_pbrs();
  // The same after a change of the configuration, once more after the
  // answer of a fetch that is running.
  Awaitable<void> fetch_changed_config();
  // Acts on the answer of a configuration fetch.
  Awaitable<void> apply_config_response(ConfigFetchResult result);
  // Sets the posture policy and restarts its posture check; a tenancy that
  // is not signed in ignores a policy.
  Awaitable<void> set_dpc_policy(std::optional<data_model::DevicePosturePolicy> policy);
  // Starts the fetch of the company name and the control policy when
  // signed in; while one runs, a request is folded into one more after it.
  Awaitable<void> sync_user_data();

  // ---- the handlers, one per command (tenancy_command.hpp) ----

  // The loop itself (tenancy.cpp): intent, queries, the tunnel, routing
  // policies.
  Awaitable<void> handle(cmd::Connect command);
  Awaitable<void> handle(cmd::Disconnect command);
  Awaitable<void> handle(cmd::Reconnect command);
  Awaitable<void> handle(cmd::Unteleport command);
  Awaitable<void> handle(cmd::Pause command);
  Awaitable<void> handle(cmd::PauseElapsed command);
  Awaitable<void> handle(cmd::Shutdown command);
  Awaitable<void> handle(cmd::SetTunnelEnabled command);
  Awaitable<void> handle(cmd::TrafficData command);
  Awaitable<void> handle(cmd::ConnectionState command);
  Awaitable<void> handle(cmd::EventSub command);
  Awaitable<void> handle(cmd::Pubkey command);
  Awaitable<void> handle(cmd::Endpoint command);
  Awaitable<void> handle(cmd::PeerId command);
  Awaitable<void> handle(cmd::PrivateProbe command);
  Awaitable<void> handle(cmd::MatchesUser command);
  Awaitable<void> handle(cmd::BroadcastToClients command);
  Awaitable<void> handle(cmd::InvalidatePBRs command);
  Awaitable<void> handle(cmd::SetPBRs command);
  // The flows (tenancy_flows.cpp): tunnel events and configuration answers,
  // policies and settings, login and logout.
  Awaitable<void> handle(cmd::TunnelEvent command);
  Awaitable<void> handle(cmd::ConfigResponse command);
  Awaitable<void> handle(cmd::ConfigChanged command);
  Awaitable<void> handle(cmd::ConfigRemoved command);
  Awaitable<void> handle(cmd::DevicePosturePolicy command);
  Awaitable<void> handle(cmd::FetchDevicePosturePolicy command);
  Awaitable<void> handle(cmd::FetchSettings command);
  Awaitable<void> handle(cmd::AgentControlPolicy command);
  Awaitable<void> handle(cmd::ApplySettings command);
  Awaitable<void> handle(cmd::Metadata command);
  Awaitable<void> handle(cmd::Diagnostics command);
  Awaitable<void> handle(cmd::LoggedIn command);
  Awaitable<void> handle(cmd::LogOut command);
  Awaitable<void> handle(cmd::MgUser command);
  Awaitable<void> handle(cmd::GetMgUser command);
  Awaitable<void> handle(cmd::SyncUserData command);
  Awaitable<void> handle(cmd::CompanyName command);
  Awaitable<void> handle(cmd::SignIn command);
  Awaitable<void> handle(cmd::SessionMeta command);
  Awaitable<void> handle(cmd::State command);

  ConfigBroker broker_;
  std::string device_uuid_;
  ApiClient client_;
  TenantId id_;
  storage::Storage storage_;
  std::optional<platform::OsUser> os_user_;
  std::optional<data_model::DevicePosturePolicy> posture_policy_;
  // The running posture check, aborted when the policy changes and when the
  // command loop ends.
  std::optional<device_posture::PostureCheck> posture_check_;
  std::optional<data_model::MgUser> mg_user_;
  // The stored settings and session facts as last read or written. The
  // tenancy is the only writer of both rows' fields it caches, so a State
  // needs no database read; a write through another path resets them.
  std::optional<ipc::Settings> settings_cache_;
  std::optional<SessionInfo> session_cache_;
  // The tenancy's own sender: its queue never closes while it exists.
  Commands commands_;
  CommandReceiver commands_rx_;
  // The handle of the tenancy's tunnel, which the commands use (its owner
  // is the collection's, which stops it after the loop).
  std::shared_ptr<wireguard::Tunnel> tunnel_;
  std::shared_ptr<const RuntimeConfig> runtime_config_;
  EventSender events_;
  clients::telemetry::TelemetryHandle telemetry_;
  PublicKey public_key_{};
  wireguard::WireguardKey private_key_{};
  // The routing policies must be fetched again.
  bool pbrs_invalid_ = true;
  std::shared_ptr<const TenancyDeps> deps_;
  // The machine's Wi-Fi protection, which this tenancy votes for.
  std::shared_ptr<wifi_protection::WifiProtectionDecision> wifi_;
  // The work the tenancy started (fetches, registration, peer deletion, the
  // pause timer, the service-side logout); the command loop aborts it when
  // it ends and waits for it to unwind.
  base::async::TaskSet helpers_;
  // The commands the loop has handled, and the State inputs it published
  // after the last of them (published_state.hpp).
  std::uint64_t handled_commands_ = 0;
  std::shared_ptr<PublishedState> published_ = std::make_shared<PublishedState>();
  // The lines a tray, the service or a sign-in loop can have the tenancy
  // write as often as it likes, each kind written a few times a minute at
  // most (base/log/repeats.hpp); shared with the tenancy's helpers.
  std::shared_ptr<base::log::LineRepeats> repeats_ = std::make_shared<base::log::LineRepeats>();
  // Runs while the company name and the control policy are fetched; true
  // when they were asked for again meanwhile.
  base::async::FoldingRunner<bool> user_data_sync_;
  // The peer deletions waiting for the one on its way.
  SharedPeerDeletions peer_deletions_ = std::make_shared<PeerDeletions>();
  // Held while a diagnostics package is built or uploaded (its handles
  // share it).
  DiagnosticsGate diagnostics_ = new_diagnostics_gate();
  // Who sent the tenancy its latest commands (its handles note them).
  std::shared_ptr<ipc::RecentRequesters> requesters_ = std::make_shared<ipc::RecentRequesters>();
};

// A new tenancy: intent Disconnected, tunnel down, no error, counters 0, no
// pause, no posture policy, no user record, routing policies stale, the
// given key pair (fresh for every tenancy), a command queue of 16 and an
// event broadcast of 16.
Tenancy tenancy_new(std::string device_uuid, ApiClient client, std::shared_ptr<wireguard::Tunnel> tunnel,
                    storage::Storage storage, std::shared_ptr<const RuntimeConfig> runtime_config,
                    std::shared_ptr<SharedConnectionState> shared, clients::telemetry::TelemetryHandle telemetry,
                    std::string uid, std::optional<platform::OsUser> os_user, KeyPair keys,
                    std::shared_ptr<const TenancyDeps> deps,
                    std::shared_ptr<wifi_protection::WifiProtectionDecision> wifi);

// Runs the tenancy: handles its commands one at a time, in queue order,
// until the queue closes or the stop flag ends it. Owns the tenancy; the
// tenancy's helpers end with it. Its tunnel is not the loop's to stop: a
// loop aborted in a command must not leave the tunnel's routes and DNS
// behind.
base::async::Awaitable<void> tenancy_event_loop(Tenancy tenancy, StopFlag stopping);

// The tray's record of the tenancy's connection. The applied configuration
// is hidden while the tenancy is meant to be down.
base::async::Awaitable<ipc::Connection> build_connection(const ConfigBroker& broker);
base::async::Awaitable<ipc::Connection> build_connection(ConnectionFacts facts);

// The shared facts of every tenancy's record, each read under its lock.
base::async::Awaitable<SharedFacts> read_shared_facts(std::shared_ptr<SharedConnectionState> shared);
// build_connection with the shared facts already read: never waits.
ipc::Connection connection_from(ConnectionFacts facts, SharedFacts shared_facts);

// Fetches the routing policies (with the client's retry rule) and sends
// them back as SetPBRs; WARN "Error fetching PBRs" on failure, within
// `repeats`.
base::async::Awaitable<void> fetch_pbrs_task(ApiClient client, Commands commands,
                                             std::shared_ptr<base::log::LineRepeats> repeats);

}  // namespace manager::tenancies
