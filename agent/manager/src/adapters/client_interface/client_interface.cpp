#include "manager/src/adapters/client_interface/client_interface.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "ipc/log_budget.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"
#include "manager/src/adapters/client_interface/user_client_state.hpp"

namespace manager::adapters::client_interface {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::client_interface";

// The account of the connection's owner, or why there is none. The look-up
// may wait on the name service, so it runs on the blocking pool.
base::async::Awaitable<base::Result<platform::OsUser, UserLookupError>> identify(
    std::shared_ptr<const platform::Accounts> accounts, std::optional<std::string> uid) {
  if (!uid) co_return std::unexpected(UserLookupError::UnknownUser);
  auto account = co_await base::async::spawn_blocking(
      [accounts = std::move(accounts), sid = std::move(*uid)] { return accounts->sid_to_account(sid); });
  if (!account) co_return std::unexpected(UserLookupError::InvalidUid);
  co_return std::move(*account);
}

const std::string& owner_of(const ClientConnectionHandler& handler) {
  static const std::string kNone;
  const auto& uid = handler.connection().uid();
  return uid ? *uid : kNone;
}

// WARN "Dropped connection", within the budget of the account that loses it.
void tell_dropped(const ipc::PipeConnection& connection) {
  const std::string owner = connection.uid().value_or(std::string());
  if (ipc::within_log_budget(connection.log_budget(), owner.size())) {
    MG_WARN("Dropped connection", field("user_id", owner), field("pid", connection.pid().value_or(0)));
  }
}

// WARN "Rejected client", within the budget that every client without an
// account shares: whoever may take uids that have none (subordinate ids
// mapped into a user namespace) takes any number of them, so a budget of
// each uid's own would bound nothing.
void tell_rejected(ipc::TrayLogBudget& budget, const ipc::PipeConnection& connection, UserLookupError why) {
  const std::string uid = base::codec::diagnostic(connection.uid());
  const std::string reason = base::codec::diagnostic(why);
  const ipc::TrayLogBudget::Grant grant = budget.take(uid.size() + reason.size() + ipc::kTrayLogLineCost);
  if (grant.dropped > 0) {
    MG_WARN("Left out {} log line(s) of clients without an account over their budget", grant.dropped);
  }
  if (grant.allowed) MG_WARN("Rejected client ({}) connection {}", uid, reason);
}

// Tears the handler down at once, its tasks and socket included.
void evict(std::deque<ClientConnectionHandler>& handlers, std::deque<ClientConnectionHandler>::iterator which) {
  const ClientConnectionHandler evicted = std::move(*which);
  handlers.erase(which);
  tell_dropped(evicted.connection());
}

// The oldest handler of the account that holds the most (the oldest such
// account on a tie); none when no account holds more than one: an account's
// only tray is never taken for another's.
std::deque<ClientConnectionHandler>::iterator oldest_of_busiest(std::deque<ClientConnectionHandler>& handlers) {
  std::map<std::string_view, std::size_t> counts;
  for (const auto& handler : handlers) ++counts[owner_of(handler)];
  auto chosen = handlers.end();
  std::size_t most = 1;
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    const std::size_t count = counts[owner_of(*it)];
    if (count > most) {
      most = count;
      chosen = it;
    }
  }
  return chosen;
}

// Makes room for one more handler of the account `owner` (its SID); false
// when there is none to make: every account holds a single tray.
bool make_room(std::deque<ClientConnectionHandler>& handlers, std::string_view owner) {
  auto mine = [&] {
    return std::ranges::count_if(handlers, [&](const ClientConnectionHandler& h) { return owner_of(h) == owner; });
  };
  while (!handlers.empty() && static_cast<std::size_t>(mine()) >= kMaxHandlersPerAccount) {
    evict(handlers, std::ranges::find_if(handlers, [&](const ClientConnectionHandler& h) { return owner_of(h) == owner; }));
  }
  while (handlers.size() >= kMaxHandlers) {
    const auto busiest = oldest_of_busiest(handlers);
    if (busiest == handlers.end()) return false;
    evict(handlers, busiest);
  }
  return true;
}

}  // namespace

base::async::Awaitable<void> client_interface_accept_loop(ipc::ConnectionReceiver connections,
                                                          ClientInterfaceState state) {
  // Declared first, so that it goes last: the handlers' teardown, then the
  // connections' tasks still running are aborted, however the loop ends.
  struct AbortOnExit {
    std::shared_ptr<base::async::TaskSet> tasks;
    ~AbortOnExit() { tasks->abort_all(); }
  };
  if (!state.connection_tasks) {
    const base::async::Executor executor = co_await base::async::current_executor();
    state.connection_tasks = std::make_shared<base::async::TaskSet>(executor);
  }
  const AbortOnExit abort_on_exit{state.connection_tasks};
  base::async::TaskSet& connection_tasks = *state.connection_tasks;
  UserClientStates account_states;
  std::deque<ClientConnectionHandler> handlers;
  ipc::TrayLogBudget without_account(*state.clock);
  // Account SID -> the writes of settings its trays may cause.
  std::map<std::string, std::shared_ptr<tenancies::SettingsWriteBudget>, std::less<>> settings_writes;

  while (true) {
    auto next = co_await connections.recv();
    if (!next) break;
    ipc::PipeConnection connection = std::move(*next);
    const std::uint32_t pid = connection.pid().value_or(0);

    std::erase_if(handlers, [](const ClientConnectionHandler& h) { return !connection_is_alive(h); });

    auto user = co_await identify(state.accounts, connection.uid());
    if (!user) {
      tell_rejected(without_account, connection, user.error());
      continue;
    }
    if (ipc::within_log_budget(connection.log_budget(), user->display().size())) {
      MG_INFO("Client connected", field("user", user->display()), field("pid", pid));
    }
    if (!make_room(handlers, connection.uid().value_or(std::string()))) {
      // Every account holds one tray: the newcomer goes as an evicted tray
      // would, closed at once.
      tell_dropped(connection);
      continue;
    }
    auto tenancy = co_await tenancies::tenancy_collection_add_user(state.tenancies, *user);
    if (!tenancy) {
      MG_ERROR("No tenancy for {}, connection dropped: {}", user->display(), tenancy.error().diagnostic());
      continue;
    }

    clients::telemetry::telemetry_client(state.telemetry, pid, user->sid);
    SharedUserClientState account_state = get_user_client_state(account_states, *user);
    std::shared_ptr<tenancies::SettingsWriteBudget>& writes = settings_writes[user->sid];
    if (!writes) writes = std::make_shared<tenancies::SettingsWriteBudget>(*state.clock);
    handlers.push_back(start_client_connection_handler(state.uuid, state.config, std::move(connection),
                                                       std::move(*tenancy), std::move(*user), state.telemetry,
                                                       std::move(account_state), connection_tasks,
                                                       state.collect_posture, writes));
  }
  MG_WARN("server stopped accepting clients");
}

ClientInterfaceAdapter::ClientInterfaceAdapter(const AdapterContext& context, tenancies::TenancyCollection tenancies,
                                               ClientInterfaceDeps deps)
    : uuid_(context.uuid),
      config_(context.config),
      tenancies_(std::move(tenancies)),
      telemetry_(context.telemetry),
      deps_(std::move(deps)) {}

base::async::Awaitable<base::Result<void>> ClientInterfaceAdapter::init() {
  const base::async::Executor executor = co_await base::async::current_executor();
  // One accept loop at a time: an earlier one is ended first (the
  // connections' tasks are shared).
  co_await end_accept_loop();
  if (!connection_tasks_) {
    connection_tasks_ = std::make_shared<base::async::TaskSet>(base::async::plain_executor(executor));
  }
  auto [server, connections] = ipc::PipeServer::start(executor, deps_.endpoint, deps_.accounts, deps_.clock);
  server_.emplace(std::move(server));
  accept_tasks_.emplace(executor, deps_.clock, "tray interface");
  ClientInterfaceState state{.uuid = uuid_,
                             .config = config_,
                             .tenancies = tenancies_,
                             .telemetry = telemetry_,
                             .accounts = deps_.accounts,
                             .clock = deps_.clock,
                             .collect_posture = deps_.collect_posture,
                             .connection_tasks = connection_tasks_};
  accept_tasks_->spawn("client_interface_accept_loop",
                       client_interface_accept_loop(std::move(connections), std::move(state)));
  co_return base::Result<void>{};
}

base::async::Awaitable<void> ClientInterfaceAdapter::end_accept_loop() {
  if (!accept_tasks_) co_return;
  // The loop takes no command: aborted, it tears its handlers down as it
  // unwinds and aborts the connections' tasks, which are then waited for.
  co_await accept_tasks_->abort();
  if (!co_await base::async::timeout(deps_.clock, base::async::ComponentTasks::kAbortGrace,
                                     connection_tasks_->join_all())) {
    MG_WARN("tray interface: {} connection task(s) did not end after the abort, left behind",
            connection_tasks_->running());
  }
}

base::async::Awaitable<base::Result<void>> ClientInterfaceAdapter::shutdown() {
  co_await end_accept_loop();
  co_return base::Result<void>{};
}

base::async::Awaitable<void> ClientInterfaceAdapter::stop(base::async::Deadline deadline) {
  if (stopped_) co_return;
  stopped_ = true;
  co_await end_accept_loop();
  if (server_) co_await server_->stop(deadline);
}

}  // namespace manager::adapters::client_interface
