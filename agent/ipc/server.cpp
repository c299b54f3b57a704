#include "ipc/server.hpp"

#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

}  // namespace

std::optional<std::string> client_user_sid(const manager::platform::Accounts& accounts,
                                           const std::optional<manager::platform::PeerCredentials>& peer) {
  if (!peer) return std::nullopt;
  return accounts.uid_to_sid(peer->uid);
}

base::async::Awaitable<base::Result<void>> pipe_server_accept_loop(
    std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
    std::shared_ptr<const manager::platform::Accounts> accounts, base::async::Clock& clock,
    ConnectionSender connections) {
  const base::async::Executor executor = co_await base::async::current_executor();
  auto listener = endpoint->open(executor);
  if (!listener) {
    MG_ERROR("failed to open new socket: {}", listener.error().message());
    co_return base::fail("failed to open new socket", base::Error(listener.error().message()));
  }
  while (true) {
    auto accepted = co_await (*listener)->accept();
    if (!accepted) {
      MG_WARN("Error accepting client {}", accepted.error().message());
      co_await base::async::sleep(clock, kAcceptRetryDelay);
      continue;
    }
    std::optional<std::uint32_t> pid;
    if (accepted->peer) pid = accepted->peer->pid;
    std::optional<std::string> uid = client_user_sid(*accounts, accepted->peer);
    MG_DEBUG("Client connected uid: {}, pid {}", base::codec::diagnostic(uid), base::codec::diagnostic(pid));
    PipeConnection connection = open_pipe_connection(executor, std::move(*accepted), std::move(uid), pid);
    auto sent = co_await connections.send(std::move(connection));
    if (!sent) co_return base::fail("rx hung up");
  }
}

std::pair<PipeServer, ConnectionReceiver> PipeServer::start(
    const base::async::Executor& executor, std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
    std::shared_ptr<const manager::platform::Accounts> accounts, base::async::Clock& clock) {
  auto [sender, receiver] = base::async::mpsc::channel<PipeConnection>(kConnectionQueueCapacity);
  auto task = base::async::spawn(executor, "ipc::pipe_server_accept_loop",
                                 pipe_server_accept_loop(endpoint, std::move(accounts), clock, std::move(sender)));
  return {PipeServer(std::move(task), std::move(endpoint)), std::move(receiver)};
}

PipeServer::~PipeServer() { task_.abort(); }

base::async::Awaitable<void> PipeServer::stop() {
  if (task_.valid()) {
    task_.abort();
    (void)co_await task_.join();
  }
  if (endpoint_) endpoint_->remove();
}

}  // namespace ipc
