#include "manager/src/lib.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/random.hpp"
#include "base/net/socket_mark.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "manager/src/storage/db.hpp"

namespace manager {
namespace {

constexpr std::string_view kLogTarget = "manager";

std::string with_cause(std::string_view message, const base::Error* cause) {
  std::string text(message);
  if (cause) {
    text += ": ";
    text += cause->diagnostic();
  }
  return text;
}

// An owner's stop keeps to the deadline by itself and then needs at most the
// abort grace, also when an earlier stop used the deadline up; one that
// overruns that is given up on, so that the agent still exits.
base::async::Awaitable<void> stop_by(base::async::ClockRef clock, base::async::Deadline deadline,
                                     base::async::Awaitable<void> stop, std::string_view what) {
  const auto limit =
      std::max(deadline - clock->now(), base::async::Clock::Duration::zero()) + base::async::ComponentTasks::kAbortGrace;
  if (!co_await base::async::timeout(clock, limit, std::move(stop))) {
    MG_WARN("{} did not stop by the deadline; given up", what);
  }
}

// An adapter's shutdown has no deadline of its own: it is cancelled when the
// overall one comes, so that the owners' stops still run before the exit.
base::async::Awaitable<void> shut_down_by(base::async::ClockRef clock, base::async::Deadline deadline,
                                          // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the manager owns its adapters and awaits their shutdown
                                          adapters::Adapter& adapter) {
  const auto limit = std::max(deadline - clock->now(), base::async::Clock::Duration::zero());
  auto ok = co_await base::async::timeout(clock, limit, adapter.shutdown());
  if (!ok) {
    MG_WARN("An adapter did not shut down by the deadline; given up");
  } else if (!*ok) {
    MG_WARN("Error shutting down adapter {}", ok->error().diagnostic());
  }
}

base::async::Awaitable<base::Result<storage::Storage, storage::OpenError>> open_storage_on_pool(
    decltype(ManagerDeps::open_storage) open, RuntimeConfig config) {
  co_return co_await base::async::spawn_blocking([&open, &config] { return open(config); });
}

}  // namespace

void fatal_error(std::string_view message, const base::Error* cause) {
  const std::string text = with_cause(message, cause);
  MG_ERROR("{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

base::async::Awaitable<std::string> load_device_uuid(
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by their owner
    const storage::Storage& storage, const std::function<void(std::string_view, const base::Error*)>& fatal) {
  // The read and the insert hold the lock together, so two first starts can
  // never both insert.
  auto outcome = co_await storage.with_connection(
      [](storage::Connection& connection) -> base::Result<std::string, base::Error> {
        auto stored = storage::read_device_uuid(connection);
        if (stored) return std::move(*stored);
        if (!stored.error().is_no_rows()) {
          MG_LOG_TO("manager::storage::db", base::log::Level::Error, "Error fetching uuid: {}",
                    base::Error::from(stored.error()).diagnostic());
        }
        std::string uuid = base::codec::uuid_v4();
        if (auto inserted = storage::insert_device_uuid(connection, uuid); !inserted) {
          return std::unexpected(base::Error::from(inserted.error()));
        }
        return uuid;
      });
  if (!outcome) {
    fatal("Unable to insert uuid", &outcome.error());
    co_return std::string();
  }
  co_return std::move(*outcome);
}

// The stop signal is lent by the service host for the manager's whole life.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
base::async::Awaitable<void> run_manager(RuntimeConfig config, ShutdownReceiver& stop, ManagerDeps deps) {
  // Before the first socket of the agent's own.
  base::net::set_own_socket_mark(config.socket_mark);
  const base::async::Executor executor = co_await base::async::current_executor();
  base::async::Clock& clock = *deps.clock;
  // Deriving the database key keeps one core busy for most of the start:
  // what needs neither the database nor the device's uuid is built meanwhile.
  auto opening = base::async::spawn(executor, "open storage", open_storage_on_pool(deps.open_storage, config));
  // The task starts only when the runtime's thread is free: let it hand the
  // open to the blocking pool before this thread gets busy building.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  if (deps.clean_after_earlier_run) deps.clean_after_earlier_run();
  std::optional<tenancies::TenancyDeps> tenancy_deps;
  if (deps.tenancy_deps) tenancy_deps = deps.tenancy_deps(executor, clock);

  auto joined = co_await opening.join();
  if (!joined) {
    const base::Error error(std::string(joined.error().message()));
    deps.fatal("unable to open db", &error);
    co_return;
  }
  auto& opened = *joined;
  if (!opened) {
    const base::Error error = base::Error::from(opened.error());
    if (opened.error().kind() == storage::OpenError::Kind::Connection) {
      deps.fatal("unable to open db", &error);
    } else {
      deps.fatal("Error opening database connection", &error);
    }
    co_return;
  }
  storage::Storage storage = std::move(*opened);

  std::string uuid = co_await load_device_uuid(storage, deps.fatal);
  MG_INFO("Mg service started", base::log::field("version", kAgentVersion), base::log::field("uuid", uuid),
          base::log::field("api", config.api));

  auto shared_config = std::make_shared<const RuntimeConfig>(std::move(config));
  auto started = deps.start_telemetry(executor, *shared_config, uuid, clock);
  if (!started) {
    deps.fatal("Error initializing telemetry", &started.error());
    co_return;
  }
  clients::telemetry::Telemetry telemetry = std::move(*started);

  tenancies::PostureCollector collect_posture;
  std::optional<tenancies::TenancyCollectionOwner> tenancies;
  if (tenancy_deps) {
    collect_posture = tenancy_deps->collect_posture;
    tenancies = tenancies::tenancy_collection_new(uuid, storage, telemetry.handle(), shared_config,
                                                 std::move(*tenancy_deps));
    // Telemetry's kept connection follows the machine's paths, as the
    // service's client does.
    tenancies::tenancy_collection_on_path_changed(tenancies->handle(), telemetry.connection_dropper());
  }
  adapters::AdapterContext context{.uuid = uuid,
                                   .storage = std::move(storage),
                                   .config = shared_config,
                                   .telemetry = telemetry.handle(),
                                   .tenancies = tenancies ? std::optional(tenancies->handle()) : std::nullopt,
                                   .clock = clock,
                                   .executor = executor,
                                   .collect_posture = std::move(collect_posture)};
  auto adapters = deps.build_adapters(context);

  for (auto& adapter : adapters) {
    if (auto ok = co_await adapter->init(); !ok) {
      MG_WARN("Error initializing adapter {}", ok.error().diagnostic());
    }
  }

  // A closed stop channel counts as a stop request.
  (void)co_await stop.recv();
  MG_INFO("Shutting down...");
  const base::async::Deadline deadline = clock.now() + kStopTimeout;

  for (auto& adapter : adapters) co_await shut_down_by(clock, deadline, *adapter);
  for (auto& adapter : adapters) co_await stop_by(clock, deadline, adapter->stop(deadline), "An adapter");
  // The tenancies after the adapters that serve their users: their tunnels
  // are taken down last.
  if (tenancies) co_await stop_by(clock, deadline, tenancies->stop(deadline), "The tenancies");
  // Commands are served in order: a flush an adapter queued above is
  // uploaded before the task ends. Telemetry goes last: everything before
  // may still report.
  co_await stop_by(clock, deadline, telemetry.stop(deadline), "Telemetry");
  deps.exit(0);
}

}  // namespace manager
