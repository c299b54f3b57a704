#include "manager/src/adapters/client_interface/handler.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"

namespace manager::adapters::client_interface {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::client_interface";

std::uint32_t pid_or_zero(const ipc::PipeConnection& connection) { return connection.pid().value_or(0); }

}  // namespace

ClientConnectionHandler::ClientConnectionHandler(ipc::PipeConnection connection,
                                                 clients::telemetry::TelemetryHandle telemetry,
                                                 base::async::AbortHandle queue_loader,
                                                 base::async::AbortHandle event_task,
                                                 std::vector<base::async::AbortHandle> workers)
    : connection_(std::move(connection)),
      telemetry_(std::move(telemetry)),
      queue_loader_(std::move(queue_loader)),
      event_task_(std::move(event_task)),
      workers_(std::move(workers)) {}

ClientConnectionHandler::ClientConnectionHandler(ClientConnectionHandler&& other) noexcept
    : connection_(std::move(other.connection_)),
      telemetry_(std::move(other.telemetry_)),
      queue_loader_(std::move(other.queue_loader_)),
      event_task_(std::move(other.event_task_)),
      workers_(std::move(other.workers_)),
      active_(std::exchange(other.active_, false)) {}

ClientConnectionHandler& ClientConnectionHandler::operator=(ClientConnectionHandler&& other) noexcept {
  if (this != &other) {
    tear_down();
    connection_ = std::move(other.connection_);
    telemetry_ = std::move(other.telemetry_);
    queue_loader_ = std::move(other.queue_loader_);
    event_task_ = std::move(other.event_task_);
    workers_ = std::move(other.workers_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

ClientConnectionHandler::~ClientConnectionHandler() { tear_down(); }

void ClientConnectionHandler::tear_down() {
  if (!std::exchange(active_, false)) return;
  queue_loader_.abort();
  event_task_.abort();
  for (const auto& worker : workers_) worker.abort();
  // The tasks' copies of the connection would keep the socket open until
  // they have unwound.
  connection_.close();
  clients::telemetry::send_record(telemetry_, clients::telemetry::Client{
                                                  .pid = pid_or_zero(connection_),
                                                  .uid = connection_.uid().value_or(std::string()),
                                                  .action = clients::telemetry::ClientAction::Disconnect,
                                              });
}

bool connection_is_alive(const ClientConnectionHandler& handler) { return handler.connection().alive(); }

base::async::Awaitable<void> client_worker(std::size_t index, std::shared_ptr<ClientContext> context,
                                           std::uint32_t pid) {
  MG_TRACE("Worker {} started handling messages", index, field("pid", pid));
  while (true) {
    // The lock is held from taking a request until it is handled: the
    // connection's requests are handled one at a time, in order.
    auto queue = co_await context->queue.lock();
    // A tray that asks without reading what it is answered is asked nothing
    // more of until its replies are written: they are never dropped.
    co_await context->connection.wait_for_room();
    auto request = co_await queue->recv();
    if (!request) break;
    // A tray that has hung up takes its waiting requests with it. The
    // hang-up's abort of this worker may come only after a worker ahead of
    // it let the lock go, so it is checked here too.
    if (!context->connection.alive()) break;
    auto handled = co_await handle_client_message(context, std::move(*request));
    if (!handled) {
      const std::string why = handled.error().diagnostic();
      if (context->may_log(why.size())) MG_WARN("Error handling client message {}", why);
    }
  }
  MG_TRACE("Worker {} stopped handling messages", index, field("pid", pid));
}

base::async::Awaitable<void> client_queue_loader(ipc::PipeConnection::Incoming incoming, RequestSender queue,
                                                 base::async::AbortHandle event_task) {
  while (true) {
    auto next = co_await incoming.recv();
    if (!next) break;
    // Waits for room; the reader meanwhile waits for this one to be taken.
    if (!co_await queue.send(std::move(*next))) {
      MG_ERROR("Stopped handling client messages SendError {{ .. }}");
      break;
    }
  }
  MG_TRACE("Queue loader stopped handling messages");
  event_task.abort();
}

base::async::Awaitable<void> end_work_on_hang_up(ipc::PipeConnection::HangUp hang_up,
                                                 std::vector<base::async::AbortHandle> work) {
  (void)co_await hang_up.recv();
  for (const auto& task : work) task.abort();
}

base::async::Awaitable<void> send_initial_state_task(std::shared_ptr<ClientContext> context,
                                                     SubscribedSignal subscribed) {
  (void)co_await subscribed.recv();
  (void)co_await build_state_reply(std::move(context));
}

ClientConnectionHandler start_client_connection_handler(
    std::string uuid, std::shared_ptr<const RuntimeConfig> config, ipc::PipeConnection connection,
    tenancies::TenancyHandle tenancy, platform::OsUser user, clients::telemetry::TelemetryHandle telemetry,
    SharedUserClientState account_state, base::async::TaskSet& connection_tasks,
    tenancies::PostureCollector collect_posture, std::shared_ptr<tenancies::SettingsWriteBudget> settings_writes) {
  auto [queue_tx, queue_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(kRequestQueueCapacity);
  // The loader gets the receiver subscribed when the connection was opened,
  // so every request decoded since the tray connected is handled.
  auto incoming = connection.take_incoming();
  auto hang_up = connection.take_hang_up();
  auto context = std::make_shared<ClientContext>(std::move(uuid), std::move(config), connection, tenancy,
                                                 std::move(user), telemetry, std::move(account_state),
                                                 std::move(queue_rx));
  context->collect_posture = std::move(collect_posture);
  context->settings_writes = std::move(settings_writes);
  const SharedTrayLogBudget log_budget = connection.log_budget();
  context->log_budget = log_budget;
  const std::uint32_t pid = pid_or_zero(connection);
  MG_TRACE("STARTING ClientConnectionHandler", field("pid", pid));
  // Beside the connection's reader and writer: a request is then read,
  // handled and answered by one thread.
  const base::async::Executor serving = connection.executor();

  std::vector<base::async::AbortHandle> workers;
  for (std::size_t index = 0; index < kWorkers; ++index) {
    workers.push_back(connection_tasks.spawn_on(serving, "client_worker", client_worker(index, context, pid)));
  }
  auto [subscribed, subscribed_signal] = base::async::oneshot::channel<std::monostate>();
  base::async::AbortHandle event_task = connection_tasks.spawn_on(
      serving, "handle_tenancy_event", handle_tenancy_event(context, tenancy, pid, std::move(subscribed)));
  base::async::AbortHandle queue_loader;
  if (incoming) {
    queue_loader = connection_tasks.spawn_on(
        serving, "client_queue_loader",
        client_queue_loader(std::move(*incoming), std::move(queue_tx), event_task));
  }
  workers.push_back(connection_tasks.spawn_on(
      serving, "send_initial_state_task", send_initial_state_task(std::move(context), std::move(subscribed_signal))));
  if (hang_up) {
    std::vector<base::async::AbortHandle> work = workers;
    work.push_back(queue_loader);
    work.push_back(event_task);
    workers.push_back(connection_tasks.spawn_on(serving, "end_work_on_hang_up",
                                                end_work_on_hang_up(std::move(*hang_up), std::move(work))));
  }
  return ClientConnectionHandler(std::move(connection), std::move(telemetry), std::move(queue_loader),
                                 std::move(event_task), std::move(workers));
}

}  // namespace manager::adapters::client_interface
