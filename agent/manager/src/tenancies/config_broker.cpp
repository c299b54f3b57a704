/*
 * Turns the answers of the configuration service, and reports about the tunnel, into the state a
 * tenancy shows and the next step to take. `handle_config_response` either accepts a configuration
 * through `parse_server_config` or lets `judge_error` pick an error override, failure counts and a
 * `ConfigAction`, which is returned and not carried out here. `connection_state_of` ranks those
 * fields into one state, and `config_fetch_backoff` turns the counts into a wait. The offline and
 * enabled flags sit in `SharedConnectionState`, so a change made through one broker shows in every
 * broker on the same state.
 */
#include "manager/src/tenancies/config_broker.hpp"

#include <algorithm>

#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::tenancies {
namespace {

constexpr std::string_view kLogTarget = "manager::tenancies::config_broker";

using base::async::Awaitable;
using clients::marrowgate::ApiError;
using ipc::ConnectionState;

constexpr std::uint64_t kBackoffStepSeconds = 3;
constexpr std::uint64_t kBackoffMaxSeconds = 60;

constexpr std::string_view kNotAttached = "You are not attached to a zone";
constexpr std::string_view kNoGateway = "Your zone is not attached to a gateway";
constexpr std::string_view kConnectionLimit = "Agent user connection limit exceeded";
constexpr std::string_view kNoPermission = "You do not have permission to perform this action.";

bool holds(const std::vector<std::string>& texts, std::string_view wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// An error of the configuration request: the row of its kind sets the
// override and says what to do.
ConfigAction judge_error(ConfigBroker& broker, const ApiError& error) {
  using Kind = ApiError::Kind;
  // Left empty unless a case sets it, and written back either way below, so an error without an
  // override clears the one before.
  std::optional<ConnectionState> override_state;
  ConfigAction action = config_action::NoAction{};
  bool refused_connection = false;

  switch (error.kind()) {
    case Kind::Transport: {
      const base::http::HttpError& http = *error.http_error();
      // Refused, unresolved, a handshake that failed or never ended (a
      // captive portal): this machine cannot reach the service.
      if (!http.connection_established()) {
        MG_INFO("Unable to establish connection with mg api");
        // The override and the shared flag both say offline; the flag is ranked above overrides
        // and reaches the other brokers too.
        override_state = ConnectionState::Offline;
        refused_connection = true;
      } else if (http.status() == 404 && broker.is_teleported) {
        // Only while teleported does a 404 mean leaving the teleport; otherwise it is an ordinary
        // error to retry.
        override_state = ConnectionState::Reconnecting;
        action = config_action::LeaveTeleport{};
      } else {
        MG_INFO("Error reaching mg api: {}", base::codec::diagnostic(http));
        override_state = ConnectionState::Retrying;
      }
      break;
    }
    case Kind::DpcPolicy: {
      const data_model::DevicePosturePolicy& policy = *error.posture_policy();
      const std::uint64_t hash = data_model::device_posture_policy_hash(policy);
      // A policy that differs from the last one is handed out to be applied; the same one coming
      // back counts as a failure. With process requirements the first answer gives CollectingDPC,
      // the second FailedDPC with count 1, the third count 2, from which on there is a back-off.
      if (hash == broker.failed_policy_hash) {
        override_state = ConnectionState::FailedDPC;
        ++broker.failed_policy_count;
      } else {
        if (!policy.process_requirements.empty()) {
          override_state = ConnectionState::CollectingDPC;
        } else {
          broker.failed_policy_count = 0;
        }
        action = config_action::ApplyPosturePolicy{policy};
      }
      broker.failed_policy_hash = hash;
      break;
    }
    case Kind::NonFieldError: {
      const std::vector<std::string>& texts = *error.errors();
      // The service gives the device no configuration: the one it gave
      // before is no longer its own.
      if (holds(texts, kNotAttached)) {
        MG_INFO("Cannot resolve zone assignment");
        override_state = ConnectionState::AccountPending;
        action = config_action::DropConfig{};
      } else if (holds(texts, kNoGateway)) {
        MG_INFO("Assigned zone has no gateway");
        override_state = ConnectionState::AccountPending;
        action = config_action::DropConfig{};
      } else if (holds(texts, kConnectionLimit)) {
        MG_INFO("Connection limit exceeded");
        override_state = ConnectionState::ConnectionLimit;
        action = config_action::DropConfig{};
      } else {
        MG_WARN("Unexpected non-field error: {}", base::codec::diagnostic(texts));
        override_state = ConnectionState::Retrying;
      }
      break;
    }
    case Kind::DeviceError:
      MG_DEBUG("Device error {}", base::codec::diagnostic(*error.errors()));
      // The action is the same each time; the count, cleared by the next good answer, makes
      // repeated tries wait.
      ++broker.device_error_count;
      action = config_action::RegisterDevice{};
      break;
    case Kind::DetailError:
      if (*error.detail() == kNoPermission) {
        MG_INFO("User does not have permission to use agent");
        override_state = ConnectionState::AccountPending;
        action = config_action::DropConfig{};
      } else {
        MG_WARN("Server returned unexpected detail error: {}", *error.detail());
      }
      break;
    case Kind::LoggedOut:
      // The fetch has already logged the tenancy out.
      break;
    default:
      MG_ERROR("Unexpected error fetching config! {}", clients::marrowgate::fmt_api_error(error));
      override_state = ConnectionState::Retrying;
      break;
  }
  set_error_override(broker, override_state);
  set_offline(*broker.shared, refused_connection);
  if (std::holds_alternative<config_action::DropConfig>(action)) forget_accepted_config(broker);
  return action;
}

}  // namespace

std::shared_ptr<SharedConnectionState> shared_connection_state_new() {
  return std::make_shared<SharedConnectionState>();
}

Awaitable<void> set_active_users(std::shared_ptr<SharedConnectionState> shared, ActiveUsers users) {
  auto list = co_await shared->active_users.write();
  *list = std::move(users);
}

void set_offline(SharedConnectionState& shared, bool offline) { shared.offline.store(offline); }

void set_enabled(SharedConnectionState& shared, bool enabled) { shared.enabled.store(enabled); }

Awaitable<std::optional<data_model::IpAddress>> config_broker_local_gateway(
    std::shared_ptr<SharedConnectionState> shared) {
  auto gateway = co_await shared->default_gateway.read();
  co_return *gateway;
}

ConfigBroker config_broker_new(std::shared_ptr<SharedConnectionState> shared) {
  return ConfigBroker(std::move(shared));
}

namespace {

// Over the broker or the facts copied from it: both name the inputs alike.
template <class Facts>
ConnectionState connection_state_of(const Facts& broker) {
  // The order of these tests is the ranking. A wish to be disconnected hides every error, and
  // disabled hides offline. With the offline flag up and a FailedDPC override, the answer is
  // Offline.
  if (broker.intent == wireguard::Intent::Disconnected) {
    return broker.tunnel_down ? ConnectionState::Disconnected : ConnectionState::Disconnecting;
  }
  if (!broker.tunnel_enabled || !broker.shared->enabled.load()) return ConnectionState::Disabled;
  if (broker.shared->offline.load()) return ConnectionState::Offline;
  if (broker.error_override) return *broker.error_override;
  // The override is cleared when the same configuration comes again, but this count is not, so a
  // broken tunnel still shows as retrying.
  if (broker.broken_config_count != 0) return ConnectionState::Retrying;
  return broker.tunnel_down ? ConnectionState::Connecting : ConnectionState::Connected;
}

}  // namespace

ConnectionState compute_connection_state(const ConfigBroker& broker) { return connection_state_of(broker); }

ConnectionState compute_connection_state(const ConnectionFacts& facts) { return connection_state_of(facts); }

// A copy that can be judged away from the broker. `shared` is copied as a pointer, so the offline
// and enabled flags are read at the time of judging, not as they were here.
ConnectionFacts connection_facts(const ConfigBroker& broker) {
  return ConnectionFacts{
      .intent = broker.intent,
      .tunnel_down = broker.tunnel_down,
      .tunnel_enabled = broker.tunnel_enabled,
      .error_override = broker.error_override,
      .broken_config_count = broker.broken_config_count,
      .peer_id = broker.peer_id,
      .iface_ip = broker.iface_ip,
      .zone_id = broker.zone_id,
      .zone_name = broker.zone_name,
      .is_quarantined = broker.is_quarantined,
      .is_teleported = broker.is_teleported,
      .reconnect_deadline =
          broker.paused_reconnect ? std::optional(broker.paused_reconnect->deadline) : std::nullopt,
      .shared = broker.shared,
  };
}

void set_error_override(ConfigBroker& broker, std::optional<ConnectionState> state) {
  broker.error_override = state;
  if (state) {
    MG_INFO("Err override: {}", base::codec::diagnostic(*state));
  } else {
    MG_DEBUG("Err override: None");
  }
}

// Without `clear` only errors and counts go, which also ends a back-off, and the accepted
// configuration stays. With it the broker forgets the configuration and the teleport as well.
void reset_config_and_policy(ConfigBroker& broker, bool clear) {
  MG_DEBUG("Resetting config & policy err");
  set_error_override(broker, std::nullopt);
  set_offline(*broker.shared, false);
  broker.failed_policy_hash = 0;
  broker.broken_config_count = 0;
  broker.failed_policy_count = 0;
  broker.device_error_count = 0;
  if (!clear) return;
  forget_accepted_config(broker);
  broker.is_teleported = false;
}

// Hash 0 stands for no configuration, so that the next one counts as changed. `is_teleported`
// stays as it is; a reset with `clear` takes that back too.
void forget_accepted_config(ConfigBroker& broker) {
  broker.accepted_config_hash = 0;
  broker.peer_id.reset();
  broker.iface_ip.reset();
  broker.zone_id.reset();
  broker.zone_name.reset();
  broker.endpoint.reset();
  broker.private_probe.reset();
  broker.is_quarantined = false;
}

// Installed wipes errors and counts. Any state other than Uninstalled counts as up, since the flag
// only tells that one apart.
void set_tunnel_down(ConfigBroker& broker, wireguard::AdapterState state) {
  if (state == wireguard::AdapterState::Installed) reset_config_and_policy(broker, false);
  broker.tunnel_down = state == wireguard::AdapterState::Uninstalled;
}

std::optional<std::chrono::seconds> config_fetch_backoff(const ConfigBroker& broker) {
  const std::uint64_t failures =
      std::max({broker.broken_config_count, broker.failed_policy_count, broker.device_error_count});
  // One failure gives no wait. With steps of 3 and a cap of 60 seconds, 2 failures wait 6 seconds,
  // 19 wait 57, and 20 or more wait 60.
  if (failures < 2) return std::nullopt;
  // Compared before multiplying, so a huge count cannot overflow.
  const std::uint64_t seconds =
      failures >= kBackoffMaxSeconds / kBackoffStepSeconds ? kBackoffMaxSeconds : failures * kBackoffStepSeconds;
  MG_DEBUG("Delaying for {}s", seconds);
  return std::chrono::seconds(seconds);
}

// Nothing when a fetch already holds the lock. The wait is not done here but travels in the permit
// together with the held lock, so that a second fetch cannot start during the delay either.
std::optional<FetchPermit> config_fetch_delay(ConfigBroker& broker) {
  auto delay = config_fetch_backoff(broker);
  auto lock = broker.fetch_lock->try_lock();
  if (!lock) return std::nullopt;
  return FetchPermit{broker.fetch_lock, std::move(*lock), delay};
}

// Takes the lock for the length of this expression and drops it again, so the answer holds for
// this moment only and keeps nobody out.
bool config_fetch_running(ConfigBroker& broker) { return !broker.fetch_lock->try_lock(); }

void end_fetch_generation(ConfigBroker& broker) {
  ++broker.fetch_generation;
  broker.fetch_again = false;
}

base::Result<wireguard::Config> parse_server_config(ConfigBroker& broker, data_model::ConfigResponse response,
                                                    const wireguard::WireguardKey& private_key) {
  // Read out before `response` is moved into the builder below, after which its fields can no
  // longer be relied on.
  const std::uint64_t id = response.id;
  const bool is_quarantined = response.is_quarantined;
  const bool is_teleported = response.is_teleported;
  std::optional<std::string> zone_id = std::move(response.zone_id);
  std::optional<std::string> zone_name = std::move(response.zone_name);

  auto built = wireguard::tunnel_config_from_response(std::move(response), private_key);
  // A response that cannot be built leaves the accepted configuration and its hash as they were;
  // only the override changes.
  if (!built) {
    MG_ERROR("Unable to parse server config response! {}", built.error().diagnostic());
    set_error_override(broker, ConnectionState::Retrying);
    return built;
  }
  const wireguard::Config& config = *built;
  const std::uint64_t hash = wireguard::hash_tunnel_config(config);
  MG_INFO("{}", wireguard::fmt_tunnel_config(config), field("config", hash));

  const std::uint64_t old_hash = broker.accepted_config_hash;
  broker.accepted_config_hash = hash;
  // A changed configuration starts with its counts at 0. The same one again keeps them: broken
  // twice and then resent, it still has count 2 and a back-off of 6 seconds.
  if (old_hash != hash) {
    reset_config_and_policy(broker, false);
  } else {
    set_error_override(broker, std::nullopt);
  }

  broker.iface_ip = config.iface_ip.to_string();
  broker.is_quarantined = is_quarantined;
  broker.is_teleported = is_teleported;
  broker.zone_id = std::move(zone_id);
  broker.zone_name = std::move(zone_name);
  broker.peer_id = id;
  broker.private_probe = config.private_probe;
  broker.endpoint = config.endpoint;
  return built;
}

ConfigAction handle_config_response(ConfigBroker& broker,
                                    base::Result<data_model::ConfigResponse, ApiError> result,
                                    const wireguard::WireguardKey& private_key) {
  if (!result) return judge_error(broker, result.error());
  set_offline(*broker.shared, false);
  // The service knows the device again.
  broker.device_error_count = 0;
  auto config = parse_server_config(broker, std::move(*result), private_key);
  if (!config) return config_action::NoAction{};
  return config_action::ApplyConfig{std::move(*config)};
}

void record_broken_config(ConfigBroker& broker, const wireguard::ConnProbeError& error, std::uint64_t config_hash) {
  const std::string error_text = base::codec::diagnostic(error);
  // Logged but not counted, so this error neither changes the state nor delays a fetch.
  if (std::holds_alternative<wireguard::conn_probe_error::MissingConf>(error)) {
    MG_DEBUG("", field("config", config_hash), field("error", error_text));
    return;
  }
  // A report about a configuration replaced since.
  if (config_hash != broker.accepted_config_hash) return;
  ++broker.broken_config_count;
  MG_DEBUG("", field("config", config_hash), field("error", error_text), field("count", broker.broken_config_count));
  // Warned about once per run of failures; later ones stay at debug level until a reset brings the
  // count back to 0.
  if (broker.broken_config_count == 1) MG_WARN("", field("config", config_hash), field("error", error_text));
}

}  // namespace manager::tenancies
