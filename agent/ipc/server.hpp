#pragma once
// The pipe server: listens on the tray pipe, identifies each client (pid and
// owner SID as the system saw them at connection time), starts the
// connection's reader and writer, and hands the connection on through a
// queue of 4. While the queue is full it accepts no further client; those
// wait in the pipe's backlog.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/error/error.hpp"
#include "ipc/connection.hpp"
#include "ipc/pipe_name.hpp"
#include "manager/src/platform/pipe_socket.hpp"
#include "manager/src/platform/user.hpp"

namespace ipc {

inline constexpr std::size_t kConnectionQueueCapacity = 4;
// After a failed accept: a failure that persists (no file descriptors left)
// must not turn the loop into a busy one.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

using ConnectionSender = base::async::mpsc::Sender<PipeConnection>;
using ConnectionReceiver = base::async::mpsc::Receiver<PipeConnection>;

// The string SID of the account that owns the client process, from the
// credentials taken when it connected; none without them.
std::optional<std::string> client_user_sid(const manager::platform::Accounts& accounts,
                                           const std::optional<manager::platform::PeerCredentials>& peer);

// Opens the pipe and accepts clients until `stop` gets a value or is gone,
// or until `connections` has no receiver. Each connection's reader and
// writer run in `connection_tasks`, whose owner ends them once the loop has
// ended. Ends with ERROR "failed to open
// new socket: " and the reason when another process owns the pipe (the
// agent runs on without trays), and with WARN "rx hung up" when nobody takes
// connections any more. A failed accept is logged WARN "Error accepting
// client " and the loop goes on after kAcceptRetryDelay on `clock`. Each
// connection is given its account's log budget (log_budget.hpp), which the
// loop keeps for as long as it runs.
base::async::Awaitable<void> pipe_server_accept_loop(std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
                                                     std::shared_ptr<const manager::platform::Accounts> accounts,
                                                     base::async::ClockRef clock, ConnectionSender connections,
                                                     base::async::oneshot::Receiver<std::monostate> stop,
                                                     std::shared_ptr<base::async::TaskSet> connection_tasks);

// The pipe server as a component: the owner of its accept loop, of the
// socket the loop creates and of the reader and writer of every connection
// it opened, handed on or not.
class PipeServer {
 public:
  // Starts the accept loop on the plain executor under `executor`, in the
  // caller's log context; the connections come out of the receiver. `clock`
  // must outlive the runtime.
  static std::pair<PipeServer, ConnectionReceiver> start(const base::async::Executor& executor,
                                                         std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
                                                         std::shared_ptr<const manager::platform::Accounts> accounts,
                                                         base::async::Clock& clock);

  PipeServer(PipeServer&&) noexcept = default;
  PipeServer& operator=(PipeServer&&) noexcept = default;

  // Ends the accept loop (aborting it at `deadline`), then the readers and
  // writers of its connections (which closes them, whoever holds them), and
  // removes the socket file.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

  // True once the accept loop has ended (also when it could not open the pipe).
  bool is_finished() const { return tasks_.running() == 0; }

 private:
  PipeServer(base::async::ComponentTasks tasks, std::shared_ptr<base::async::TaskSet> connection_tasks,
             base::async::oneshot::Sender<std::monostate> stop, std::shared_ptr<manager::platform::PipeEndpoint> endpoint)
      : tasks_(std::move(tasks)),
        connection_tasks_(std::move(connection_tasks)),
        stop_(std::move(stop)),
        endpoint_(std::move(endpoint)) {}

  base::async::ComponentTasks tasks_;
  // Spawned into by the accept loop alone; the stop ends them once the loop
  // has ended.
  std::shared_ptr<base::async::TaskSet> connection_tasks_;
  std::optional<base::async::oneshot::Sender<std::monostate>> stop_;
  std::shared_ptr<manager::platform::PipeEndpoint> endpoint_;
};

}  // namespace ipc
