#include "ipc/connection.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "ipc/message_id.hpp"
#include "ipc/pipe_tasks.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

// The reader, holding `hang_up` until it ends: its receiver then learns of
// the end, however the reader ended.
base::async::Awaitable<void> read_until_hang_up(std::unique_ptr<manager::platform::PipeReadHalf> half,
                                                base::async::mpsc::Sender<MessageWrapper> incoming,
                                                std::shared_ptr<std::atomic<bool>> ended,
                                                base::async::oneshot::Sender<std::monostate> hang_up,
                                                SharedTrayLogBudget log_budget) {
  const base::async::oneshot::Sender<std::monostate> held = std::move(hang_up);
  co_await client_reader_task(std::move(half), std::move(incoming), std::move(ended), std::move(log_budget));
}

// The writer, as a task of the set: its error says only why it ended, which
// it has logged where that matters.
base::async::Awaitable<void> write_until_ended(std::unique_ptr<manager::platform::PipeWriteHalf> half,
                                               std::shared_ptr<OutgoingQueue> outgoing, SharedTrayLogBudget log_budget) {
  // However it ends (aborted too): nothing more is queued for a writer that
  // is gone, and nobody waits for it to make room.
  struct CloseOnExit {
    std::shared_ptr<OutgoingQueue> queue;
    ~CloseOnExit() { queue->close(); }
  };
  const CloseOnExit close_on_exit{outgoing};
  (void)co_await client_writer_task(std::move(half), std::move(outgoing), std::move(log_budget));
}

}  // namespace

// Shared by every copy of a connection; the last copy gone aborts both tasks
// and closes the pipe. The set they run in waits for them.
struct PipeConnection::Tasks {
  base::async::Executor executor;
  std::optional<std::string> uid;
  std::optional<std::uint32_t> pid;
  SharedTrayLogBudget log_budget;
  // What the copies send; closed with the last of them.
  std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
  base::async::AbortHandle reader;
  base::async::AbortHandle writer;
  // Set by the reader before its half of the pipe is closed; the task
  // itself counts as finished only a little later.
  std::shared_ptr<std::atomic<bool>> reader_ended = std::make_shared<std::atomic<bool>>(false);
  // The aborted tasks let go of the pipe only once their loop runs them,
  // which a busy loop may not do for long: the pipe is closed here and now.
  std::shared_ptr<manager::platform::PipeCloser> closer;

  void close() const {
    reader.abort();
    writer.abort();
    if (closer) closer->close();
  }

  ~Tasks() {
    outgoing->close();
    close();
  }
};

PipeConnection::PipeConnection(std::shared_ptr<const Tasks> tasks, std::optional<Incoming> incoming,
                               std::optional<HangUp> hang_up)
    : tasks_(std::move(tasks)), incoming_(std::move(incoming)), hang_up_(std::move(hang_up)) {}

PipeConnection::PipeConnection(const PipeConnection& other) : tasks_(other.tasks_) {}

PipeConnection& PipeConnection::operator=(const PipeConnection& other) {
  if (this != &other) *this = PipeConnection(other);
  return *this;
}

PipeConnection::~PipeConnection() = default;

const std::optional<std::string>& PipeConnection::uid() const { return tasks_->uid; }

std::optional<std::uint32_t> PipeConnection::pid() const { return tasks_->pid; }

const SharedTrayLogBudget& PipeConnection::log_budget() const { return tasks_->log_budget; }

const base::async::Executor& PipeConnection::executor() const { return tasks_->executor; }

bool PipeConnection::alive() const {
  return !tasks_->reader_ended->load() && !tasks_->reader.is_finished() && !tasks_->writer.is_finished();
}

std::optional<PipeConnection::Incoming> PipeConnection::take_incoming() {
  std::optional<Incoming> taken = std::move(incoming_);
  incoming_.reset();
  return taken;
}

std::optional<PipeConnection::HangUp> PipeConnection::take_hang_up() {
  std::optional<HangUp> taken = std::move(hang_up_);
  hang_up_.reset();
  return taken;
}

void PipeConnection::close() const { tasks_->close(); }

void PipeConnection::send(MessageWrapper wrapper, OutgoingQueue::Kind kind) const {
  if (!tasks_->outgoing->push(std::move(wrapper), kind)) MG_TRACE("Error sending message channel closed");
}

base::async::Awaitable<void> PipeConnection::wait_for_room() const {
  // Held: the last copy could go while this waits.
  const std::shared_ptr<OutgoingQueue> outgoing = tasks_->outgoing;
  co_await outgoing->wait_for_room();
}

PipeConnection open_pipe_connection(base::async::TaskSet& tasks, const base::async::Executor& executor,
                                    manager::platform::AcceptedPipe pipe, std::optional<std::string> uid,
                                    std::optional<std::uint32_t> pid, SharedTrayLogBudget log_budget) {
  // Both receivers exist before either task runs, so nothing the tray sends
  // or the agent queues is lost for want of a receiver.
  auto [reader_tx, incoming] = base::async::mpsc::channel<MessageWrapper>(kIncomingCapacity);
  auto [hang_up_tx, hang_up] = base::async::oneshot::channel<std::monostate>();
  // Built in place: a temporary Tasks would abort both tasks when destroyed.
  auto shared = std::make_shared<PipeConnection::Tasks>();
  shared->closer = std::move(pipe.closer);
  shared->reader = tasks.spawn_on(
      executor, "ipc::client_reader_task",
      read_until_hang_up(std::move(pipe.read), std::move(reader_tx), shared->reader_ended, std::move(hang_up_tx),
                         log_budget));
  shared->writer = tasks.spawn_on(executor, "ipc::client_writer_task",
                                  write_until_ended(std::move(pipe.write), shared->outgoing, log_budget));
  shared->executor = executor;
  shared->uid = std::move(uid);
  shared->pid = pid;
  shared->log_budget = std::move(log_budget);
  return PipeConnection(std::move(shared), std::move(incoming), std::move(hang_up));
}

void pipe_send_reply(const PipeConnection& connection, Message message, std::uint32_t request_id) {
  connection.send(MessageWrapper{std::move(message), new_message_id(request_id)}, OutgoingQueue::Kind::Reply);
}

void pipe_send_unsolicited(const PipeConnection& connection, Message message) {
  connection.send(MessageWrapper{std::move(message), new_message_id(std::nullopt)}, OutgoingQueue::Kind::Unsolicited);
}

void send_to_client(const PipeConnection& connection, Connection record) {
  pipe_send_unsolicited(connection, msg::Connection{Box<Connection>(std::move(record))});
}

}  // namespace ipc
