#pragma once
// Frames on the tray pipe, the same in both directions: a 4-byte big-endian
// payload length, then the payload (one encoded `MessageWrapper`). Nothing
// else: no magic number, no padding; frames follow one another directly.
//
// A frame's bytes may arrive split over any number of reads, and one read may
// hold parts of several frames. A length above `kMaxPayloadSize` is refused
// before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "ipc/message.hpp"
#include "manager/src/platform/pipe_socket.hpp"

namespace ipc {

inline constexpr std::size_t kFrameHeaderSize = 4;

// Appends the frame of `wrapper` to `out`: its length, then its payload.
// False (and nothing appended) when the payload is longer than
// kMaxPayloadSize, which the other end would refuse.
bool append_frame(const MessageWrapper& wrapper, std::vector<std::uint8_t>& out);

// Why no further frame can be read from a connection.
struct FrameError {
  enum class Kind {
    Io,        // the stream failed or ended (also between two frames)
    TooLarge,  // the peer announced more than kMaxPayloadSize
  };
  Kind kind = Kind::Io;
  manager::platform::PipeIoError io;
  std::uint32_t announced = 0;

  std::string message() const;
};

// Reads frames from a connection's read half through one buffer, so that a
// frame usually costs one read and no allocation. A frame may carry a
// password or a one-time code: its bytes are wiped once it has been handed
// out and used (at the next call, or when the reader ends), and no copy is
// left behind where the buffer moves or grows.
class FrameReader {
 public:
  explicit FrameReader(std::unique_ptr<manager::platform::PipeReadHalf> half);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader();

  // The next frame's payload, valid until the next call.
  base::async::Awaitable<base::Result<std::span<const std::uint8_t>, FrameError>> next();

  manager::platform::PipeReadHalf& half() { return *half_; }

 private:
  // Makes room for `needed` bytes from `begin_` on.
  void reserve(std::size_t needed);

  std::unique_ptr<manager::platform::PipeReadHalf> half_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;   // first unread byte
  std::size_t end_ = 0;     // end of the bytes read
  std::size_t handed_ = 0;  // the last frame handed out, just before `begin_`
};

// Writes all of `bytes`, repeating partial writes; a write that accepts no
// bytes fails with "failed to write whole buffer".
base::async::Awaitable<base::Result<void, manager::platform::PipeIoError>> write_all(
    manager::platform::PipeWriteHalf& half, std::span<const std::uint8_t> bytes);

}  // namespace ipc
