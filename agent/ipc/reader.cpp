#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_tasks.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

// Undecodable frames of one connection logged one by one; a tray sending
// nothing else would otherwise write a line for every few bytes it sends.
constexpr std::size_t kLoggedBadFrames = 16;

// Sets the flag when destroyed; declared after the frame reader, it goes
// before the reader's half does.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() {
    if (ended) ended->store(true);
  }
};

}  // namespace

base::async::Awaitable<void> client_reader_task(std::unique_ptr<manager::platform::PipeReadHalf> half,
                                                base::async::mpsc::Sender<MessageWrapper> incoming,
                                                std::shared_ptr<std::atomic<bool>> ended,
                                                SharedTrayLogBudget log_budget) {
  FrameReader frames(std::move(half));
  const EndMark end_mark{std::move(ended)};
  std::size_t bad_frames = 0;
  while (true) {
    auto frame = co_await frames.next();
    if (!frame) {
      if (frame.error().kind == FrameError::Kind::TooLarge) {
        // Reading on would mean holding or skipping up to 4 GiB for one
        // message; the peer is not speaking the protocol.
        if (within_log_budget(log_budget, frame.error().message().size())) {
          MG_WARN("Closing client connection: {}", frame.error().message());
        }
        frames.half().shutdown();
      } else {
        MG_DEBUG("Client disconnected - {}", frame.error().message());
      }
      if (bad_frames > kLoggedBadFrames && within_log_budget(log_budget, 0)) {
        MG_WARN("{} undecodable frames of this client in all", bad_frames);
      }
      co_return;
    }
    auto wrapper = deserialize_message_wrapper(*frame);
    if (!wrapper) {
      ++bad_frames;
      if (bad_frames <= kLoggedBadFrames) {
        if (within_log_budget(log_budget, wrapper.error().message().size())) {
          MG_WARN("Unable to deserialize message: {}", wrapper.error().message());
        }
      } else if (bad_frames == kLoggedBadFrames + 1 && within_log_budget(log_budget, 0)) {
        MG_WARN("Further undecodable frames of this client are counted, not logged");
      }
      continue;
    }
    MG_TRACE("read({}) {}", frame->size(), base::codec::cut_log_text(base::codec::diagnostic(*wrapper)));
    // Waits for room: a tray whose requests wait is not read further, so
    // what it sends meanwhile stays in its own pipe. Nobody listening: the
    // message is dropped, as a tray nobody serves.
    (void)co_await incoming.send(std::move(*wrapper));
  }
}

}  // namespace ipc
