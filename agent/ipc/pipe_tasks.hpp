#pragma once
// The two tasks of every tray connection: the reader turns frames into
// messages on the incoming channel, the writer writes the messages of the
// outgoing queue as frames. `open_pipe_connection` starts them.

#include <atomic>
#include <memory>

#include "base/async/awaitable.hpp"
#include "base/async/mpsc.hpp"
#include "base/error/error.hpp"
#include "ipc/log_budget.hpp"
#include "ipc/message.hpp"
#include "ipc/outgoing.hpp"
#include "manager/src/platform/pipe_socket.hpp"

namespace ipc {

// Reads frames until the stream fails or ends (DEBUG "Client disconnected - "
// and the error), putting each message on `incoming` and reading nothing
// more while that is full. Messages nobody takes any more are dropped. A
// frame that does not decode is skipped with WARN "Unable to deserialize
// message: " and the decoder's error; after 16 such lines a connection's
// further ones are only counted, and the count is logged when it ends. A
// frame announcing more than kMaxPayloadSize ends the connection in both
// directions with a WARN, before anything is allocated for it.
// `ended`, when given, is set as the reader ends (also when aborted), before
// it lets go of its half of the pipe: whoever sees the half closed also sees
// the reader ended. Its WARN lines are held to `log_budget` (none: no limit).
base::async::Awaitable<void> client_reader_task(std::unique_ptr<manager::platform::PipeReadHalf> half,
                                                base::async::mpsc::Sender<MessageWrapper> incoming,
                                                std::shared_ptr<std::atomic<bool>> ended = nullptr,
                                                SharedTrayLogBudget log_budget = {});

// Writes each message of `outgoing` in order. Unasked messages the queue
// dropped are logged WARN "Writer dropped N message(s)" and the writer goes
// on; so does a message whose frame would be larger than kMaxPayloadSize
// (WARN "Unable to serialize message: "), which is dropped; a failed write
// ends it (INFO "Client disconnected: " and the error). Once the queue is
// closed and written out it ends with the error "All senders closed". Its
// lines are held to `log_budget` (none: no limit); drops not logged then are
// added to the next line that is.
base::async::Awaitable<base::Result<void>> client_writer_task(std::unique_ptr<manager::platform::PipeWriteHalf> half,
                                                              std::shared_ptr<OutgoingQueue> outgoing,
                                                              SharedTrayLogBudget log_budget = {});

}  // namespace ipc
