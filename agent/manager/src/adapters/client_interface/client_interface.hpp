#pragma once
// The tray interface: the second of the manager's adapters. Its `init`
// starts the pipe server (ipc/server.hpp) and the accept loop below, joined
// by the pipe server's queue of 4 connections; `shutdown` ends the accept
// loop with every connection's tasks, and `stop` ends the pipe server and
// removes the pipe's socket.
//
// The accept loop serves one connection at a time:
//   1. prunes the handlers whose connection has ended (each teardown records
//      the Disconnect telemetry event);
//   2. finds the account of the connection's owner SID, or rejects it
//      (WARN "Rejected client (<uid>) connection UnknownUser|InvalidUid",
//      within one budget that every client without an account shares, as
//      whoever may take such uids takes any number of them); a rejected
//      connection is closed at once;
//   3. INFO "Client connected" with the fields user and pid, charged like
//      every line a tray causes to the connection's log budget, its
//      account's (ipc/log_budget.hpp);
//   4. makes room: an account holding kMaxHandlersPerAccount
//      handlers loses its oldest; with kMaxHandlers in all, the account
//      holding the most loses its oldest, and when every account holds one
//      the newcomer is refused: an account's only tray is never taken for
//      another's. Each is logged WARN "Dropped connection" (fields user_id
//      and pid, within the budget of the account that loses it) and closed
//      at once, workers and socket included: one account opening
//      connections in a loop pushes out only its own trays;
//   5. finds or creates the account's tenancy;
//   6. records the Connect telemetry event, and starts the connection's
//      handler with the account's shared login state and its budget of
//      settings writes (tenancies/settings_writes.hpp).
// A pipe server that could not open the pipe leaves the agent without trays
// ("server stopped accepting clients").

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/describe/enum.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/task.hpp"
#include "base/error/required.hpp"
#include "ipc/server.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/platform/pipe_socket.hpp"
#include "manager/src/platform/user.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::client_interface {

inline constexpr std::size_t kMaxHandlers = 32;
inline constexpr std::size_t kMaxHandlersPerAccount = 8;

// Why a connection is refused.
enum class UserLookupError { UnknownUser, InvalidUid };
BOOST_DESCRIBE_ENUM(UserLookupError, UnknownUser, InvalidUid)

// What the tray interface uses of the system, replaceable in tests.
struct ClientInterfaceDeps {
  // The tray pipe and the accounts its peers are looked up in.
  base::Required<std::shared_ptr<platform::PipeEndpoint>> endpoint;
  base::Required<std::shared_ptr<const platform::Accounts>> accounts;
  // The pipe server's retry delay and the trays' log budgets; outlives the
  // runtime.
  base::async::ClockRef clock;
  // Measures the device for a teleport; empty: teleports carry an empty
  // posture record.
  tenancies::PostureCollector collect_posture;
};

// What the accept loop serves connections with; the loop owns it.
struct ClientInterfaceState {
  std::string uuid;
  std::shared_ptr<const RuntimeConfig> config;
  tenancies::TenancyCollection tenancies;
  clients::telemetry::TelemetryHandle telemetry;
  std::shared_ptr<const platform::Accounts> accounts;
  base::async::ClockRef clock;
  tenancies::PostureCollector collect_posture;
  // Where the connections' tasks run; the loop aborts what still runs when
  // it ends, and the adapter waits for them. Null: a set of the loop's own.
  std::shared_ptr<base::async::TaskSet> connection_tasks;
};

// Serves the connections that come out of `connections` until it ends
// (WARN "server stopped accepting clients"). Dropping the loop tears every
// handler down.
base::async::Awaitable<void> client_interface_accept_loop(ipc::ConnectionReceiver connections,
                                                          ClientInterfaceState state);

class ClientInterfaceAdapter final : public Adapter {
 public:
  ClientInterfaceAdapter(const AdapterContext& context, tenancies::TenancyCollection tenancies,
                         ClientInterfaceDeps deps);

  base::async::Awaitable<base::Result<void>> init() override;
  base::async::Awaitable<base::Result<void>> shutdown() override;
  // A second call returns at once.
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

  // Number of the accept loop's and the connections' tasks not ended.
  std::size_t running() const {
    return (accept_tasks_ ? accept_tasks_->running() : 0) + (connection_tasks_ ? connection_tasks_->running() : 0);
  }

 private:
  // Aborts the accept loop and waits until it and every connection's tasks
  // have unwound (for at most the abort grace).
  base::async::Awaitable<void> end_accept_loop();

  std::string uuid_;
  std::shared_ptr<const RuntimeConfig> config_;
  tenancies::TenancyCollection tenancies_;
  clients::telemetry::TelemetryHandle telemetry_;
  ClientInterfaceDeps deps_;
  std::optional<ipc::PipeServer> server_;
  std::optional<base::async::ComponentTasks> accept_tasks_;
  std::shared_ptr<base::async::TaskSet> connection_tasks_;
  bool stopped_ = false;
};

}  // namespace manager::adapters::client_interface
