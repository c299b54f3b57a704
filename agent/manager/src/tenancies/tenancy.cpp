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

// `unanswered`: held until the answer, whoever calls.
Awaitable<void> delete_peer_from_server(ApiClient client, std::string public_key,
                                        std::optional<ApiResult<base::Secret>> token,
                                        std::optional<PeerDeletions::Unanswered> unanswered = std::nullopt) {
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

// Hands a sign-in's pair to the tenancy's loop (SignIn) and gives its
// answer; an ended tenancy stores nothing.
Awaitable<ApiResult<void>> sign_in_by_loop(Commands commands, data_model::AccessToken pair) {
  using Answer = cmd::SignIn::Answer_;
  auto answer = co_await commands.ask<Answer>([&pair](base::async::oneshot::Sender<Answer> reply) {
    return TenancyCommand(cmd::SignIn{.pair = std::move(pair), .reply = Reply<Answer>(std::move(reply))});
  });
  if (!answer) co_return std::unexpected(ApiError::other(base::Error(std::string(TenancyClosed{}.message()))));
  co_return std::move(*answer);
}

// Makes the tenancy's Disconnects' peer deletions one after another until
// none waits.
Awaitable<void> run_peer_deletions(ApiClient client, std::string public_key, PeerDeletions::Turn turn,
                                   PeerDeletions::Unanswered unanswered) {
  while (turn.next(PeerDeletions::take)) {
    co_await delete_peer_from_server(client, public_key, std::nullopt);
  }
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
                 clients::telemetry::TelemetryHandle telemetry, KeyPair keys, std::shared_ptr<const TenancyDeps> deps,
                 std::shared_ptr<wifi_protection::WifiProtectionDecision> wifi)
    : broker_(std::move(broker)),
      device_uuid_(std::move(device_uuid)),
      client_(std::move(client)),
      id_(std::move(id)),
      storage_(std::move(storage)),
      os_user_(std::move(os_user)),
      commands_(std::move(commands)),
      commands_rx_(std::move(commands_rx)),
      tunnel_(std::move(tunnel)),
      runtime_config_(std::move(runtime_config)),
      events_(std::move(events)),
      telemetry_(std::move(telemetry)),
      public_key_(keys.public_key),
      private_key_(keys.private_key),
      deps_(std::move(deps)),
      wifi_(std::move(wifi)),
      helpers_(base::async::plain_executor(deps_->executor)) {
  OPENSSL_cleanse(keys.private_key.data(), keys.private_key.size());
}

Tenancy::~Tenancy() {
  OPENSSL_cleanse(private_key_.data(), private_key_.size());
}

Tenancy tenancy_new(std::string device_uuid, ApiClient client, std::shared_ptr<wireguard::Tunnel> tunnel,
                    storage::Storage storage, std::shared_ptr<const RuntimeConfig> runtime_config,
                    std::shared_ptr<SharedConnectionState> shared, clients::telemetry::TelemetryHandle telemetry,
                    std::string uid, std::optional<platform::OsUser> os_user, KeyPair keys,
                    std::shared_ptr<const TenancyDeps> deps,
                    std::shared_ptr<wifi_protection::WifiProtectionDecision> wifi) {
  auto [commands_tx, commands_rx] = base::async::mpsc::channel<TenancyCommand>(kCommandQueueCapacity);
  // A sign-in's session is put in place by the loop, in one step with the
  // end of what another account held: no command sees the new account's
  // session beside the old one's tunnel.
  client.route_sign_ins([commands = Commands(commands_tx)](data_model::AccessToken pair) {
    return sign_in_by_loop(commands, std::move(pair));
  });
  // Listeners subscribe later (EventSub); the first receiver is not needed.
  auto [events, unused_receiver] = base::async::broadcast::channel<TenancyEvent>(kEventCapacity);
  Tenancy tenancy(config_broker_new(std::move(shared)), std::move(device_uuid), std::move(client),
                  TenantId(std::move(uid)), std::move(storage), std::move(os_user), Commands(std::move(commands_tx)),
                  std::move(commands_rx), std::move(tunnel), std::move(runtime_config), std::move(events),
                  std::move(telemetry), keys, std::move(deps), std::move(wifi));
  OPENSSL_cleanse(keys.private_key.data(), keys.private_key.size());
  return tenancy;
}

TenancyHandle Tenancy::self_handle() const {
  return TenancyHandle(client_, commands_, published_, diagnostics_, requesters_);
}

void Tenancy::spawn_helper(std::string name, Awaitable<void> work) {
  helpers_.spawn(std::move(name), std::move(work));
}

std::shared_ptr<const StateSnapshot> Tenancy::state_snapshot(ipc::Settings settings, SessionInfo session,
                                                            clients::marrowgate::SessionNames names) const {
  return std::make_shared<const StateSnapshot>(StateSnapshot{.handled = handled_commands_,
                                                             .connection = connection_facts(broker_),
                                                             .settings = std::move(settings),
                                                             .user = mg_user_,
                                                             .session = std::move(session),
                                                             .names = std::move(names),
                                                             .tunnel = tunnel_});
}

// ---- the loop ----

namespace {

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
  co_await tenancy.run(std::move(stopping));
}

Awaitable<void> Tenancy::run(StopFlag stopping) {
  const WithdrawOnExit withdraw(published_);
  for (;;) {
    auto command = co_await commands_rx_.recv();
    if (!command) break;
    const bool shutdown = std::holds_alternative<cmd::Shutdown>(*command);
    // A fault inside one command must not end the user's tenancy; an abort
    // must go through.
    try {
      co_await handle_command(std::move(*command));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      MG_WARN("Error in event loop {}", error.what());
    } catch (const std::exception& error) {
      MG_WARN("Error in event loop {}", error.what());
    }
    ++handled_commands_;
    co_await publish_state();
    // The tenancy's own sender would keep the queue open for ever.
    if (shutdown && stopping && stopping->requested.load()) commands_rx_.close();
  }
  published_->publish(nullptr);
  co_await end_tasks();
}

// The tasks the tenancy started take no command: a post, a fetch or a pause
// timer in flight is dropped, and nothing of them outlives the loop. Each
// unwinds at its current wait; one inside blocking work is left to it.
Awaitable<void> Tenancy::end_tasks() {
  if (posture_check_) co_await posture_check_->abort();
  helpers_.abort_all();
  if (!co_await base::async::timeout(*deps_->clock, base::async::ComponentTasks::kAbortGrace, helpers_.join_all())) {
    MG_WARN("tenancy: {} task(s) did not end after the abort, left behind", helpers_.running());
  }
}

// After each command: the State inputs as they now stand; none until the
// stored rows have been read (the first State asked of the loop reads them).
// The session's names are read here too: a sign-in stores its session
// before the tenancy hears of it, and the logout clears it inside LogOut,
// so names read by the State's builder could be older or newer than the
// rest of the snapshot.
Awaitable<void> Tenancy::publish_state() {
  if (!settings_cache_ || !session_cache_) {
    published_->publish(nullptr);
    co_return;
  }
  const ApiClient client = client_;
  auto names = co_await client.session_names();
  published_->publish(state_snapshot(*settings_cache_, *session_cache_, std::move(names)));
}

Awaitable<void> Tenancy::handle_command(TenancyCommand command) {
  if (is_traffic_report(command)) {
    MG_TRACE("Message: {}", base::codec::diagnostic(command));
  } else {
    MG_DEBUG("Message: {}", base::codec::diagnostic(command));
  }
  co_await std::visit([this](auto& alternative) { return handle(std::move(alternative)); }, command);
}

Awaitable<void> Tenancy::emit(TenancyEvent event) {
  if (std::holds_alternative<event::ConnectionStateUpdate>(event) ||
      std::holds_alternative<event::StateUpdate>(event)) {
    const ipc::Connection connection = co_await build_connection(broker_);
    clients::telemetry::telemetry_connection_state(telemetry_, connection, broker_.peer_id, id_.text());
  }
  // Nobody listening is fine: the event is simply not needed.
  (void)events_.send(std::move(event));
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

Awaitable<void> Tenancy::set_intent(Intent intent) {
  broker_.intent = intent;
  cancel_paused_reconnect();
  if (intent == Intent::Connected) co_await claim_tunnel();
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->set_tunnel_intent(intent);
  if (intent == Intent::Disconnected) reset_config_and_policy(broker_, false);
}

Awaitable<void> Tenancy::claim_tunnel() {
  // The one tenancy of single-user mode holds it always.
  if (runtime_config_->single_user) co_return;
  std::shared_ptr<SharedConnectionState> shared = broker_.shared;
  // As the collection decides it (connections enabled, and this tenancy's
  // turn): a tenancy made while another held the tunnel was made disabled.
  const bool allowed = shared->tunnel_holding.claim(id_.text()) && shared->enabled.load();
  if (allowed == broker_.tunnel_enabled) co_return;
  if (!allowed) {
    if (const auto turn = repeats_->take("tunnel_held", deps_->clock->now())) {
      MG_INFO("Another account's tenancy holds the tunnel: this one's stays off{}", turn.suffix(),
              field("tenancy", id_.text()));
    }
  }
  broker_.tunnel_enabled = allowed;
  tunnel_->set_tunnel_enabled(allowed);
  TenancyEvent update = event::ConnectionStateUpdate{};
  co_await emit(std::move(update));
}

void Tenancy::release_tunnel() {
  if (runtime_config_->single_user) return;
  broker_.shared->tunnel_holding.release(id_.text());
}

void Tenancy::cancel_paused_reconnect() {
  if (!broker_.paused_reconnect) return;
  MG_DEBUG("Canceling paused tunnel reconnection task ({})", deadline_text(broker_.paused_reconnect->deadline));
  broker_.paused_reconnect->task.abort();
  broker_.paused_reconnect.reset();
}

void Tenancy::invalidate_pbrs() {
  spawn_helper("fetch_pbrs", fetch_pbrs_task(client_, commands_, repeats_));
}

Awaitable<std::optional<Awaitable<void>>> Tenancy::release_zone_peer(std::optional<ApiResult<base::Secret>> token) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->remove_non_interrupting_config();
  reset_config_and_policy(broker_, true);
  std::string public_key = wireguard::encode_wireguard_key(public_key_);
  // Taken here, before a later command's fetch can start its registration.
  if (token && *token) {
    co_return delete_peer_from_server(client_, std::move(public_key), std::move(token),
                                      PeerDeletions::unanswered(peer_deletions_));
  }
  if (token) {
    spawn_helper("delete_peer_from_server", delete_peer_from_server(client_, std::move(public_key), std::move(token)));
  } else if (auto turn = peer_deletions_->add()) {
    spawn_helper("delete_peer_from_server", run_peer_deletions(client_, std::move(public_key), std::move(*turn),
                                                               PeerDeletions::unanswered(peer_deletions_)));
  }
  co_return std::nullopt;
}

Awaitable<void> Tenancy::unteleport() {
  // An answer of a fetch made inside the teleport zone would take the
  // tenancy back there.
  end_fetch_generation(broker_);
  co_await set_intent(Intent::Connected);
  reset_config_and_policy(broker_, true);
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->remove_non_interrupting_config();
  co_await tunnel->ensure_disconnected();
  tunnel->wake_manager();
}

// The tenancy's vote is its settings and its login; `reasserts`: its
// settings changed, and the machine is brought back in line.
Awaitable<void> Tenancy::switch_wifi_protection(ipc::Settings settings, bool reasserts) {
  const ApiClient client = client_;
  const bool signed_in = co_await client.is_logged_in();
  wifi_->cast(id_.text(), wifi_protection::wifi_protection_vote(settings, signed_in), reasserts);
}

Awaitable<void> Tenancy::set_wifi_protection(ipc::Settings settings) {
  co_await switch_wifi_protection(std::move(settings), true);
  TenancyEvent update = event::StateUpdate{};
  co_await emit(std::move(update));
}

Awaitable<void> Tenancy::refresh_wifi_protection() {
  const ipc::Settings settings = co_await stored_settings();
  co_await switch_wifi_protection(std::move(settings), false);
}

Awaitable<void> fetch_pbrs_task(ApiClient client, Commands commands, std::shared_ptr<base::log::LineRepeats> repeats) {
  auto policies = co_await clients::marrowgate::retry_request(
      client.clock(), [&client] { return client.get_routing_policies(); });
  if (!policies) {
    if (const auto turn = repeats->take("pbrs_failed", client.clock().now())) {
      MG_WARN("Error fetching PBRs{}", turn.suffix(), field("err", base::codec::diagnostic(policies.error())));
    }
    co_return;
  }
  TenancyCommand command = cmd::SetPBRs{data_model::RoutingPolicyCollection{std::move(*policies)}};
  // A tenancy that has gone loses the list; nothing to tell anyone.
  (void)co_await commands.send(std::move(command));
}

// ---- the commands of the loop itself ----

Awaitable<void> Tenancy::handle(cmd::Connect) { co_await set_intent(Intent::Connected); }

Awaitable<void> Tenancy::handle(cmd::Disconnect) {
  end_fetch_generation(broker_);
  // A teleported peer stays known to the service: leaving a teleport zone is
  // Unteleport's business.
  if (!broker_.is_teleported) (void)co_await release_zone_peer();
  co_await set_intent(Intent::Disconnected);
  release_tunnel();
}

Awaitable<void> Tenancy::handle(cmd::Reconnect) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->ensure_disconnected();
  tunnel->wake_manager();
}

Awaitable<void> Tenancy::handle(cmd::Unteleport) {
  // Outside a teleport zone there is nothing to leave: taking the adapter
  // down (or ending a pause) would only rebuild the same tunnel, as often
  // as a tray asks.
  if (!broker_.is_teleported) {
    MG_DEBUG("Not teleported, nothing to leave");
    co_return;
  }
  co_await unteleport();
}

Awaitable<void> Tenancy::handle(cmd::Pause command) {
  end_fetch_generation(broker_);
  co_await set_intent(Intent::Disconnected);
  reset_config_and_policy(broker_, false);
  cancel_paused_reconnect();
  base::async::Clock& clock = *deps_->clock;
  // Measured between UTC instants, so a daylight-saving change between now
  // and the deadline does not move the reconnection by an hour.
  const auto until = local_to_utc(command.value);
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock.wall_now());
  if (const auto turn = repeats_->take("paused", clock.now())) {
    MG_INFO("Tunnel paused for {}s{}", whole_seconds(remaining), turn.suffix());
  }
  const std::uint64_t generation = ++broker_.pause_generation;
  auto task = helpers_.spawn(
      "paused_reconnect", paused_reconnect_task(clock, clock.now(), commands_, remaining, generation));
  broker_.paused_reconnect = PausedReconnect{std::move(task), command.value, until, generation};
  TenancyEvent update = event::ConnectionStateUpdate{};
  co_await emit(std::move(update));
}

Awaitable<void> Tenancy::handle(cmd::PauseElapsed command) {
  const auto& paused = broker_.paused_reconnect;
  if (!paused || paused->generation != command.value) {
    // Cancelled or replaced while its timer fired.
    MG_DEBUG("Ignoring the end of pause {}: no longer paused by it", command.value);
    co_return;
  }
  co_await set_intent(Intent::Connected);
}

Awaitable<void> Tenancy::handle(cmd::Shutdown) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->shutdown_tunnel();
}

Awaitable<void> Tenancy::handle(cmd::SetTunnelEnabled command) {
  // Looked at again as it is handled: a permission computed before the
  // machine's tunnel passed to another tenancy may arrive after that.
  const bool enabled =
      command.value && (runtime_config_->single_user || broker_.shared->tunnel_holding.allowed(id_.text()));
  broker_.tunnel_enabled = enabled;
  tunnel_->set_tunnel_enabled(enabled);
  // Sent on every change of the active sessions, which decide whose
  // Wi-Fi protection settings count.
  co_await refresh_wifi_protection();
  // The switch changes the state (Disabled and back) without the tunnel ever
  // reporting anything: a tunnel that is down stays down.
  TenancyEvent update = event::ConnectionStateUpdate{};
  co_await emit(std::move(update));
  MG_DEBUG("Tunnel enabled: {}, state: {}", enabled,
           base::codec::diagnostic(compute_connection_state(broker_)), field("tenancy", id_.text()));
}

Awaitable<void> Tenancy::handle(cmd::TrafficData command) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  auto traffic = co_await tunnel->adapter_traffic();
  std::move(command.reply).send(traffic);
}

Awaitable<void> Tenancy::handle(cmd::ConnectionState command) {
  auto connection = co_await build_connection(broker_);
  std::move(command.reply).send(ConnectionView{.connection = std::move(connection), .handled = handled_commands_});
}

Awaitable<void> Tenancy::handle(cmd::EventSub command) {
  std::move(command.reply).send(events_.subscribe());
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::Pubkey command) {
  std::move(command.reply).send(public_key_);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::Endpoint command) {
  std::move(command.reply).send(broker_.endpoint);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::PeerId command) {
  std::move(command.reply).send(broker_.peer_id);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::PrivateProbe command) {
  std::optional<data_model::IpAddress> probe;
  if (compute_connection_state(broker_) == ipc::ConnectionState::Connected && broker_.private_probe) {
    probe = data_model::IpAddress(*broker_.private_probe);
  }
  std::move(command.reply).send(probe);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::MatchesUser command) {
  const bool matches = os_user_ && os_user_->sid == command.uid;
  MG_DEBUG("Matches {} {}", command.uid, matches ? "true" : "false");
  std::move(command.reply).send(matches);
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::BroadcastToClients command) {
  TenancyEvent broadcast = event::BroadcastToClients{std::move(command.value)};
  co_await emit(std::move(broadcast));
}

Awaitable<void> Tenancy::handle(cmd::InvalidatePBRs) {
  pbrs_invalid_ = true;
  invalidate_pbrs();
  co_return;
}

Awaitable<void> Tenancy::handle(cmd::SetPBRs command) {
  std::shared_ptr<wireguard::Tunnel> tunnel = tunnel_;
  co_await tunnel->set_pbrs(std::move(command.value));
  pbrs_invalid_ = false;
}

}  // namespace manager::tenancies
