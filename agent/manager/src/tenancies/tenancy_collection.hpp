#pragma once
// Every tenancy of the agent, keyed by the Windows user it serves.
//
//   TenancyCollectionOwner owner = tenancy_collection_new(uuid, storage, telemetry, config, deps);
//   TenancyCollection tenancies = owner.handle();             // copy freely
//   auto handle = co_await tenancy_collection_add_user(tenancies, os_user);
//   auto events = tenancy_collection_subscribe(tenancies);
//   ...
//   co_await owner.stop(deadline);
//
// `TenancyCollectionOwner` is the owner: it holds every tenancy's command
// loop, the forwarder of its events and its tunnel's owner, and stops them
// (the tenancy's own helpers, the metadata loop and the forwarder of its
// tunnel's events, live in its task set, which its loop ends).
// `TenancyCollection` is the cheap, copyable handle; every copy reaches the
// one map (uid -> the tenancy's handle), behind a fair asynchronous
// read-write lock, the collection-wide event broadcast (4) and the
// `SharedConnectionState`. Tenancies are never removed.
//
// The uid of a user: "default" when `single_user` is set or no user is
// given, otherwise the user's SID text.
//
// Lock rules: adding a user holds the write lock across the whole creation
// (two calls for one user give one tenancy); the look-ups hold the read lock
// while they wait for each tenancy's answer; tenancies' command loops never
// take it. A caller must not hold anything while it waits that a tenancy's
// loop needs. A tenancy that has ended counts as "no match" everywhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/component.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/platform/os_user.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/storage/storage.hpp"
#include "manager/src/tenancies/config_broker.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::tenancies {

namespace detail {
struct CollectionState;
}  // namespace detail

class TenancyCollection {
 public:
  explicit TenancyCollection(std::shared_ptr<detail::CollectionState> state) : state_(std::move(state)) {}

  const std::string& device_uuid() const;
  const std::shared_ptr<const RuntimeConfig>& runtime_config() const;
  const std::shared_ptr<SharedConnectionState>& shared() const;
  detail::CollectionState& state() const { return *state_; }
  std::shared_ptr<detail::CollectionState> state_ptr() const { return state_; }

 private:
  std::shared_ptr<detail::CollectionState> state_;
};

// The owner of every tenancy. Move-only; destroying it aborts the tenancies'
// tasks.
class TenancyCollectionOwner {
 public:
  explicit TenancyCollectionOwner(TenancyCollection handle) : handle_(std::move(handle)) {}
  TenancyCollectionOwner(TenancyCollectionOwner&&) noexcept = default;
  // Aborts the tenancies this owner held before.
  TenancyCollectionOwner& operator=(TenancyCollectionOwner&& other) noexcept;
  ~TenancyCollectionOwner();

  const TenancyCollection& handle() const { return handle_; }

  // Sends Shutdown to every tenancy (the tunnels' platform shutdown) and
  // waits until each has handled it, then ends every tenancy's tasks, and
  // then stops every tunnel (the adapter, its routes and DNS removed) by
  // `deadline`. The loops are given `deadline` less the time the tunnels
  // need (5 s, at most half of what is left): one still in a command then is
  // aborted, and its tunnel stopped all the same. A tenancy added afterwards
  // is refused.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

 private:
  TenancyCollection handle_;
};

TenancyCollectionOwner tenancy_collection_new(std::string device_uuid, storage::Storage storage,
                                 clients::telemetry::TelemetryHandle telemetry,
                                 std::shared_ptr<const RuntimeConfig> runtime_config, TenancyDeps deps);

// The uid a user's tenancy is keyed by.
std::string tenancy_uid(const RuntimeConfig& config, const std::optional<platform::OsUser>& user);

// Completes once the machine's Wi-Fi protection switch has applied every
// decision handed to it before.
base::async::Awaitable<void> tenancy_collection_wifi_settled(TenancyCollection collection);

// The user's tenancy, created and started first when there is none. A new
// tenancy whose stored session names a user that the allow list refuses is
// logged out (INFO "Logging out <name> because they are not on the
// allowlist") and still returned. Fails only when the tenancy cannot be
// built (its client or its tunnel), and then nothing is kept.
base::async::Awaitable<base::Result<TenancyHandle>> tenancy_collection_add_user(
    TenancyCollection collection, std::optional<platform::OsUser> user);

// ---- look-ups (read lock) ----

// The tenancy whose WireGuard public key is `key`.
base::async::Awaitable<std::optional<TenancyHandle>> tenancy_collection_by_pubkey(TenancyCollection collection,
                                                                                 PublicKey key);
// The first peer id a tenancy reports.
base::async::Awaitable<std::optional<std::uint64_t>> tenancy_peer_ids(TenancyCollection collection);
// The private probe address of the first tenancy that reports one (only a
// connected tenancy does).
base::async::Awaitable<std::optional<data_model::IpAddress>> tenancy_collection_private_probe(
    TenancyCollection collection);
// The WireGuard endpoint of the first tenancy that holds one.
base::async::Awaitable<std::optional<wireguard::SocketAddress>> tenancy_collection_endpoint(
    TenancyCollection collection);
// Every tenancy whose session belongs to the management-service user `user_id`.
base::async::Awaitable<std::vector<TenancyHandle>> tenancy_collection_by_user_id(TenancyCollection collection,
                                                                                std::string user_id);
// A valid access token of every logged-in tenancy (refreshed over the
// network when due, under the read lock).
base::async::Awaitable<std::vector<std::string>> tenancy_collection_access_tokens(TenancyCollection collection);
// The first tenancy the map yields.
base::async::Awaitable<std::optional<TenancyHandle>> tenancy_collection_first(TenancyCollection collection);
// The first tenancy whose session holds an access token.
base::async::Awaitable<std::optional<TenancyHandle>> tenancy_collection_first_logged_in(
    TenancyCollection collection);
// Every tenancy's handle, in the map's order.
base::async::Awaitable<std::vector<TenancyHandle>> tenancy_collection_handles(TenancyCollection collection);

// A receiver of every tenancy's events published from now on (lags past 4).
EventReceiver tenancy_collection_subscribe(const TenancyCollection& collection);

// Calls `listener` whenever a tenancy's tunnel changed the way the machine's
// traffic goes (its routes installed or removed, the exemptions of the
// agent's own hosts withdrawn), for the life of the collection: whoever
// keeps a connection drops it, as it may be bound to a path that is gone.
// Every tenancy's management-service client does so by itself. Called from
// any thread; must not wait.
void tenancy_collection_on_path_changed(const TenancyCollection& collection, std::function<void()> listener);

// ---- active users ----

// Decides whether connections are enabled (zero or one active user, or
// always in single-user mode), logs it, tells every tenancy and stores the
// flag and the list in the shared state. Outside single-user mode a
// tenancy's tunnel is enabled only while its account holds the one active
// session: another account's tunnel would route the active user's traffic.
// While nobody has one, only the tenancy that holds the machine's tunnel
// may (the first that wanted it, tunnel_holding.hpp); when it lets the
// tunnel go, every tenancy is told again.
base::async::Awaitable<void> push_active_users(TenancyCollection collection,
                                               std::map<std::uint32_t, platform::OsUser> users);
// Disconnects every tenancy that does not belong to `user`.
base::async::Awaitable<void> tenancy_collection_disconnect_others(TenancyCollection collection,
                                                                  platform::OsUser user);

// ---- stop ----

// Queues Shutdown to every tenancy (the tunnels' platform shutdown); does
// not wait for them to act. (The owner's `stop` also waits.)
base::async::Awaitable<void> tenancy_collection_shutdown(TenancyCollection collection);

}  // namespace manager::tenancies
