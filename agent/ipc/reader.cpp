#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_tasks.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

}  // namespace

base::async::Awaitable<void> client_reader_task(std::unique_ptr<manager::platform::PipeReadHalf> half,
                                                base::async::broadcast::Sender<MessageWrapper> incoming) {
  FrameReader frames(std::move(half));
  while (true) {
    auto frame = co_await frames.next();
    if (!frame) {
      if (frame.error().kind == FrameError::Kind::TooLarge) {
        // Reading on would mean holding or skipping up to 4 GiB for one
        // message; the peer is not speaking the protocol.
        MG_WARN("Closing client connection: {}", frame.error().message());
        frames.half().shutdown();
      } else {
        MG_DEBUG("Client disconnected - {}", frame.error().message());
      }
      co_return;
    }
    auto wrapper = deserialize_message_wrapper(*frame);
    if (!wrapper) {
      MG_WARN("Unable to deserialize message: {}", wrapper.error().message());
      continue;
    }
    MG_TRACE("read({}) {}", frame->size(), base::codec::cut_log_text(base::codec::diagnostic(*wrapper)));
    // Nobody listening: the message is dropped, as a tray nobody serves.
    (void)incoming.send(std::move(*wrapper));
  }
}

}  // namespace ipc
