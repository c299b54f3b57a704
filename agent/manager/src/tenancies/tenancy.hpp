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
#include "base/async/task.hpp"
#include "base/codec/random.hpp"
#include "base/error/required.hpp"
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
#include "manager/src/tenancies/published_state.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"
#include "manager/src/tenancies/tenant_id.hpp"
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
  // The device's Wi-Fi protection switch; null: nothing to switch.
  std::shared_ptr<wireguard::WifiProtection> wifi_protection = {};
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

struct Tenancy {
  Tenancy(ConfigBroker broker, std::string device_uuid, ApiClient client, TenantId id, storage::Storage storage,
          std::optional<platform::OsUser> os_user, Commands commands, CommandReceiver commands_rx,
          std::shared_ptr<wireguard::Tunnel> tunnel, std::shared_ptr<const RuntimeConfig> runtime_config,
          EventSender events, clients::telemetry::TelemetryHandle telemetry, KeyPair keys,
          std::shared_ptr<const TenancyDeps> deps);
  Tenancy(Tenancy&&) noexcept = default;
  Tenancy& operator=(Tenancy&&) = delete;
  // Wipes the private key.
  ~Tenancy();

  ConfigBroker broker;
  std::string device_uuid;
  ApiClient client;
  TenantId id;
  storage::Storage storage;
  std::optional<platform::OsUser> os_user;
  std::optional<data_model::DevicePosturePolicy> posture_policy;
  // The running posture check, aborted when the policy changes and when the
  // command loop ends.
  std::optional<device_posture::PostureCheck> posture_check;
  std::optional<data_model::MgUser> mg_user;
  // The stored settings and session facts as last read or written. The
  // tenancy is the only writer of both rows' fields it caches, so a State
  // needs no database read; a write through another path resets them.
  std::optional<ipc::Settings> settings_cache;
  std::optional<SessionInfo> session_cache;
  // The tenancy's own sender: its queue never closes while it exists.
  Commands commands;
  CommandReceiver commands_rx;
  // The handle of the tenancy's tunnel, which the commands use (its owner
  // is the collection's, which stops it after the loop).
  std::shared_ptr<wireguard::Tunnel> tunnel;
  std::shared_ptr<const RuntimeConfig> runtime_config;
  EventSender events;
  clients::telemetry::TelemetryHandle telemetry;
  PublicKey public_key{};
  wireguard::WireguardKey private_key{};
  // The routing policies must be fetched again.
  bool pbrs_invalid = true;
  std::shared_ptr<const TenancyDeps> deps;
  // The work the tenancy started (fetches, registration, peer deletion, the
  // pause timer, the service-side logout); the command loop aborts it when
  // it ends and waits for it to unwind.
  base::async::TaskSet helpers;
  // The commands the loop has handled, and the State inputs it published
  // after the last of them (published_state.hpp).
  std::uint64_t handled_commands = 0;
  std::shared_ptr<PublishedState> published = std::make_shared<PublishedState>();
  // Held while a diagnostics package is built or uploaded (its handles
  // share it).
  DiagnosticsGate diagnostics = new_diagnostics_gate();
};

// The State inputs as they stand, with the given stored rows.
std::shared_ptr<const StateSnapshot> state_snapshot(const Tenancy& tenancy, ipc::Settings settings,
                                                    SessionInfo session);

// A new tenancy: intent Disconnected, tunnel down, no error, counters 0, no
// pause, no posture policy, no user record, routing policies stale, the
// given key pair (fresh for every tenancy), a command queue of 16 and an
// event broadcast of 16.
Tenancy tenancy_new(std::string device_uuid, ApiClient client, std::shared_ptr<wireguard::Tunnel> tunnel,
                    storage::Storage storage, std::shared_ptr<const RuntimeConfig> runtime_config,
                    std::shared_ptr<SharedConnectionState> shared, clients::telemetry::TelemetryHandle telemetry,
                    std::string uid, std::optional<platform::OsUser> os_user, KeyPair keys,
                    std::shared_ptr<const TenancyDeps> deps);

// A handle of the tenancy itself, for work it starts.
TenancyHandle tenancy_self_handle(const Tenancy& tenancy);

// Set by the owner of the tenancies when they stop: a loop that has handled
// Shutdown with `requested` set takes no further commands (it answers what
// is already queued) and ends.
struct TenancyStop {
  std::atomic<bool> requested{false};
};
using StopFlag = std::shared_ptr<const TenancyStop>;

// Runs the tenancy: handles its commands one at a time, in queue order,
// until the queue closes or the stop flag ends it. Owns the tenancy; the
// tenancy's helpers end with it. Its tunnel is not the loop's to stop: a
// loop aborted in a command must not leave the tunnel's routes and DNS
// behind.
base::async::Awaitable<void> tenancy_event_loop(Tenancy tenancy, StopFlag stopping);

// Handles one command to completion. Never fails: every failure inside a
// command is logged or absorbed there.
base::async::Awaitable<void> handle_tenancy_command(Tenancy& tenancy, TenancyCommand command);

// Publishes `event` on the tenancy's broadcast; ConnectionStateUpdate and
// StateUpdate also send the connection-state telemetry.
base::async::Awaitable<void> tenancy_emit(Tenancy& tenancy, TenancyEvent event);

// The tray's record of the tenancy's connection. The applied configuration
// is hidden while the tenancy is meant to be down.
base::async::Awaitable<ipc::Connection> build_connection(const ConfigBroker& broker);
base::async::Awaitable<ipc::Connection> build_connection(ConnectionFacts facts);

// The shared facts of every tenancy's record, each read under its lock.
base::async::Awaitable<SharedFacts> read_shared_facts(std::shared_ptr<SharedConnectionState> shared);
// build_connection with the shared facts already read: never waits.
ipc::Connection connection_from(ConnectionFacts facts, SharedFacts shared_facts);

// ---- operations the commands share ----

// Stores the intent, cancels a pause, sets the tunnel's intent; Disconnected
// also resets the broker (keeping the applied configuration).
base::async::Awaitable<void> set_intent(Tenancy& tenancy, wireguard::Intent intent);
// Aborts a running pause timer (DEBUG "Canceling paused tunnel reconnection
// task (<deadline>)"); nothing without one.
void cancel_paused_reconnect(Tenancy& tenancy);
// Starts the routing-policy fetch; the policies come back as SetPBRs.
void invalidate_pbrs(Tenancy& tenancy);
// Forgets the tunnel's configuration and the broker's, and asks the service
// to delete this device's peer in a task of its own. With `token` the task
// uses it (the session may be gone by the time it runs); without, it takes
// the session's own.
base::async::Awaitable<void> release_zone_peer(Tenancy& tenancy,
                                               std::optional<ApiResult<base::Secret>> token = std::nullopt);
// Leaves the teleport zone: intent Connected, everything applied forgotten,
// the adapter removed, the manager woken.
base::async::Awaitable<void> unteleport(Tenancy& tenancy);
// The tenancy's stored settings: the cache, else the database's row.
base::async::Awaitable<ipc::Settings> tenancy_settings(Tenancy& tenancy);
// Stores `settings` and keeps them as the cache.
base::async::Awaitable<void> store_tenancy_settings(Tenancy& tenancy, ipc::Settings settings);
// Casts the tenancy's vote for the machine's Wi-Fi protection from the
// settings just stored and its login (wifi_protection_votes.hpp), applies
// the machine's decision (driver, else the system firewall) and publishes
// StateUpdate. Never fails: the driver's failure, and the system firewall's
// after it, are logged at WARN and sent as telemetry error events.
base::async::Awaitable<void> set_wifi_protection(Tenancy& tenancy, ipc::Settings settings);
// The same from the stored settings after the login or the active sessions
// changed, without StateUpdate; switches the machine only when the decision
// changed.
base::async::Awaitable<void> refresh_wifi_protection(Tenancy& tenancy);

// Fetches the routing policies (with the client's retry rule) and sends
// them back as SetPBRs; WARN "Error fetching PBRs" on failure.
base::async::Awaitable<void> fetch_pbrs_task(ApiClient client, Commands commands);

}  // namespace manager::tenancies
