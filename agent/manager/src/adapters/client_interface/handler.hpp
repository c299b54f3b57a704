#pragma once
// The handler of one served tray connection: a context its tasks share and
// the tasks that turn the connection's requests into calls of the request
// handler, send the tray its first State and forward the tenancy's events.
//
//   queue loader   incoming queue (1) -> request queue (4), waiting for room,
//                  so that a tray whose requests wait is not read further
//   4 workers      take a request under the queue's lock and keep the lock
//                  while it is handled: one request at a time per tray, in
//                  order; trays are served in parallel
//   event task     the tenancy's events -> messages to this tray
//   initial State  one State, then ends
//   hang-up watch  aborts all of the above once the pipe's reader has ended
//
// When the tray closes the pipe, its reader ends and the hang-up watch aborts
// the connection's tasks: the request in hand and those queued go with them,
// so that a tray that queues work and hangs up, again and again, leaves
// nothing for the agent to do. The handler record stays in the accept loop's
// list until the next connection prunes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "ipc/connection.hpp"
#include "ipc/log_budget.hpp"
#include "manager/src/adapters/client_interface/shown_order.hpp"
#include "manager/src/adapters/client_interface/user_client_state.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/platform/os_user.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/tenancies/settings_writes.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::client_interface {

inline constexpr std::size_t kRequestQueueCapacity = 4;
inline constexpr std::size_t kWorkers = 4;

using ipc::SharedTrayLogBudget;
using ipc::TrayLogBudget;
using RequestSender = base::async::mpsc::Sender<ipc::MessageWrapper>;
using RequestReceiver = base::async::mpsc::Receiver<ipc::MessageWrapper>;

// What the tasks of one connection share; read-only but for the queue.
struct ClientContext {
  ClientContext(std::string uuid, std::shared_ptr<const RuntimeConfig> config, ipc::PipeConnection connection,
                tenancies::TenancyHandle tenancy, platform::OsUser user,
                clients::telemetry::TelemetryHandle telemetry, SharedUserClientState account_state,
                RequestReceiver queue)
      : uuid(std::move(uuid)),
        config(std::move(config)),
        connection(std::move(connection)),
        tenancy(std::move(tenancy)),
        user(std::move(user)),
        telemetry(std::move(telemetry)),
        account_state(std::move(account_state)),
        queue(std::move(queue)) {}

  std::string uuid;
  std::shared_ptr<const RuntimeConfig> config;
  // A copy of the connection: everything for the tray goes out through it.
  ipc::PipeConnection connection;
  tenancies::TenancyHandle tenancy;
  platform::OsUser user;
  clients::telemetry::TelemetryHandle telemetry;
  SharedUserClientState account_state;
  // The request queue's receiver, shared by the four workers.
  base::async::Mutex<RequestReceiver> queue;
  // Measures the device for a teleport; none: teleports carry an empty
  // posture record.
  tenancies::PostureCollector collect_posture;
  // How much of the log the account's trays may still fill (the
  // connection's); none: no limit.
  SharedTrayLogBudget log_budget;
  // How often the account's trays may have its stored settings changed
  // (tenancies/settings_writes.hpp); none: no limit.
  std::shared_ptr<tenancies::SettingsWriteBudget> settings_writes;

  // Spends a line with `text_bytes` of variable text that this tray's
  // input causes; false: leave the line out.
  bool may_log(std::size_t text_bytes) const { return ipc::within_log_budget(log_budget, text_bytes); }
  // The States and Connections written, so that nothing older follows.
  ShownOrder shown;
};

// Sends the tray's tenancy `command` as the tray's request: what the tenancy
// publishes of it is the tray's account's doing, and a line about those
// events is charged to that account (handle_tenancy_event).
inline base::async::Awaitable<bool> send_to_tenancy(const ClientContext& context,
                                                    tenancies::TenancyCommand command) {
  context.tenancy.requesters().note(context.log_budget);
  return tenancies::tenancy_handle_send(context.tenancy, std::move(command));
}

// One served connection as the accept loop keeps it. Move-only; destroying
// it tears it down: aborts every task of the connection (the request in hand
// and those queued included), closes the pipe at once and records the
// Disconnect telemetry event. Pruned, pushed out under the cap or released
// with the loop, a connection keeps nothing of the agent busy.
class ClientConnectionHandler {
 public:
  ClientConnectionHandler(ipc::PipeConnection connection, clients::telemetry::TelemetryHandle telemetry,
                          base::async::AbortHandle queue_loader, base::async::AbortHandle event_task,
                          std::vector<base::async::AbortHandle> workers = {});
  ClientConnectionHandler(ClientConnectionHandler&& other) noexcept;
  ClientConnectionHandler& operator=(ClientConnectionHandler&& other) noexcept;
  ClientConnectionHandler(const ClientConnectionHandler&) = delete;
  ClientConnectionHandler& operator=(const ClientConnectionHandler&) = delete;
  ~ClientConnectionHandler();

  const ipc::PipeConnection& connection() const { return connection_; }

 private:
  void tear_down();

  ipc::PipeConnection connection_;
  clients::telemetry::TelemetryHandle telemetry_;
  base::async::AbortHandle queue_loader_;
  base::async::AbortHandle event_task_;
  // The workers, the initial-State task and the hang-up watch.
  std::vector<base::async::AbortHandle> workers_;
  bool active_ = true;
};

// True while neither the reader nor the writer of the handler's connection
// has ended.
bool connection_is_alive(const ClientConnectionHandler& handler);

// Builds the connection's context and starts its tasks in `connection_tasks`,
// the accept loop's: the four workers, the event task, the queue loader, the
// initial-State task and the hang-up watch, which the returned handler ends
// when it is torn down. The lines the tray causes are charged to the
// connection's log budget, its account's, and the changes of its settings
// to `settings_writes`, its account's too (none: no limit).
ClientConnectionHandler start_client_connection_handler(
    std::string uuid, std::shared_ptr<const RuntimeConfig> config, ipc::PipeConnection connection,
    tenancies::TenancyHandle tenancy, platform::OsUser user, clients::telemetry::TelemetryHandle telemetry,
    SharedUserClientState account_state, base::async::TaskSet& connection_tasks,
    tenancies::PostureCollector collect_posture = nullptr,
    std::shared_ptr<tenancies::SettingsWriteBudget> settings_writes = nullptr);

// ---- the tasks, for tests ----

// Takes requests from the context's queue until it is closed and empty.
base::async::Awaitable<void> client_worker(std::size_t index, std::shared_ptr<ClientContext> context,
                                           std::uint32_t pid);
// Moves the connection's requests into the request queue, waiting for room
// (the connection's reader then stops reading the tray); at the end of the
// incoming queue it aborts the event task and ends.
base::async::Awaitable<void> client_queue_loader(ipc::PipeConnection::Incoming incoming, RequestSender queue,
                                                 base::async::AbortHandle event_task);
// Aborts `work` once `hang_up` tells that the connection's reader has ended.
base::async::Awaitable<void> end_work_on_hang_up(ipc::PipeConnection::HangUp hang_up,
                                                 std::vector<base::async::AbortHandle> work);
// Tells the initial-State task that the event task listens.
using Subscribed = base::async::oneshot::Sender<std::monostate>;
using SubscribedSignal = base::async::oneshot::Receiver<std::monostate>;

// What a tray is told beside the Logout when the sign-out could not be
// stored.
inline constexpr std::string_view kSignOutNotFinal =
    "You are signed out for now, but the sign-out could not be saved on this device: you may be signed in again "
    "when the agent restarts.";

// Forwards the tenancy's events to the tray; `subscribed` gets a value once
// it listens. A tray that falls more than 16 events behind is sent a fresh
// State and goes on; the WARN that says so is charged to the account whose
// trays sent the tenancy most of its latest commands (to the tray's own when
// none did).
base::async::Awaitable<void> handle_tenancy_event(std::shared_ptr<ClientContext> context,
                                                  tenancies::TenancyHandle tenancy, std::uint32_t pid,
                                                  Subscribed subscribed);
// Sends one State, built once the event task listens (or has ended): any
// change after the State reaches the tray as an event.
base::async::Awaitable<void> send_initial_state_task(std::shared_ptr<ClientContext> context,
                                                     SubscribedSignal subscribed);

}  // namespace manager::adapters::client_interface
