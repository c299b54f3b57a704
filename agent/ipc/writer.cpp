#include <utility>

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

base::async::Awaitable<base::Result<void>> client_writer_task(std::unique_ptr<manager::platform::PipeWriteHalf> half,
                                                              std::shared_ptr<OutgoingQueue> outgoing,
                                                              SharedTrayLogBudget log_budget) {
  std::vector<std::uint8_t> frame;
  // Lost to a tray that does not read, not logged yet.
  std::uint64_t unreported = 0;
  while (true) {
    auto taken = co_await outgoing->pop();
    if (!taken) co_return base::fail("All senders closed");
    if (taken->dropped > 0) {
      unreported += taken->dropped;
      if (within_log_budget(log_budget, 0)) MG_WARN("Writer dropped {} message(s)", std::exchange(unreported, 0));
    }
    const MessageWrapper& next = taken->message;
    frame.clear();
    if (!append_frame(next, frame)) {
      // The tray would close the connection on it; the message alone is lost.
      if (within_log_budget(log_budget, 0)) {
        MG_WARN("Unable to serialize message: payload of {} bytes is more than a frame holds ({})",
                message_wrapper_size(next), kMaxPayloadSize);
      }
      continue;
    }
    MG_TRACE("write({}) {}", frame.size() - kFrameHeaderSize, base::codec::diagnostic(next));
    auto written = co_await write_all(*half, frame);
    if (!written) {
      if (within_log_budget(log_budget, written.error().message().size())) {
        MG_INFO("Client disconnected: {}", written.error().message());
      }
      co_return base::Result<void>{};
    }
    if (frame.capacity() > kKeptFrameCapacity) std::vector<std::uint8_t>().swap(frame);
  }
}

}  // namespace ipc
