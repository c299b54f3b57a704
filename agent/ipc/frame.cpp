/*
 * Turns messages into length-prefixed frames and takes them apart again through one reused buffer.
 * The reader's unread bytes lie between begin_ and end_, and the frame handed out last lies just
 * before begin_. Each next() wipes that frame, then loops: it returns a frame if a complete one is
 * buffered, otherwise it has reserve() make room and reads more. On the sending side, append_frame
 * builds the bytes and write_all pushes them out.
 */
#include "ipc/frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/secret/secret.hpp"

namespace ipc {
namespace {

// Room for a few ordinary frames; a larger frame grows the buffer for as
// long as it takes to read it.
constexpr std::size_t kBufferSize = 4096;

std::uint32_t read_length(const std::uint8_t* p) {
  // Each byte is widened before its shift, so a high first byte cannot reach the sign bit of an
  // int. 00 00 01 02 gives 258.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

bool append_frame(const MessageWrapper& wrapper, std::vector<std::uint8_t>& out) {
  const std::size_t size = message_wrapper_size(wrapper);
  // Checked before `out` is touched, which is what keeps it unchanged on failure.
  if (size > kMaxPayloadSize) return false;
  const std::uint32_t length = static_cast<std::uint32_t>(size);
  const std::uint8_t header[kFrameHeaderSize] = {static_cast<std::uint8_t>(length >> 24),
                                                 static_cast<std::uint8_t>(length >> 16),
                                                 static_cast<std::uint8_t>(length >> 8),
                                                 static_cast<std::uint8_t>(length)};
  out.insert(out.end(), header, header + kFrameHeaderSize);
  serialize_message_wrapper(wrapper, size, out);
  return true;
}

std::string FrameError::message() const {
  if (kind == Kind::TooLarge) {
    return fmt::format("frame of {} bytes announced, more than {}", announced, kMaxPayloadSize);
  }
  return io.message();
}

FrameReader::FrameReader(std::unique_ptr<manager::platform::PipeReadHalf> half)
    : half_(std::move(half)), buffer_(kBufferSize) {}

FrameReader::~FrameReader() { base::wipe_bytes(buffer_.data(), buffer_.size()); }

void FrameReader::reserve(std::size_t needed) {
  // For example, with 4096 bytes, begin_ at 4090 and 12 needed, the frame would end at 4102, so
  // the unread bytes must move.
  if (begin_ + needed <= buffer_.size()) return;
  // Keep the unread bytes at the front, then grow only if they still do
  // not fit.
  if (begin_ > 0) {
    const std::size_t unread = end_ - begin_;
    std::memmove(buffer_.data(), buffer_.data() + begin_, unread);
    // What the move left behind past the unread bytes.
    base::wipe_bytes(buffer_.data() + unread, end_ - unread);
    end_ = unread;
    begin_ = 0;
  }
  if (needed > buffer_.size()) {
    // A separate vector instead of a resize, which could free the old storage with its bytes still
    // in it.
    std::vector<std::uint8_t> grown(needed);
    std::memcpy(grown.data(), buffer_.data(), end_);
    base::wipe_bytes(buffer_.data(), buffer_.size());
    buffer_.swap(grown);
  }
}

base::async::Awaitable<base::Result<std::span<const std::uint8_t>, FrameError>> FrameReader::next() {
  // The frame handed out last has been used.
  base::wipe_bytes(buffer_.data() + begin_ - handed_, handed_);
  // Must be cleared before begin_ is reset or reserve() moves the bytes, or a later wipe would hit
  // the wrong range.
  handed_ = 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Give back what one large frame took.
    if (buffer_.size() > kBufferSize) {
      base::wipe_bytes(buffer_.data(), buffer_.size());
      std::vector<std::uint8_t>(kBufferSize).swap(buffer_);
    }
  }
  std::size_t needed = kFrameHeaderSize;
  while (true) {
    const std::size_t available = end_ - begin_;
    if (available >= kFrameHeaderSize) {
      const std::uint32_t length = read_length(buffer_.data() + begin_);
      // Nothing is consumed here, so another call would report the same error again.
      if (length > kMaxPayloadSize) {
        co_return std::unexpected(FrameError{.kind = FrameError::Kind::TooLarge, .io = {}, .announced = length});
      }
      needed = kFrameHeaderSize + length;
      if (available >= needed) {
        std::span<const std::uint8_t> payload(buffer_.data() + begin_ + kFrameHeaderSize, length);
        begin_ += needed;
        handed_ = needed;
        co_return payload;
      }
    }
    // Here `needed` exceeds what is available, so the read below gets at least one free byte, and
    // a result of zero means the end of the stream.
    reserve(needed);
    auto got = co_await half_->read_some(std::span(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) co_return std::unexpected(FrameError{.kind = FrameError::Kind::Io, .io = got.error(), .announced = 0});
    if (*got == 0) {
      co_return std::unexpected(
          FrameError{.kind = FrameError::Kind::Io, .io = manager::platform::PipeIoError::early_eof(), .announced = 0});
    }
    end_ += *got;
  }
}

base::async::Awaitable<base::Result<void, manager::platform::PipeIoError>> write_all(
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its caller, which owns the half
    manager::platform::PipeWriteHalf& half, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = co_await half.write_some(bytes);
    if (!wrote) co_return std::unexpected(wrote.error());
    // Without this, a write that accepts nothing would repeat forever.
    if (*wrote == 0) co_return std::unexpected(manager::platform::PipeIoError::write_zero());
    bytes = bytes.subspan(*wrote);
  }
  co_return base::Result<void, manager::platform::PipeIoError>{};
}

}  // namespace ipc
