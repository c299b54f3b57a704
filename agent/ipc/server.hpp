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

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/task.hpp"
#include "base/error/error.hpp"
#include "ipc/connection.hpp"
#include "manager/src/platform/pipe_socket.hpp"
#include "manager/src/platform/user.hpp"

namespace ipc {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\com.zelkorin.mg)";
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

// Opens the pipe (ending with "failed to open new socket" when another
// process owns it) and accepts clients until `connections` has no receiver
// ("rx hung up"). A failed accept is logged WARN "Error accepting client "
// and the loop goes on after kAcceptRetryDelay on `clock`.
base::async::Awaitable<base::Result<void>> pipe_server_accept_loop(
    std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
    std::shared_ptr<const manager::platform::Accounts> accounts, base::async::Clock& clock,
    ConnectionSender connections);

// Owns the pipe server's accept loop and the socket it creates.
class PipeServer {
 public:
  // Starts the accept loop; the connections come out of the receiver.
  // `clock` must outlive the server.
  static std::pair<PipeServer, ConnectionReceiver> start(const base::async::Executor& executor,
                                                         std::shared_ptr<manager::platform::PipeEndpoint> endpoint,
                                                         std::shared_ptr<const manager::platform::Accounts> accounts,
                                                         base::async::Clock& clock);

  PipeServer(PipeServer&&) noexcept = default;
  PipeServer& operator=(PipeServer&&) noexcept = default;
  // Aborts the accept loop; the socket stays until `stop`.
  ~PipeServer();

  // Ends the accept loop, waits for it, and removes the socket file. The
  // connections already handed on are not touched.
  base::async::Awaitable<void> stop();

  // True once the accept loop has ended (also when it could not open the pipe).
  bool is_finished() const { return task_.is_finished(); }

 private:
  PipeServer(base::async::Task<base::Result<void>> task, std::shared_ptr<manager::platform::PipeEndpoint> endpoint)
      : task_(std::move(task)), endpoint_(std::move(endpoint)) {}

  base::async::Task<base::Result<void>> task_;
  std::shared_ptr<manager::platform::PipeEndpoint> endpoint_;
};

}  // namespace ipc
