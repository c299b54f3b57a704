#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_tasks.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

// A frame buffer that grew past this is given back after its write.
constexpr std::size_t kKeptFrameCapacity = 64 * 1024;

}  // namespace

base::async::Awaitable<base::Result<void>> client_writer_task(
    std::unique_ptr<manager::platform::PipeWriteHalf> half,
    base::async::broadcast::Receiver<MessageWrapper> outgoing) {
  using base::async::broadcast::RecvError;
  std::vector<std::uint8_t> frame;
  while (true) {
    auto next = co_await outgoing.recv();
    if (!next) {
      if (next.error().kind == RecvError::Kind::Lagged) {
        MG_WARN("Writer dropped {} message(s)", next.error().skipped);
        continue;
      }
      co_return base::fail("All senders closed");
    }
    frame.clear();
    if (!append_frame(*next, frame)) {
      // The tray would close the connection on it; the message alone is lost.
      MG_WARN("Unable to serialize message: payload of {} bytes is more than a frame holds ({})",
              message_wrapper_size(*next), kMaxPayloadSize);
      continue;
    }
    MG_TRACE("write({}) {}", frame.size() - kFrameHeaderSize, base::codec::diagnostic(*next));
    auto written = co_await write_all(*half, frame);
    if (!written) {
      MG_INFO("Client disconnected: {}", written.error().message());
      co_return base::Result<void>{};
    }
    if (frame.capacity() > kKeptFrameCapacity) std::vector<std::uint8_t>().swap(frame);
  }
}

}  // namespace ipc
