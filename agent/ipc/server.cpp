#include "ipc/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

using manager::platform::AcceptedPipe;
using manager::platform::PipeIoError;
using StopSignal = base::async::oneshot::Receiver<std::monostate>;

// The next client, or none once the stop signal came (or its sender went).
// A client the kernel had queued when the stop won stays in the backlog and
// is closed with the listener.
base::async::Awaitable<std::optional<base::Result<AcceptedPipe, PipeIoError>>> accept_or_stop(
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the accept loop, which owns both
    manager::platform::PipeListener& listener, const base::async::Executor& on, StopSignal& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto which = co_await (listener.accept(on) || stop.recv());
  if (which.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

}  // namespace

std::optional<std::string> client_user_sid(const manager::platform::Accounts& accounts,
                                           const std::optional<manager::platform::PeerCredentials>& peer) {
  if (!peer) return std::nullopt;
  return accounts.uid_to_sid(peer->uid);
}

base::async::Awaitable<void> pipe_server_accept_loop(std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
                                                     std::shared_ptr<const manager::platform::Accounts> accounts,
                                                     base::async::ClockRef clock, ConnectionSender connections,
                                                     StopSignal stop,
                                                     std::shared_ptr<base::async::TaskSet> connection_tasks) {
  const base::async::Executor executor = co_await base::async::current_executor();
  auto listener = endpoint->open(executor);
  if (!listener) {
    MG_ERROR("failed to open new socket: {}", listener.error().message());
    co_return;
  }
  TrayLogBudgets log_budgets(clock);
  while (true) {
    // Each tray is served on a loop of its own where the runtime has them,
    // so that trays are answered side by side.
    const base::async::Executor serving = base::async::serving_executor(executor);
    auto accepted = co_await accept_or_stop(**listener, serving, stop);
    if (!accepted) co_return;
    if (!*accepted) {
      MG_WARN("Error accepting client {}", accepted->error().message());
      co_await base::async::sleep(clock, kAcceptRetryDelay);
      continue;
    }
    AcceptedPipe pipe = std::move(**accepted);
    std::optional<std::uint32_t> pid;
    if (pipe.peer) pid = pipe.peer->pid;
    std::optional<std::string> uid = client_user_sid(*accounts, pipe.peer);
    MG_DEBUG("Client connected uid: {}, pid {}", base::codec::diagnostic(uid), base::codec::diagnostic(pid));
    SharedTrayLogBudget log_budget = log_budgets.of(uid);
    PipeConnection connection =
        open_pipe_connection(*connection_tasks, serving, std::move(pipe), std::move(uid), pid, std::move(log_budget));
    if (!co_await connections.send(std::move(connection))) {
      MG_WARN("rx hung up");
      co_return;
    }
  }
}

std::pair<PipeServer, ConnectionReceiver> PipeServer::start(
    const base::async::Executor& executor, std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
    std::shared_ptr<const manager::platform::Accounts> accounts, base::async::Clock& clock) {
  auto [sender, receiver] = base::async::mpsc::channel<PipeConnection>(kConnectionQueueCapacity);
  auto [stop_tx, stop_rx] = base::async::oneshot::channel<std::monostate>();
  base::async::ComponentTasks tasks(executor, clock, "pipe server");
  auto connection_tasks = std::make_shared<base::async::TaskSet>(tasks.executor());
  tasks.spawn("ipc::pipe_server_accept_loop", pipe_server_accept_loop(endpoint, std::move(accounts), clock,
                                                                      std::move(sender), std::move(stop_rx),
                                                                      connection_tasks));
  return {PipeServer(std::move(tasks), std::move(connection_tasks), std::move(stop_tx), std::move(endpoint)),
          std::move(receiver)};
}

base::async::Awaitable<void> PipeServer::stop(base::async::Deadline deadline) {
  if (stop_) {
    (void)std::move(*stop_).send(std::monostate{});
    stop_.reset();
  }
  co_await tasks_.finish(deadline);
  // The connections take no command: each reader waits on its tray. Aborted,
  // they close their pipes as they unwind, and are waited for.
  if (connection_tasks_) {
    connection_tasks_->abort_all();
    if (!co_await base::async::timeout(tasks_.clock(), base::async::ComponentTasks::kAbortGrace,
                                       connection_tasks_->join_all())) {
      MG_WARN("pipe server: {} connection task(s) did not end after the abort, left behind",
              connection_tasks_->running());
    }
  }
  if (endpoint_) endpoint_->remove();
}

}  // namespace ipc
