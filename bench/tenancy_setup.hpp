/*
 * Gives each benchmark its own world, which is built in steps. Sessions are written to the
 * database first, then the first add builds the collection and later adds reuse it. Synchronous
 * calls drive the coroutines through the runtime, so they belong on the benchmark's own thread,
 * not on a worker.
 */
#pragma once
// Tenancies for benchmarks: a collection over fake tunnels, a database in
// memory and the fake management service, on a runtime of 4 threads.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/tenancies/fake_deps.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"

namespace bench {

using namespace manager;
using namespace manager::tenancies;

// The same n gives the same identity each time, which ties a stored session to its tenancy: 5
// gives "user5" with a SID ending in 1005.
inline platform::OsUser user(int n) {
  return platform::OsUser{.name = "user" + std::to_string(n), .domain = "BENCH",
                          .sid = "S-1-5-21-9-9-9-" + std::to_string(1000 + n)};
}

// Member order matters: storage is opened with the clock's time, so the clock comes first.
// Destruction runs in reverse, so the collection goes before the tunnels, storage, runtime and
// server.
struct Setup {
  explicit Setup(std::chrono::seconds token_lifetime = std::chrono::hours(1)) {
    fake_mg::Account account = server.account();
    account.token_lifetime = token_lifetime;
    server.set_account(account);
  }

  fake_mg::FakeMg server;
  base::async::SystemClock clock;
  base::async::Runtime runtime{base::async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  storage::Storage storage = std::move(storage::open_memory_database(clock.wall_now()).value());
  // Holds the receiver as well as the sender for as long as the Setup lives.
  std::pair<base::async::mpsc::Sender<clients::telemetry::TelemetryCommand>,
            base::async::mpsc::Receiver<clients::telemetry::TelemetryCommand>>
      telemetry_channel = base::async::mpsc::channel<clients::telemetry::TelemetryCommand>(32);
  wireguard::fake::FakeTunnelFactory tunnels;
  std::optional<TenancyCollectionOwner> tenancies;

  clients::telemetry::TelemetryHandle telemetry() {
    return clients::telemetry::TelemetryHandle(clients::telemetry::TelemetryHandle::Commands(telemetry_channel.first),
                                               clock);
  }

  // Built on first use, when the server's port and CA file go into the configuration; later calls
  // return the same collection.
  const TenancyCollection& collection() {
    if (!tenancies) {
      TenancyDeps deps = manager::tenancies::testing::fake_tenancy_deps(runtime.executor(), clock, tunnels.factory());
      deps.api_options.ca_file = server.ca_file();
      RuntimeConfig config = default_runtime_config();
      config.api = "127.0.0.1:" + std::to_string(server.port());
      tenancies.emplace(tenancy_collection_new(
          "0f8fad5b-d9cb-469f-a165-70867728950e", storage,
          telemetry(),
          std::make_shared<const RuntimeConfig>(std::move(config)), std::move(deps)));
    }
    return tenancies->handle();
  }

  // Blocks until the add has finished; a failure becomes nullopt and its reason is dropped.
  std::optional<TenancyHandle> add(int n) {
    auto handle = runtime.block_on(tenancy_collection_add_user(collection(), user(n)));
    if (!handle) return std::nullopt;
    return std::move(*handle);
  }

  // Call before add(n), so that the new tenancy finds the session. The token expires one account
  // lifetime from now, 3600 s by default.
  void store_session(int n) {
    auto guard = storage.try_lock();
    storage::save_user(**guard, user(n).sid, user(n).name);
    const auto access = fake_mg::access_token(server.account(), fake_mg::unix_now() + server.account().token_lifetime.count());
    (void)storage::save_session(**guard, user(n).sid, access, "refresh-token");
  }

  // Stops the tenancies while the runtime still runs, with a deadline 5 s away; nothing to stop if
  // no collection was built.
  ~Setup() {
    if (tenancies) runtime.block_on(tenancies->stop(clock.now() + std::chrono::seconds(5)));
  }
};

}  // namespace bench
