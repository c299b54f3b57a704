#pragma once
// The connection-state part of a tenancy, and the state every tenancy of the
// collection shares.
//
// The broker decides which `ConnectionState` the tray shows: from the
// tenancy's intent, what the tunnel last reported, an error state set by the
// management service's answers, two failure counters (which also set the
// back-off of the next configuration fetch) and the collection-wide offline
// and enabled flags. The state is never stored; it is computed on demand.
//
// The broker belongs to its tenancy's command loop and takes no lock. The
// shared state's two lists sit behind asynchronous read-write locks held
// for one copy or one replacement; its two flags are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/mutex.hpp"
#include "base/async/rw_lock.hpp"
#include "base/async/task.hpp"
#include "ipc/local_date_time.hpp"
#include "ipc/records.hpp"
#include "manager/src/clients/marrowgate/api_error.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/zone_config.hpp"
#include "manager/src/tenancies/tunnel_holding.hpp"
#include "manager/src/wireguard/config.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace manager::tenancies {

using ActiveUsers = std::vector<std::pair<std::uint32_t, std::string>>;

// One per collection, shared by every tenancy's broker.
struct SharedConnectionState {
  // As a tunnel last reported it; shown as every `Connection`'s local_gateway.
  base::async::RwLock<std::optional<data_model::IpAddress>> default_gateway;
  // (Windows session id, "name@domain"), replaced whole by each push.
  base::async::RwLock<ActiveUsers> active_users;
  // The management service cannot be reached from this machine.
  std::atomic<bool> offline{false};
  // Connections are enabled (at most one active Windows user, or single-user).
  std::atomic<bool> enabled{true};
  // Which tenancy may hold the machine's tunnel (tunnel_holding.hpp).
  TunnelHolding tunnel_holding;
};

// What every tenancy's Connection shows of the machine (the shared state's
// locked parts), as read at one time.
struct SharedFacts {
  std::optional<data_model::IpAddress> default_gateway;
  ActiveUsers active_users;
};

std::shared_ptr<SharedConnectionState> shared_connection_state_new();
base::async::Awaitable<void> set_active_users(std::shared_ptr<SharedConnectionState> shared, ActiveUsers users);
void set_offline(SharedConnectionState& shared, bool offline);
void set_enabled(SharedConnectionState& shared, bool enabled);
// A copy of the default gateway, under its read lock.
base::async::Awaitable<std::optional<data_model::IpAddress>> config_broker_local_gateway(
    std::shared_ptr<SharedConnectionState> shared);

// A running pause: the timer task, the instant it reconnects at, and the
// local date-time the tray asked for, which is only ever shown back to it.
struct PausedReconnect {
  base::async::AbortHandle task;
  ipc::LocalDateTime deadline;
  std::chrono::system_clock::time_point until;
  // The pause's number: its timer's "pause elapsed" counts only while this
  // pause is the stored one.
  std::uint64_t generation = 0;
};

// What the command loop does with an answer to the configuration request.
namespace config_action {
struct ApplyConfig {
  wireguard::Config config;
};
struct RegisterDevice {};
struct LeaveTeleport {};
struct ApplyPosturePolicy {
  data_model::DevicePosturePolicy policy;
};
// The service gives the device no configuration (no zone, no gateway, a
// limit reached, no permission): the tunnel's goes, with what it holds.
struct DropConfig {};
struct NoAction {};
}  // namespace config_action
using ConfigAction = std::variant<config_action::ApplyConfig, config_action::RegisterDevice,
                                  config_action::LeaveTeleport, config_action::ApplyPosturePolicy,
                                  config_action::DropConfig, config_action::NoAction>;

// The config-fetch lock: only ever tried; the running fetch holds it.
using FetchLock = base::async::MutexGuard<std::monostate>;

struct ConfigBroker {
  explicit ConfigBroker(std::shared_ptr<SharedConnectionState> shared_state)
      : fetch_lock(std::make_shared<base::async::Mutex<>>()), shared(std::move(shared_state)) {}

  wireguard::Intent intent = wireguard::Intent::Disconnected;
  // The tunnel's last report: true for Uninstalled.
  bool tunnel_down = true;
  // An error state that replaces the computed one while connected.
  std::optional<ipc::ConnectionState> error_override;
  std::uint64_t broken_config_count = 0;
  std::uint64_t failed_policy_count = 0;
  // Connect answers that did not know the device: each one is followed by a
  // registration and a new fetch, which must not run as fast as the
  // service answers.
  std::uint64_t device_error_count = 0;
  // 0: none.
  std::uint64_t accepted_config_hash = 0;
  std::uint64_t failed_policy_hash = 0;

  // The facts of the accepted configuration.
  std::optional<std::uint64_t> peer_id;
  std::optional<std::string> iface_ip;
  std::optional<std::string> zone_id;
  std::optional<std::string> zone_name;
  std::optional<wireguard::SocketAddress> endpoint;
  std::optional<data_model::Ipv4Address> private_probe;
  bool is_quarantined = false;
  bool is_teleported = false;

  // This tenancy may hold an enabled tunnel (SetTunnelEnabled): the
  // collection decides it per account, on top of the shared flag.
  bool tunnel_enabled = true;

  std::shared_ptr<base::async::Mutex<>> fetch_lock;
  // Stamped on each configuration fetch; Disconnect, LogOut, Pause and
  // Unteleport advance it, so that an answer to a fetch of a connection that
  // has ended is dropped.
  std::uint64_t fetch_generation = 0;
  // The generation of the fetch that holds the lock.
  std::uint64_t running_fetch_generation = 0;
  // A ConfigChanged came while a fetch ran, or a fetch was asked for while
  // one of an ended connection ran: fetch once more after its answer.
  bool fetch_again = false;
  std::optional<PausedReconnect> paused_reconnect;
  // The number of the last pause started.
  std::uint64_t pause_generation = 0;
  std::shared_ptr<SharedConnectionState> shared;
};

ConfigBroker config_broker_new(std::shared_ptr<SharedConnectionState> shared);

// The first rule that applies: intent Disconnected gives Disconnected (tunnel
// down) or Disconnecting; connections disabled give Disabled; offline gives
// Offline; an error override gives itself; a broken configuration gives
// Retrying; tunnel down gives Connecting; otherwise Connected.
ipc::ConnectionState compute_connection_state(const ConfigBroker& broker);

// The broker's part of a tray's `Connection`, copied out so that the
// Connection can be built away from the command loop; the shared facts are
// still read when it is built.
struct ConnectionFacts {
  wireguard::Intent intent = wireguard::Intent::Disconnected;
  bool tunnel_down = true;
  bool tunnel_enabled = true;
  std::optional<ipc::ConnectionState> error_override;
  std::uint64_t broken_config_count = 0;
  std::optional<std::uint64_t> peer_id;
  std::optional<std::string> iface_ip;
  std::optional<std::string> zone_id;
  std::optional<std::string> zone_name;
  bool is_quarantined = false;
  bool is_teleported = false;
  std::optional<ipc::LocalDateTime> reconnect_deadline;
  std::shared_ptr<SharedConnectionState> shared;
};

ConnectionFacts connection_facts(const ConfigBroker& broker);
// The same rules as for the broker the facts were copied from.
ipc::ConnectionState compute_connection_state(const ConnectionFacts& facts);

// Stores the override; INFO "Err override: <state>" or DEBUG "Err override: None".
void set_error_override(ConfigBroker& broker, std::optional<ipc::ConnectionState> state);

// DEBUG "Resetting config & policy err"; clears the override, the shared
// offline flag and the counters; `clear` also forgets the accepted
// configuration's facts.
void reset_config_and_policy(ConfigBroker& broker, bool clear);
// Forgets the accepted configuration's facts (whether the device is
// teleported stays).
void forget_accepted_config(ConfigBroker& broker);

// Installed resets (keeping the configuration) and marks the tunnel up;
// Uninstalled marks it down.
void set_tunnel_down(ConfigBroker& broker, wireguard::AdapterState state);

// The back-off before the next fetch: none below 2 failures of one kind
// (broken configurations, refusals of the same posture policy, unknown
// device), then 3 s per failure up to 60 s (DEBUG "Delaying for <n>s").
std::optional<std::chrono::seconds> config_fetch_backoff(const ConfigBroker& broker);

struct FetchPermit {
  // Keeps the lock's mutex alive as long as the permit, whatever becomes of
  // the tenancy.
  std::shared_ptr<base::async::Mutex<>> mutex;
  FetchLock lock;
  std::optional<std::chrono::seconds> delay;
};
// The back-off and the config-fetch lock, or nothing while a fetch holds it.
std::optional<FetchPermit> config_fetch_delay(ConfigBroker& broker);
// True while a configuration fetch holds the lock.
bool config_fetch_running(ConfigBroker& broker);
// The connection the fetches were made for has ended: answers of fetches
// started before are dropped, and a remembered ConfigChanged is forgotten.
void end_fetch_generation(ConfigBroker& broker);

// Judges an answer to the configuration request: records the accepted
// configuration's facts or the error state, and says what to do next.
ConfigAction handle_config_response(ConfigBroker& broker,
                                    base::Result<data_model::ConfigResponse, clients::marrowgate::ApiError> result,
                                    const wireguard::WireguardKey& private_key);

// Builds the `Config` of an accepted answer and records its facts; a build
// failure logs ERROR "Unable to parse server config response! " and sets
// Retrying.
base::Result<wireguard::Config> parse_server_config(ConfigBroker& broker, data_model::ConfigResponse response,
                                                    const wireguard::WireguardKey& private_key);

// Counts a broken report about the accepted configuration; reports about
// another configuration are ignored, a missing one only logged.
void record_broken_config(ConfigBroker& broker, const wireguard::ConnProbeError& error, std::uint64_t config_hash);

}  // namespace manager::tenancies
