#pragma once
// One tray connected to the pipe, and the ways to send it something.
//
// Each connection has a queue of kIncomingCapacity `MessageWrapper`s for
// what comes in, fed by the connection's reader task (client_reader_task),
// which stops reading the pipe while the queue is full, and an
// outgoing queue (outgoing.hpp) drained by its writer task
// (client_writer_task). Sending never waits: replies to the tray's requests
// are kept until written, and what the agent sends unasked gives way to
// newer messages when the writer falls behind. The reader and the writer end independently (the client
// closing the pipe ends the reader; a failed write or the last sender gone
// ends the writer), and the connection counts as alive while neither has
// ended.
//
// A `PipeConnection` is copied freely: copies share the two tasks and send on
// the same outgoing queue. The tasks are aborted, and the pipe closed at
// once (not when the aborted tasks next run), when the last copy is gone.
// They belong to the task set they were started in (the pipe server's),
// whose owner ends them and waits for them at its stop, whoever still holds
// a copy. Only the original holds the receiver of the incoming channel,
// made before the reader started, so that no frame is lost before a handler
// takes it (`take_incoming`), and the receiver that learns when the reader
// ends (`take_hang_up`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/awaitable.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "ipc/log_budget.hpp"
#include "ipc/message.hpp"
#include "ipc/outgoing.hpp"
#include "manager/src/platform/pipe_socket.hpp"

namespace ipc {

// Decoded requests waiting for the tray's handler: each may be as large as
// a frame, so a tray whose requests wait is not read further.
inline constexpr std::size_t kIncomingCapacity = 1;

class PipeConnection {
 public:
  using Incoming = base::async::mpsc::Receiver<MessageWrapper>;
  // Never gets a value: its `recv` fails once the reader has ended.
  using HangUp = base::async::oneshot::Receiver<std::monostate>;

  PipeConnection(const PipeConnection& other);
  PipeConnection& operator=(const PipeConnection& other);
  PipeConnection(PipeConnection&&) noexcept = default;
  PipeConnection& operator=(PipeConnection&&) noexcept = default;
  ~PipeConnection();

  // The string SID of the client process's owner; none when unknown.
  const std::optional<std::string>& uid() const;
  // The client's process id; none when the pipe did not tell.
  std::optional<std::uint32_t> pid() const;
  // The log budget of the client's account, which every line the
  // connection's input causes is charged to; none: no limit.
  const SharedTrayLogBudget& log_budget() const;

  // True while neither the reader nor the writer has ended.
  bool alive() const;
  // Where the reader and the writer run: the work that answers the tray
  // runs there too, beside them.
  const base::async::Executor& executor() const;

  // The receiver subscribed when the connection was opened (every frame
  // decoded since), once; none afterwards and on copies.
  std::optional<Incoming> take_incoming();
  // The receiver whose `recv` returns once the reader has ended (the tray
  // hung up or broke the framing, or the connection was closed), once; none
  // afterwards and on copies.
  std::optional<HangUp> take_hang_up();

  // Aborts the reader and the writer and closes the pipe at once for every
  // copy, however long the tasks take to unwind: what is still queued for
  // the tray is not written.
  void close() const;

  // Puts `wrapper` on the outgoing queue as `kind`. With no writer any more
  // it logs TRACE "Error sending message channel closed" and drops it.
  void send(MessageWrapper wrapper, OutgoingQueue::Kind kind) const;
  // Returns once the tray's replies leave room for another request's
  // (outgoing.hpp), or the connection is closed.
  base::async::Awaitable<void> wait_for_room() const;

  struct Tasks;

 private:
  friend PipeConnection open_pipe_connection(base::async::TaskSet& tasks, const base::async::Executor& executor,
                                             manager::platform::AcceptedPipe pipe, std::optional<std::string> uid,
                                             std::optional<std::uint32_t> pid, SharedTrayLogBudget log_budget);
  PipeConnection(std::shared_ptr<const Tasks> tasks, std::optional<Incoming> incoming, std::optional<HangUp> hang_up);

  std::shared_ptr<const Tasks> tasks_;
  std::optional<Incoming> incoming_;
  std::optional<HangUp> hang_up_;
};

// Starts the reader and the writer of an accepted pipe in `tasks`, to run
// on `executor`, and returns its connection; the lines they write are held
// to `log_budget` (none: no limit). Does not fail.
PipeConnection open_pipe_connection(base::async::TaskSet& tasks, const base::async::Executor& executor,
                                    manager::platform::AcceptedPipe pipe, std::optional<std::string> uid,
                                    std::optional<std::uint32_t> pid, SharedTrayLogBudget log_budget = {});

// `connection.alive()`, under the name the rest of the tray interface uses.
inline bool pipe_connection_alive(const PipeConnection& connection) { return connection.alive(); }

// A reply: `message` with the request's id.
void pipe_send_reply(const PipeConnection& connection, Message message, std::uint32_t request_id);
// Anything else the agent sends: `message` with a fresh odd id.
void pipe_send_unsolicited(const PipeConnection& connection, Message message);
// A `Connection` message with a fresh odd id.
void send_to_client(const PipeConnection& connection, Connection record);

}  // namespace ipc
