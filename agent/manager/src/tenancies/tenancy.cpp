// The tenancy record, its command loop and the commands of the loop itself:
// intent, pause, the tunnel, queries, routing policies and the publication
// of events.

#include "manager/src/tenancies/tenancy.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>

#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/retry.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/tenancies/command_handlers.hpp"

namespace manager::tenancies {
namespace {

constexpr std::string_view kLogTarget = "manager::tenancies::tenancy";

using base::async::Awaitable;
using wireguard::Intent;

bool is_traffic_report(const TenancyCommand& command) {
  const auto* event = std::get_if<cmd::TunnelEvent>(&command);
  return event != nullptr && std::holds_alternative<wireguard::wg_event::TrafficData>(event->value);
}

// "2024-03-05 14:07:09.500": the pause deadline as the cancel line shows it.
std::string deadline_text(const ipc::LocalDateTime& deadline) {
  std::string text = deadline.to_string();
  if (const auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  return text;
}

// The UTC instant at which the local wall clock reads `local`, by the
// machine's time-zone rules. A time skipped by a daylight-saving change is
// taken as the instant just after the gap; one repeated, as its first
// occurrence.
std::chrono::system_clock::time_point local_to_utc(const ipc::LocalDateTime& local) {
  std::tm fields{};
  fields.tm_year = local.year() - 1900;
  fields.tm_mon = static_cast<int>(local.month()) - 1;
  fields.tm_mday = static_cast<int>(local.day());
  fields.tm_hour = static_cast<int>(local.hour());
  fields.tm_min = static_cast<int>(local.minute());
  fields.tm_sec = static_cast<int>(local.second());
  fields.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&fields);
  return std::chrono::system_clock::from_time_t(seconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(local.nanosecond()));
}

// Whole seconds, cut toward zero.
std::int64_t whole_seconds(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// The pause timer: waits out `remaining` from `start` on the monotonic clock
// and sends PauseElapsed with the pause's number (a Connect already queued
// when the user paused again would end the newer pause). A deadline that had
// already passed reconnects at once: a tenancy must not stay down because
// the tray's clock was behind.
Awaitable<void> paused_reconnect_task(base::async::ClockRef clock, base::async::Clock::Instant start,
                                      Commands commands, std::chrono::nanoseconds remaining,
                                      std::uint64_t generation) {
  if (remaining < std::chrono::nanoseconds::zero()) {
    MG_WARN("Pause deadline already passed, reconnecting now");
  } else {
    co_await clock->sleep_until(start + remaining);
    MG_INFO("Reconnecting ({}s/{}s)", whole_seconds(clock->now() - start), whole_seconds(remaining));
  }
  TenancyCommand command = cmd::PauseElapsed{generation};
  (void)co_await commands.send(std::move(command));
}

Awaitable<void> delete_peer_from_server(ApiClient client, std::string public_key,
                                        std::optional<ApiResult<base::Secret>> token) {
  ApiResult<void> deleted;
  if (!token) {
    deleted = co_await client.disconnect_peer(std::move(public_key));
  } else if (*token) {
    deleted = co_await client.disconnect_peer(std::move(public_key), std::move(**token));
  } else {
    deleted = std::unexpected(std::move(token->error()));
  }
  if (!deleted) MG_DEBUG("Error deleting peer from server {}", clients::marrowgate::fmt_api_error(deleted.error()));
}

}  // namespace

// ---- the record ----

KeyPair generate_key_pair(base::codec::RandomSource& random) {
  KeyPair keys;
  random.fill(keys.private_key);
  // OpenSSL clamps the scalar itself and wipes its copy of the key.
  keys.public_key = wireguard::public_key_from_private(keys.private_key);
  return keys;
}

Tenancy::Tenancy(ConfigBroker broker, std::string device_uuid, ApiClient client, TenantId id,
                 storage::Storage storage, std::optional<platform::OsUser> os_user, Commands commands,
                 CommandReceiver commands_rx, std::shared_ptr<wireguard::Tunnel> tunnel,
                 std::shared_ptr<const RuntimeConfig> runtime_config, EventSender events,
                 clients::telemetry::TelemetryHandle telemetry, KeyPair keys, std::shared_ptr<const TenancyDeps> deps)
    : broker(std::move(broker)),
      device_uuid(std::move(device_uuid)),
      client(std::move(client)),
      id(std::move(id)),
      storage(std::move(storage)),
      os_user(std::move(os_user)),
      commands(std::move(commands)),
      commands_rx(std::move(commands_rx)),
      tunnel(std::move(tunnel)),
      runtime_config(std::move(runtime_config)),
      events(std::move(events)),
      telemetry(std::move(telemetry)),
      public_key(keys.public_key),
      private_key(keys.private_key),
      deps(std::move(deps)),
      helpers(base::async::plain_executor(this->deps->executor)) {
  OPENSSL_cleanse(keys.private_key.data(), keys.private_key.size());
}

Tenancy::~Tenancy() {
  OPENSSL_cleanse(private_key.data(), private_key.size());
}

Tenancy tenancy_new(std::string device_uuid, ApiClient client, std::shared_ptr<wireguard::Tunnel> tunnel,
                    storage::Storage storage, std::shared_ptr<const RuntimeConfig> runtime_config,
                    std::shared_ptr<SharedConnectionState> shared, clients::telemetry::TelemetryHandle telemetry,
                    std::string uid, std::optional<platform::OsUser> os_user, KeyPair keys,
                    std::shared_ptr<const TenancyDeps> deps) {
  auto [commands_tx, commands_rx] = base::async::mpsc::channel<TenancyCommand>(kCommandQueueCapacity);
  // Listeners subscribe later (EventSub); the first receiver is not needed.
  auto [events, unused_receiver] = base::async::broadcast::channel<TenancyEvent>(kEventCapacity);
  Tenancy tenancy(config_broker_new(std::move(shared)), std::move(device_uuid), std::move(client),
                  TenantId(std::move(uid)), std::move(storage), std::move(os_user), Commands(std::move(commands_tx)),
                  std::move(commands_rx), std::move(tunnel), std::move(runtime_config), std::move(events),
                  std::move(telemetry), keys, std::move(deps));
  OPENSSL_cleanse(keys.private_key.data(), keys.private_key.size());
  return tenancy;
}

TenancyHandle tenancy_self_handle(const Tenancy& tenancy) {
  return TenancyHandle(tenancy.client, tenancy.commands, tenancy.published, tenancy.diagnostics);
}

std::shared_ptr<const StateSnapshot> state_snapshot(const Tenancy& tenancy, ipc::Settings settings,
                                                    SessionInfo session) {
  return std::make_shared<const StateSnapshot>(StateSnapshot{.handled = tenancy.handled_commands,
                                                             .connection = connection_facts(tenancy.broker),
                                                             .settings = std::move(settings),
                                                             .user = tenancy.mg_user,
                                                             .session = std::move(session),
                                                             .tunnel = tenancy.tunnel});
}

// ---- the loop ----

namespace {

// The tasks the tenancy started take no command: a post, a fetch or a pause
// timer in flight is dropped, and nothing of them outlives the loop. Each
// unwinds at its current wait; one inside blocking work is left to it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the loop that owns the tenancy
Awaitable<void> end_tenancy_tasks(Tenancy& tenancy) {
  if (tenancy.posture_check) co_await tenancy.posture_check->abort();
  tenancy.helpers.abort_all();
  if (!co_await base::async::timeout(*tenancy.deps->clock, base::async::ComponentTasks::kAbortGrace,
                                     tenancy.helpers.join_all())) {
    MG_WARN("tenancy: {} task(s) did not end after the abort, left behind", tenancy.helpers.running());
  }
}

// After each command: the State inputs as they now stand; none until the
// stored rows have been read (the first State asked of the loop reads them).
void publish_state(Tenancy& tenancy) {
  if (!tenancy.settings_cache || !tenancy.session_cache) {
    tenancy.published->publish(nullptr);
    return;
  }
  tenancy.published->publish(state_snapshot(tenancy, *tenancy.settings_cache, *tenancy.session_cache));
}

// Withdraws the snapshot when the loop ends, however it ends: an ended
// tenancy answers no State.
class WithdrawOnExit {
 public:
  explicit WithdrawOnExit(std::shared_ptr<PublishedState> published) : published_(std::move(published)) {}
  WithdrawOnExit(const WithdrawOnExit&) = delete;
  WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;
  ~WithdrawOnExit() { published_->publish(nullptr); }

 private:
  std::shared_ptr<PublishedState> published_;
};

}  // namespace

Awaitable<void> tenancy_event_loop(Tenancy tenancy, StopFlag stopping) {
  const WithdrawOnExit withdraw(tenancy.published);
  for (;;) {
    auto command = co_await tenancy.commands_rx.recv();
    if (!command) break;
    const bool shutdown = std::holds_alternative<cmd::Shutdown>(*command);
    // A fault inside one command must not end the user's tenancy; an abort
    // must go through.
    try {
      co_await handle_tenancy_command(tenancy, std::move(*command));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      MG_WARN("Error in event loop {}", error.what());
    } catch (const std::exception& error) {
      MG_WARN("Error in event loop {}", error.what());
    }
    ++tenancy.handled_commands;
    publish_state(tenancy);
    // The tenancy's own sender would keep the queue open for ever.
    if (shutdown && stopping && stopping->requested.load()) tenancy.commands_rx.close();
  }
  tenancy.published->publish(nullptr);
  co_await end_tenancy_tasks(tenancy);
}

// The coroutines below take the tenancy (or its broker) by reference: the
// tenancy's command loop owns it and awaits each of them at once; work that
// outlives a command is spawned with copies and handles instead.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Awaitable<void> handle_tenancy_command(Tenancy& tenancy, TenancyCommand command) {
  if (is_traffic_report(command)) {
    MG_TRACE("Message: {}", base::codec::diagnostic(command));
  } else {
    MG_DEBUG("Message: {}", base::codec::diagnostic(command));
  }
  co_await std::visit([&tenancy](auto& alternative) { return detail::handle(tenancy, std::move(alternative)); },
                      command);
}

Awaitable<void> tenancy_emit(Tenancy& tenancy, TenancyEvent event) {
  if (std::holds_alternative<event::ConnectionStateUpdate>(event) ||
      std::holds_alternative<event::StateUpdate>(event)) {
    const ipc::Connection connection = co_await build_connection(tenancy.broker);
    clients::telemetry::telemetry_connection_state(tenancy.telemetry, connection, tenancy.broker.peer_id,
                                                   tenancy.id.text());
  }
  // Nobody listening is fine: the event is simply not needed.
  (void)tenancy.events.send(std::move(event));
}

Awaitable<ipc::Connection> build_connection(const ConfigBroker& broker) {
  return build_connection(connection_facts(broker));
}

Awaitable<ipc::Connection> build_connection(ConnectionFacts facts) {
  std::shared_ptr<SharedConnectionState> shared = facts.shared;
  SharedFacts shared_facts = co_await read_shared_facts(std::move(shared));
  co_return connection_from(std::move(facts), std::move(shared_facts));
}

Awaitable<SharedFacts> read_shared_facts(std::shared_ptr<SharedConnectionState> shared) {
  SharedFacts shared_facts;
  {
    auto gateway = co_await shared->default_gateway.read();
    shared_facts.default_gateway = *gateway;
  }
  {
    auto users = co_await shared->active_users.read();
    shared_facts.active_users = *users;
  }
  co_return shared_facts;
}

ipc::Connection connection_from(ConnectionFacts facts, SharedFacts shared_facts) {
  ipc::Connection connection;
  connection.state = compute_connection_state(facts);
  const bool hidden =
      connection.state != ipc::ConnectionState::Connected && facts.intent == Intent::Disconnected;
  if (!hidden) {
    connection.peer_id = facts.peer_id;
    connection.iface_ip = std::move(facts.iface_ip);
    connection.zone_id = std::move(facts.zone_id);
    connection.zone_name = std::move(facts.zone_name);
    connection.is_quarantined = facts.is_quarantined;
    connection.is_teleported = facts.is_teleported;
  }
  if (shared_facts.default_gateway) connection.local_gateway = shared_facts.default_gateway->to_string();
  connection.active_users = std::move(shared_facts.active_users);
  connection.reconnect_deadline = facts.reconnect_deadline;
  connection.wants_teleport = facts.is_teleported;
  return connection;
}

// ---- shared operations ----

Awaitable<void> set_intent(Tenancy& tenancy, Intent intent) {
  tenancy.broker.intent = intent;
  cancel_paused_reconnect(tenancy);
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  co_await tunnel->set_tunnel_intent(intent);
  if (intent == Intent::Disconnected) reset_config_and_policy(tenancy.broker, false);
}

void cancel_paused_reconnect(Tenancy& tenancy) {
  if (!tenancy.broker.paused_reconnect) return;
  MG_DEBUG("Canceling paused tunnel reconnection task ({})", deadline_text(tenancy.broker.paused_reconnect->deadline));
  tenancy.broker.paused_reconnect->task.abort();
  tenancy.broker.paused_reconnect.reset();
}

void invalidate_pbrs(Tenancy& tenancy) {
  detail::spawn_helper(tenancy, "fetch_pbrs", fetch_pbrs_task(tenancy.client, tenancy.commands));
}

Awaitable<void> release_zone_peer(Tenancy& tenancy, std::optional<ApiResult<base::Secret>> token) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  co_await tunnel->remove_non_interrupting_config();
  reset_config_and_policy(tenancy.broker, true);
  detail::spawn_helper(tenancy, "delete_peer_from_server",
                       delete_peer_from_server(tenancy.client, wireguard::encode_wireguard_key(tenancy.public_key),
                                               std::move(token)));
}

Awaitable<void> unteleport(Tenancy& tenancy) {
  // An answer of a fetch made inside the teleport zone would take the
  // tenancy back there.
  end_fetch_generation(tenancy.broker);
  co_await set_intent(tenancy, Intent::Connected);
  reset_config_and_policy(tenancy.broker, true);
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  co_await tunnel->remove_non_interrupting_config();
  co_await tunnel->ensure_disconnected();
  tunnel->wake_manager();
}

namespace {

// A mechanism of Wi-Fi protection that failed, for the service's analysis;
// queued without waiting.
void report_wifi_protection_failure(const Tenancy& tenancy, std::string text, std::uint32_t os_code) {
  clients::telemetry::telemetry_error_event(
      tenancy.telemetry, clients::telemetry::ErrorEvent{.code = clients::telemetry::ErrorCode::DriverLoad,
                                                        .error = std::move(text),
                                                        .os_code = os_code});
}

// Casts the tenancy's vote from `settings` and its login and applies the
// machine's decision, holding the votes meanwhile. The decision is applied
// when it changed; an unchanged one again only for a tenancy whose vote
// counts and that `reasserts` (its settings changed: the machine is brought
// back in line), never for another.
Awaitable<void> switch_wifi_protection(Tenancy& tenancy, ipc::Settings settings, bool reasserts) {
  const ApiClient client = tenancy.client;
  const bool signed_in = co_await client.is_logged_in();
  std::shared_ptr<SharedConnectionState> shared = tenancy.broker.shared;
  auto votes = co_await shared->wifi_protection.lock();
  const std::string uid = tenancy.id.text();
  const WifiProtectionVote vote = wifi_protection_vote(settings, signed_in);
  votes->vote(uid, vote);
  const bool protect = votes->decide();
  // Asked for and not in force: a vote that counts and wants protection
  // would have decided it.
  if (reasserts && vote.wanted && !protect) {
    MG_WARN("Not applying wifi protection: {}",
            signed_in ? "the account has no active session" : "the account is not signed in", field("tenancy", uid));
  }
  if (votes->applied == protect && !(reasserts && votes->counts(uid))) co_return;
  votes->applied = protect;
  if (std::shared_ptr<wireguard::WifiProtection> switcher = tenancy.deps->wifi_protection) {
    base::Result<void> result;
    auto driver = co_await switcher->configure_firewall_driver(protect);
    if (driver) {
      result = co_await switcher->set_system_firewall_block_inbound(false);
    } else {
      MG_LOG_TO("manager::platform_impl::platform::firewall", base::log::Level::Warn,
                "Unable to use mg firewall, falling back to windows {}", driver.error().text);
      report_wifi_protection_failure(tenancy, driver.error().text, driver.error().os_code);
      result = co_await switcher->set_system_firewall_block_inbound(protect);
    }
    if (!result) {
      const std::string text = fmt::format("Error setting wifi protection to {}: {}", protect ? "true" : "false",
                                           result.error().message());
      MG_WARN("{}", text, field("tenancy", tenancy.id.text()));
      // Neither mechanism is in force: the service hears of it as it did of
      // the driver's failure.
      if (!driver) report_wifi_protection_failure(tenancy, text, 0);
    }
  }
}

}  // namespace

Awaitable<void> set_wifi_protection(Tenancy& tenancy, ipc::Settings settings) {
  co_await switch_wifi_protection(tenancy, std::move(settings), true);
  TenancyEvent update = event::StateUpdate{};
  co_await tenancy_emit(tenancy, std::move(update));
}

Awaitable<void> refresh_wifi_protection(Tenancy& tenancy) {
  const ipc::Settings settings = co_await tenancy_settings(tenancy);
  co_await switch_wifi_protection(tenancy, std::move(settings), false);
}

Awaitable<void> fetch_pbrs_task(ApiClient client, Commands commands) {
  auto policies = co_await clients::marrowgate::retry_request(
      client.clock(), [&client] { return client.get_routing_policies(); });
  if (!policies) {
    MG_WARN("Error fetching PBRs", field("err", base::codec::diagnostic(policies.error())));
    co_return;
  }
  TenancyCommand command = cmd::SetPBRs{data_model::RoutingPolicyCollection{std::move(*policies)}};
  // A tenancy that has gone loses the list; nothing to tell anyone.
  (void)co_await commands.send(std::move(command));
}

namespace detail {

void spawn_helper(Tenancy& tenancy, std::string name, Awaitable<void> work) {
  tenancy.helpers.spawn(std::move(name), std::move(work));
}

// ---- the commands of the loop itself ----

Awaitable<void> handle(Tenancy& tenancy, cmd::Connect) { co_await set_intent(tenancy, Intent::Connected); }

Awaitable<void> handle(Tenancy& tenancy, cmd::Disconnect) {
  end_fetch_generation(tenancy.broker);
  // A teleported peer stays known to the service: leaving a teleport zone is
  // Unteleport's business.
  if (!tenancy.broker.is_teleported) co_await release_zone_peer(tenancy);
  co_await set_intent(tenancy, Intent::Disconnected);
}

Awaitable<void> handle(Tenancy& tenancy, cmd::Reconnect) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  co_await tunnel->ensure_disconnected();
  tunnel->wake_manager();
}

Awaitable<void> handle(Tenancy& tenancy, cmd::Unteleport) { co_await unteleport(tenancy); }

Awaitable<void> handle(Tenancy& tenancy, cmd::Pause command) {
  end_fetch_generation(tenancy.broker);
  co_await set_intent(tenancy, Intent::Disconnected);
  reset_config_and_policy(tenancy.broker, false);
  cancel_paused_reconnect(tenancy);
  base::async::Clock& clock = *tenancy.deps->clock;
  // Measured between UTC instants, so a daylight-saving change between now
  // and the deadline does not move the reconnection by an hour.
  const auto until = local_to_utc(command.value);
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock.wall_now());
  MG_INFO("Tunnel paused for {}s", whole_seconds(remaining));
  const std::uint64_t generation = ++tenancy.broker.pause_generation;
  auto task = tenancy.helpers.spawn(
      "paused_reconnect", paused_reconnect_task(clock, clock.now(), tenancy.commands, remaining, generation));
  tenancy.broker.paused_reconnect = PausedReconnect{std::move(task), command.value, until, generation};
  TenancyEvent update = event::ConnectionStateUpdate{};
  co_await tenancy_emit(tenancy, std::move(update));
}

Awaitable<void> handle(Tenancy& tenancy, cmd::PauseElapsed command) {
  const auto& paused = tenancy.broker.paused_reconnect;
  if (!paused || paused->generation != command.value) {
    // Cancelled or replaced while its timer fired.
    MG_DEBUG("Ignoring the end of pause {}: no longer paused by it", command.value);
    co_return;
  }
  co_await set_intent(tenancy, Intent::Connected);
}

Awaitable<void> handle(Tenancy& tenancy, cmd::Shutdown) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  co_await tunnel->shutdown_tunnel();
}

Awaitable<void> handle(Tenancy& tenancy, cmd::SetTunnelEnabled command) {
  tenancy.broker.tunnel_enabled = command.value;
  tenancy.tunnel->set_tunnel_enabled(command.value);
  // Sent on every change of the active sessions, which decide whose
  // Wi-Fi protection settings count.
  co_await refresh_wifi_protection(tenancy);
  // The switch changes the state (Disabled and back) without the tunnel ever
  // reporting anything: a tunnel that is down stays down.
  TenancyEvent update = event::ConnectionStateUpdate{};
  co_await tenancy_emit(tenancy, std::move(update));
  MG_DEBUG("Tunnel enabled: {}, state: {}", command.value,
           base::codec::diagnostic(compute_connection_state(tenancy.broker)), field("tenancy", tenancy.id.text()));
}

Awaitable<void> handle(Tenancy& tenancy, cmd::TrafficData command) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  auto traffic = co_await tunnel->adapter_traffic();
  std::move(command.reply).send(traffic);
}

Awaitable<void> handle(Tenancy& tenancy, cmd::ConnectionState command) {
  auto connection = co_await build_connection(tenancy.broker);
  std::move(command.reply).send(ConnectionView{.connection = std::move(connection), .handled = tenancy.handled_commands});
}

Awaitable<void> handle(Tenancy& tenancy, cmd::EventSub command) {
  std::move(command.reply).send(tenancy.events.subscribe());
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::Pubkey command) {
  std::move(command.reply).send(tenancy.public_key);
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::Endpoint command) {
  std::move(command.reply).send(tenancy.broker.endpoint);
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::PeerId command) {
  std::move(command.reply).send(tenancy.broker.peer_id);
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::PrivateProbe command) {
  std::optional<data_model::IpAddress> probe;
  if (compute_connection_state(tenancy.broker) == ipc::ConnectionState::Connected && tenancy.broker.private_probe) {
    probe = data_model::IpAddress(*tenancy.broker.private_probe);
  }
  std::move(command.reply).send(probe);
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::MatchesUser command) {
  const bool matches = tenancy.os_user && tenancy.os_user->sid == command.uid;
  MG_DEBUG("Matches {} {}", command.uid, matches ? "true" : "false");
  std::move(command.reply).send(matches);
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::BroadcastToClients command) {
  TenancyEvent broadcast = event::BroadcastToClients{std::move(command.value)};
  co_await tenancy_emit(tenancy, std::move(broadcast));
}

Awaitable<void> handle(Tenancy& tenancy, cmd::InvalidatePBRs) {
  tenancy.pbrs_invalid = true;
  invalidate_pbrs(tenancy);
  co_return;
}

Awaitable<void> handle(Tenancy& tenancy, cmd::SetPBRs command) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tenancy.tunnel;
  co_await tunnel->set_pbrs(std::move(command.value));
  tenancy.pbrs_invalid = false;
}

}  // namespace detail
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
}  // namespace manager::tenancies
