#include "manager/src/tenancies/tenancy_collection.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/async/rw_lock.hpp"
#include "base/async/task.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/codec/random.hpp"
#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/tenancies/metadata_loop.hpp"
#include "manager/src/wifi_protection/wifi_protection_decision.hpp"

namespace manager::tenancies {

namespace detail {

// A tenancy's place in the collection.
struct Entry {
  std::string uid;
  TenancyHandle handle;
};

struct CollectionState {
  CollectionState(std::string device_uuid, storage::Storage storage, std::shared_ptr<const RuntimeConfig> config,
                  EventSender events, clients::telemetry::TelemetryHandle telemetry,
                  std::shared_ptr<const TenancyDeps> deps)
      : device_uuid(std::move(device_uuid)),
        storage(std::move(storage)),
        shared(shared_connection_state_new()),
        runtime_config(std::move(config)),
        events(std::move(events)),
        telemetry(std::move(telemetry)),
        deps(std::move(deps)),
        wifi(std::make_shared<wifi_protection::WifiProtectionDecision>(this->deps->wifi_mechanisms, this->deps->clock,
                                                                       this->telemetry)),
        running(std::in_place,
                Running{.tunnels = {},
                        .tasks = base::async::ComponentTasks(base::async::plain_executor(this->deps->executor),
                                                             *this->deps->clock, "tenancies")}) {}

  std::string device_uuid;
  storage::Storage storage;
  std::shared_ptr<SharedConnectionState> shared;
  std::shared_ptr<const RuntimeConfig> runtime_config;
  EventSender events;
  clients::telemetry::TelemetryHandle telemetry;
  std::shared_ptr<const TenancyDeps> deps;
  // The machine's Wi-Fi protection as the tenancies vote for it.
  std::shared_ptr<wifi_protection::WifiProtectionDecision> wifi;
  // In the order the tenancies were created.
  base::async::RwLock<std::vector<Entry>> tenancies;
  // Every tenancy's tasks (its loop and the forwarder of its events) and
  // its tunnel's owner, which outlives the loop: a loop aborted at the stop
  // still has its tunnel taken down. Gone once the owner stops or goes.
  struct Running {
    std::vector<std::unique_ptr<wireguard::TunnelOwner>> tunnels;
    base::async::ComponentTasks tasks;
  };
  std::mutex tasks_mutex;
  std::optional<Running> running;
  std::shared_ptr<TenancyStop> stopping = std::make_shared<TenancyStop>();
  // Told whenever a tunnel changed the way the machine's traffic goes.
  std::mutex path_mutex;
  std::vector<std::function<void()>> path_listeners;

  void path_changed() {
    std::vector<std::function<void()>> listeners;
    {
      const std::lock_guard lock(path_mutex);
      listeners = path_listeners;
    }
    for (const auto& listener : listeners) listener();
  }
  void on_path_changed(std::function<void()> listener) {
    const std::lock_guard lock(path_mutex);
    path_listeners.push_back(std::move(listener));
  }
};

// Starts one of a tenancy's tasks; false once the owner has stopped.
bool spawn_task(CollectionState& state, std::string name, base::async::Awaitable<void> work) {
  std::lock_guard lock(state.tasks_mutex);
  if (!state.running) return false;
  state.running->tasks.spawn(std::move(name), std::move(work));
  return true;
}

// Starts a tenancy's loop and keeps its tunnel's owner; false once the
// owner has stopped.
bool spawn_tenancy(CollectionState& state, std::unique_ptr<wireguard::TunnelOwner> tunnel,
                   base::async::Awaitable<void> loop) {
  std::lock_guard lock(state.tasks_mutex);
  if (!state.running) return false;
  state.running->tunnels.push_back(std::move(tunnel));
  state.running->tasks.spawn("tenancy_event_loop", std::move(loop));
  return true;
}

std::optional<CollectionState::Running> take_running(CollectionState& state) {
  std::lock_guard lock(state.tasks_mutex);
  std::optional<CollectionState::Running> running = std::move(state.running);
  state.running.reset();
  return running;
}

// Whether the tenancy of `uid` may hold an enabled tunnel. Routes are the
// whole machine's, so while someone has an active session only that
// account's tenancy may have them; nobody's while two are active; with
// nobody's session known, only the one tenancy that holds the tunnel
// (tunnel_holding.hpp); in single-user mode the one tenancy always.
bool tunnel_allowed(CollectionState& state, std::string_view uid) {
  if (state.runtime_config->single_user) return true;
  if (!state.shared->enabled.load()) return false;
  return state.shared->tunnel_holding.allowed(uid);
}

// Tells every tenancy whether it may hold an enabled tunnel now.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its caller, who keeps the state
base::async::Awaitable<void> tell_tunnels_allowed(CollectionState& state) {
  auto entries = co_await state.tenancies.read();
  for (const Entry& entry : *entries) {
    TenancyCommand command = cmd::SetTunnelEnabled{tunnel_allowed(state, entry.uid)};
    co_await tenancy_handle_send(entry.handle, std::move(command));
  }
}

// The tunnel passed from one tenancy to another (or to nobody): each is
// told again, by a task of the collection's own, as a tenancy's loop that
// let it go must not wait on the others' queues.
base::async::Awaitable<void> retell_tunnels_allowed(std::shared_ptr<CollectionState> state) {
  co_await tell_tunnels_allowed(*state);
}

}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "manager::tenancies::tenancy_collection";

// What a stop keeps back from the tenancies' loops for taking their tunnels
// down (at most half of what is left): an aborted loop's unwinding, the
// tunnel's tasks', and the removal of its adapter, routes and DNS entries.
constexpr base::async::Clock::Duration kTunnelTeardownShare = std::chrono::seconds(5);

using base::async::Awaitable;
using detail::CollectionState;
using detail::Entry;

const Entry* find_entry(const std::vector<Entry>& entries, std::string_view uid) {
  auto it = std::find_if(entries.begin(), entries.end(), [uid](const Entry& entry) { return entry.uid == uid; });
  return it == entries.end() ? nullptr : &*it;
}

// Copies every event of one tenancy into the collection's broadcast.
Awaitable<void> forward_tenancy_events(EventReceiver events, EventSender out) {
  for (;;) {
    auto event = co_await events.recv();
    if (event) {
      // Nobody listening: nothing to do.
      (void)out.send(std::move(*event));
    } else if (event.error().kind == base::async::broadcast::RecvError::Kind::Closed) {
      co_return;
    }
  }
}

// Builds and starts the tenancy of `uid`; the caller holds the write lock.
Awaitable<base::Result<Entry>> create_tenancy(std::shared_ptr<CollectionState> state, std::string uid,
                                              std::optional<platform::OsUser> user, std::size_t index) {
  const TenancyDeps& deps = *state->deps;
  auto client = co_await clients::marrowgate::new_api_client(deps.executor, state->storage,
                                                             state->runtime_config->api_base_url(),
                                                             state->device_uuid, uid, *deps.clock, deps.api_options);
  if (!client) co_return std::unexpected(std::move(client.error()));

  co_await storage::save_user(state->storage, uid, user ? user->name : std::string());

  // Any tunnel's routes are the whole machine's: every tenancy's client
  // hears of each change.
  auto tunnel = deps.make_tunnel(wireguard::TunnelContext{
      .config = state->runtime_config,
      .telemetry = state->telemetry,
      .index = index,
      .executor = deps.executor,
      .path_changed = [weak = std::weak_ptr<CollectionState>(state)] {
        if (const auto alive = weak.lock()) alive->path_changed();
      }});
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  // A connection the client keeps may have been made on a path that is
  // gone: the next request makes a new one.
  state->on_path_changed([web = client->web_client()] { web.drop_connections(); });
  // Subscribed before the tenancy exists, so that no event is missed.
  auto tunnel_events = (*tunnel)->handle()->subscribe_events();
  // Tunnels start enabled; a tenancy made after connections were disabled
  // (or for an account without the active session) would otherwise bring
  // its tunnel up until the next push of the users. The caller's write lock
  // orders this against a push running alongside.
  const bool enabled = detail::tunnel_allowed(*state, uid);
  if (!enabled) (*tunnel)->handle()->set_tunnel_enabled(false);

  // Its vote for the machine's Wi-Fi protection counts from the start (a
  // stored login under an enforcing policy), before anything recasts it.
  {
    const ipc::Settings settings = co_await storage::get_settings(state->storage, uid);
    const clients::marrowgate::ApiClient& api = *client;
    const bool signed_in = co_await api.is_logged_in();
    state->wifi->vote(uid, wifi_protection::wifi_protection_vote(settings, signed_in));
  }

  base::codec::RandomSource& random = *deps.random;
  Tenancy tenancy = tenancy_new(state->device_uuid, std::move(*client), (*tunnel)->handle(), state->storage,
                                state->runtime_config, state->shared, state->telemetry, uid, user,
                                generate_key_pair(random), state->deps, state->wifi);
  tenancy.start_tunnel_enabled(enabled);
  TenancyHandle handle = tenancy.self_handle();
  // These two end with the tenancy, whatever ends it.
  tenancy.spawn_helper("metadata_loop", metadata_loop(handle, *deps.clock));
  tenancy.spawn_helper("forward_tunnel_events", forward_tunnel_events(handle, std::move(tunnel_events)));
  if (!detail::spawn_tenancy(*state, std::move(*tunnel), tenancy_event_loop(std::move(tenancy), state->stopping))) {
    co_return base::fail("Tenancies stopped");
  }
  auto events = co_await tenancy_subscribe(handle);
  if (!events) co_return base::fail("Tenancy closed");
  // Ends when the tenancy's broadcast closes, with the tenancy.
  if (!detail::spawn_task(*state, "forward_tenancy_events",
                          forward_tenancy_events(std::move(*events), state->events))) {
    co_return base::fail("Tenancies stopped");
  }

  if (state->runtime_config->allowed_users) {
    const auto name = co_await tenancy_username(handle);
    if (name && !state->runtime_config->is_user_allowed(*name)) {
      // The name is the service's, escaped as a tray's text is.
      MG_INFO("Logging out {} because they are not on the allowlist", base::codec::log_text(*name));
      TenancyCommand command = cmd::LogOut{LogoutReason::User};
      co_await tenancy_handle_send(handle, std::move(command));
    }
  }
  co_return Entry{std::move(uid), std::move(handle)};
}

// Shutdown to each tenancy; with the stop flag set, each loop ends once it
// has handled it.
Awaitable<bool> shut_down_each(std::vector<TenancyHandle> handles) {
  for (const TenancyHandle& handle : handles) {
    TenancyCommand command = cmd::Shutdown{};
    co_await tenancy_handle_send(handle, std::move(command));
  }
  co_return true;
}

// The handles of every tenancy, taken under the read lock.
template <class F>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its caller, whose collection owns the state
Awaitable<void> for_each_handle(CollectionState& state, F visit) {
  auto entries = co_await state.tenancies.read();
  for (const Entry& entry : *entries) {
    if (!co_await visit(entry.handle)) break;
  }
}

// The first answer `ask(handle)` gives, asking the tenancies in order.
template <class T, class Ask>
Awaitable<std::optional<T>> first_answer(TenancyCollection collection, Ask ask) {
  std::optional<T> found;
  co_await for_each_handle(collection.state(), [&](TenancyHandle handle) -> Awaitable<bool> {
    found = co_await ask(handle);
    co_return !found;
  });
  co_return found;
}

// Every answer `ask(handle)` gives, in the tenancies' order.
template <class T, class Ask>
Awaitable<std::vector<T>> all_answers(TenancyCollection collection, Ask ask) {
  std::vector<T> found;
  co_await for_each_handle(collection.state(), [&](TenancyHandle handle) -> Awaitable<bool> {
    if (std::optional<T> answer = co_await ask(handle)) found.push_back(std::move(*answer));
    co_return true;
  });
  co_return found;
}

}  // namespace

const std::string& TenancyCollection::device_uuid() const { return state_->device_uuid; }
const std::shared_ptr<const RuntimeConfig>& TenancyCollection::runtime_config() const {
  return state_->runtime_config;
}
const std::shared_ptr<SharedConnectionState>& TenancyCollection::shared() const { return state_->shared; }

TenancyCollectionOwner::~TenancyCollectionOwner() {
  // Aborts the tasks; a stop has already taken them.
  if (std::shared_ptr<CollectionState> state = handle_.state_ptr()) (void)detail::take_running(*state);
}

TenancyCollectionOwner& TenancyCollectionOwner::operator=(TenancyCollectionOwner&& other) noexcept {
  if (this != &other) {
    if (std::shared_ptr<CollectionState> state = handle_.state_ptr()) (void)detail::take_running(*state);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

Awaitable<void> TenancyCollectionOwner::stop(base::async::Deadline deadline) {
  std::shared_ptr<CollectionState> state = handle_.state_ptr();
  if (!state) co_return;
  std::optional<CollectionState::Running> running = detail::take_running(*state);
  if (!running) co_return;
  // A command can hold a loop past any deadline (a Wi-Fi switch waits on the
  // driver's service and device): the loops are aborted early enough for
  // their tunnels to be taken down in time all the same.
  const base::async::Clock::Duration left =
      std::max(deadline - state->deps->clock->now(), base::async::Clock::Duration::zero());
  const base::async::Deadline loops_deadline = deadline - std::min(kTunnelTeardownShare, left / 2);
  state->stopping->requested.store(true);
  std::vector<TenancyHandle> handles = co_await tenancy_collection_handles(handle_);
  co_await running->tasks.ask(shut_down_each(std::move(handles)), loops_deadline);
  // The switch applies what the loops decided last, then ends.
  state->wifi->stop();
  co_await running->tasks.finish(loops_deadline);
  for (const std::unique_ptr<wireguard::TunnelOwner>& tunnel : running->tunnels) co_await tunnel->stop(deadline);
}

TenancyCollectionOwner tenancy_collection_new(std::string device_uuid, storage::Storage storage,
                                 clients::telemetry::TelemetryHandle telemetry,
                                 std::shared_ptr<const RuntimeConfig> runtime_config, TenancyDeps deps) {
  // Listeners subscribe later; the first receiver is not needed.
  auto [events, unused_receiver] = base::async::broadcast::channel<TenancyEvent>(kCollectionEventCapacity);
  auto state = std::make_shared<CollectionState>(std::move(device_uuid), std::move(storage), std::move(runtime_config),
                                                 std::move(events), std::move(telemetry),
                                                 std::make_shared<const TenancyDeps>(std::move(deps)));
  state->shared->tunnel_holding.on_handover([weak = std::weak_ptr<CollectionState>(state)] {
    if (std::shared_ptr<CollectionState> held = weak.lock()) {
      detail::spawn_task(*held, "retell_tunnels_allowed", detail::retell_tunnels_allowed(held));
    }
  });
  if (state->deps->wifi_mechanisms) {
    detail::spawn_task(*state, "wifi_protection_switch", wifi_protection::WifiProtectionDecision::run(state->wifi));
  }
  return TenancyCollectionOwner(TenancyCollection(std::move(state)));
}

std::string tenancy_uid(const RuntimeConfig& config, const std::optional<platform::OsUser>& user) {
  if (config.single_user || !user) return std::string(storage::kDefaultUid);
  return user->sid;
}

Awaitable<void> tenancy_collection_wifi_settled(TenancyCollection collection) {
  std::shared_ptr<const wifi_protection::WifiProtectionDecision> wifi = collection.state().wifi;
  co_await wifi->settled();
}

Awaitable<base::Result<TenancyHandle>> tenancy_collection_add_user(TenancyCollection collection,
                                                                   std::optional<platform::OsUser> user) {
  std::shared_ptr<CollectionState> state = collection.state_ptr();
  std::string uid = tenancy_uid(*state->runtime_config, user);
  auto entries = co_await state->tenancies.write();
  if (const Entry* entry = find_entry(*entries, uid)) co_return entry->handle;
  auto created = co_await create_tenancy(state, uid, std::move(user), entries->size());
  if (!created) {
    MG_ERROR("Unable to create tenancy {}: {}", uid, created.error().diagnostic());
    co_return std::unexpected(std::move(created.error()));
  }
  TenancyHandle handle = created->handle;
  entries->push_back(std::move(*created));
  co_return handle;
}

Awaitable<std::optional<TenancyHandle>> tenancy_collection_by_pubkey(TenancyCollection collection, PublicKey key) {
  co_return co_await first_answer<TenancyHandle>(
      std::move(collection), [&key](TenancyHandle handle) -> Awaitable<std::optional<TenancyHandle>> {
        auto own = co_await tenancy_pubkey(handle);
        if (own && *own == key) co_return handle;
        co_return std::nullopt;
      });
}

Awaitable<std::optional<std::uint64_t>> tenancy_peer_ids(TenancyCollection collection) {
  co_return co_await first_answer<std::uint64_t>(std::move(collection), tenancy_peer_id);
}

Awaitable<std::optional<data_model::IpAddress>> tenancy_collection_private_probe(TenancyCollection collection) {
  co_return co_await first_answer<data_model::IpAddress>(std::move(collection), tenancy_private_probe);
}

Awaitable<std::optional<wireguard::SocketAddress>> tenancy_collection_endpoint(TenancyCollection collection) {
  co_return co_await first_answer<wireguard::SocketAddress>(std::move(collection), tenancy_endpoint);
}

Awaitable<std::vector<TenancyHandle>> tenancy_collection_by_user_id(TenancyCollection collection,
                                                                   std::string user_id) {
  co_return co_await all_answers<TenancyHandle>(
      std::move(collection), [&user_id](TenancyHandle handle) -> Awaitable<std::optional<TenancyHandle>> {
        const ApiClient client = handle.client();
        if (co_await client.api_user_id() == user_id) co_return handle;
        co_return std::nullopt;
      });
}

Awaitable<std::vector<std::string>> tenancy_collection_access_tokens(TenancyCollection collection) {
  co_return co_await all_answers<std::string>(
      std::move(collection), [](TenancyHandle handle) -> Awaitable<std::optional<std::string>> {
        const ApiClient client = handle.client();
        auto token = co_await client.get_valid_access_token();
        if (!token) co_return std::nullopt;
        co_return std::move(*token).expose();
      });
}

Awaitable<std::optional<TenancyHandle>> tenancy_collection_first(TenancyCollection collection) {
  auto entries = co_await collection.state().tenancies.read();
  if (entries->empty()) co_return std::nullopt;
  co_return entries->front().handle;
}

Awaitable<std::optional<TenancyHandle>> tenancy_collection_first_logged_in(TenancyCollection collection) {
  co_return co_await first_answer<TenancyHandle>(
      std::move(collection), [](TenancyHandle handle) -> Awaitable<std::optional<TenancyHandle>> {
        if (co_await tenancy_is_logged_in(handle)) co_return handle;
        co_return std::nullopt;
      });
}

Awaitable<std::vector<TenancyHandle>> tenancy_collection_handles(TenancyCollection collection) {
  std::vector<TenancyHandle> handles;
  auto entries = co_await collection.state().tenancies.read();
  for (const Entry& entry : *entries) handles.push_back(entry.handle);
  co_return handles;
}

void tenancy_collection_on_path_changed(const TenancyCollection& collection, std::function<void()> listener) {
  collection.state().on_path_changed(std::move(listener));
}

EventReceiver tenancy_collection_subscribe(const TenancyCollection& collection) {
  return collection.state().events.subscribe();
}

Awaitable<void> push_active_users(TenancyCollection collection, std::map<std::uint32_t, platform::OsUser> users) {
  ActiveUsers list;
  for (const auto& [session, user] : users) list.emplace_back(session, user.display());
  bool enabled = true;
  if (list.empty()) {
    MG_INFO("No active users, enabled: true");
  } else {
    enabled = list.size() == 1;
    MG_INFO("Active users: {}, enabled: {}", base::codec::diagnostic(list), enabled);
  }
  // After the log line: the line shows the rule's own answer.
  if (collection.runtime_config()->single_user) enabled = true;

  // Before the tenancies hear of it: each reports the state it computes from
  // this flag as soon as it handles the switch, and a tenancy being made now
  // reads it for its new tunnel.
  set_enabled(*collection.shared(), enabled);
  CollectionState& state = collection.state();
  std::vector<std::string> active;
  for (const auto& [session, user] : users) active.push_back(tenancy_uid(*state.runtime_config, user));
  state.shared->tunnel_holding.set_active(active);
  // The tenancies re-decide Wi-Fi protection when they take the switch.
  state.wifi->set_active(state.runtime_config->single_user ? std::nullopt : std::optional(std::move(active)));
  co_await detail::tell_tunnels_allowed(state);
  co_await set_active_users(collection.shared(), std::move(list));
}

Awaitable<void> tenancy_collection_disconnect_others(TenancyCollection collection, platform::OsUser user) {
  co_await for_each_handle(collection.state(), [&user](TenancyHandle handle) -> Awaitable<bool> {
    if (!co_await tenancy_matches_user(handle, user.sid)) {
      TenancyCommand command = cmd::Disconnect{};
      co_await tenancy_handle_send(handle, std::move(command));
    }
    co_return true;
  });
}

Awaitable<void> tenancy_collection_shutdown(TenancyCollection collection) {
  co_await for_each_handle(collection.state(), [](TenancyHandle handle) -> Awaitable<bool> {
    TenancyCommand command = cmd::Shutdown{};
    co_await tenancy_handle_send(handle, std::move(command));
    co_return true;
  });
}

}  // namespace manager::tenancies
