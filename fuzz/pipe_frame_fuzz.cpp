// A tray's byte stream as the pipe server reads it: frames split over reads
// of any size. The first byte picks the sizes of the reads; the rest is
// the stream. The reader must give exactly the frames a plain walk over the
// whole stream finds, refuse an announced length above the limit before
// taking the payload, and end with the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/frame.hpp"

namespace {

namespace platform = manager::platform;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the stream in reads whose sizes cycle through a pattern.
class ScriptedHalf final : public platform::PipeReadHalf {
 public:
  ScriptedHalf(std::span<const std::uint8_t> stream, std::uint8_t pattern) : stream_(stream), pattern_(pattern) {}

  base::async::Awaitable<base::Result<std::size_t, platform::PipeIoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    check(!buffer.empty());
    static constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 7, 64, 4096};
    const std::size_t most = kSizes[(pattern_ >> (2 * (reads_++ % 4))) & 7];
    const std::size_t n = std::min({most, buffer.size(), stream_.size()});
    std::copy_n(stream_.begin(), n, buffer.begin());
    stream_ = stream_.subspan(n);
    co_return n;
  }
  void shutdown() override {}

 private:
  std::span<const std::uint8_t> stream_;
  std::uint8_t pattern_;
  std::size_t reads_ = 0;
};

std::uint32_t length_at(std::span<const std::uint8_t> s) {
  return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) | std::uint32_t{s[3]};
}

base::async::Awaitable<void> read_all(std::span<const std::uint8_t> stream, std::uint8_t pattern) {
  ipc::FrameReader reader(std::make_unique<ScriptedHalf>(stream, pattern));
  std::span<const std::uint8_t> rest = stream;
  while (true) {
    auto frame = co_await reader.next();
    if (rest.size() >= ipc::kFrameHeaderSize && length_at(rest) > ipc::kMaxPayloadSize) {
      check(!frame && frame.error().kind == ipc::FrameError::Kind::TooLarge &&
            frame.error().announced == length_at(rest));
      co_return;
    }
    if (rest.size() < ipc::kFrameHeaderSize || rest.size() - ipc::kFrameHeaderSize < length_at(rest)) {
      // The stream ends between frames or inside one.
      check(!frame && frame.error().kind == ipc::FrameError::Kind::Io &&
            frame.error().io == platform::PipeIoError::early_eof());
      co_return;
    }
    const auto expected = rest.subspan(ipc::kFrameHeaderSize, length_at(rest));
    check(frame && std::ranges::equal(*frame, expected));
    rest = rest.subspan(ipc::kFrameHeaderSize + expected.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context context;
  bool done = false;
  boost::asio::co_spawn(context, read_all(std::span(data + 1, size - 1), data[0]), [&](std::exception_ptr failure) {
    check(!failure);
    done = true;
  });
  context.run();
  check(done);
  return 0;
}
