#pragma once
// The tray pipe's endpoint: where tray applications connect, and the byte
// streams of the connected trays.
//
// On Linux the pipe "\\.\pipe\<name>" is a Unix stream socket named <name>
// in the pipe folder (`pipe_directory()`), mode 0666 so that every local
// account can connect; the folder belongs to the agent's user and nobody
// else may write to it. The peer's pid and uid are taken when it connects
// (SO_PEERCRED), never looked up later, so a process id reused meanwhile
// cannot lend its owner to the connection.
//
// A connected pipe comes as two halves that may be used by two tasks at
// once: one reads, the other writes. The connection is closed when both
// halves are gone, or earlier by its closer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/pipe_directory.hpp"

namespace manager::platform {

// An I/O failure on the pipe with the system's text.
struct PipeIoError {
  int code = 0;  // errno; 0 for the conditions below without one
  std::string text;

  // "Connection reset by peer (os error 104)"; the text alone without a code.
  std::string message() const;

  static PipeIoError from_errno(int err);
  // The stream ended inside a frame.
  static PipeIoError early_eof();
  // A write that accepted no bytes.
  static PipeIoError write_zero();

  friend bool operator==(const PipeIoError&, const PipeIoError&) = default;
};

class PipeReadHalf {
 public:
  virtual ~PipeReadHalf() = default;
  // Reads what is there (at least one byte, waiting for it), or 0 at the end
  // of the stream. Cancel-safe: a cancelled read takes nothing.
  virtual base::async::Awaitable<base::Result<std::size_t, PipeIoError>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Ends the connection in both directions at once: the peer sees the end
  // of the stream, and further reads and writes on either half fail.
  virtual void shutdown() = 0;
};

class PipeWriteHalf {
 public:
  virtual ~PipeWriteHalf() = default;
  // Writes some of `bytes` (waiting for room) and gives how many.
  virtual base::async::Awaitable<base::Result<std::size_t, PipeIoError>> write_some(
      std::span<const std::uint8_t> bytes) = 0;
};

// Who connected, as the system saw it at connection time.
struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;

  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// Closes a connected pipe from outside its halves, which tasks may be using
// on another thread at that moment: its owner need not wait for them to
// let go of it.
class PipeCloser {
 public:
  virtual ~PipeCloser() = default;
  // Releases the pipe's descriptors now; the peer sees the end of the
  // stream. What either half waits for, and whatever it is asked to do
  // afterwards, ends as an abort does (operation_aborted). Thread-safe;
  // idempotent; does nothing once both halves are gone.
  virtual void close() = 0;
};

struct AcceptedPipe {
  std::unique_ptr<PipeReadHalf> read;
  std::unique_ptr<PipeWriteHalf> write;
  // None where the halves hold nothing of the system's (in-process pipes).
  std::shared_ptr<PipeCloser> closer;
  // None when the system could not tell.
  std::optional<PeerCredentials> peer;
};

// A listening pipe. Used by one task; dropping it stops listening.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // The next client, whose pipe does its I/O on `on` (an executor of the
  // same runtime; the listener's own when it is the same). An error concerns
  // this attempt only; the listener still listens. Cancel-safe.
  virtual base::async::Awaitable<base::Result<AcceptedPipe, PipeIoError>> accept(base::async::Executor on) = 0;
};

// A pipe name and where it lives, before anything exists in the system.
class PipeEndpoint {
 public:
  virtual ~PipeEndpoint() = default;

  // Creates the pipe and starts listening, on `executor`. Fails when another
  // process is listening on it already (the first instance owns the name);
  // a leftover of a process that ended is replaced.
  virtual base::Result<std::unique_ptr<PipeListener>, PipeIoError> open(const base::async::Executor& executor) = 0;

  // Removes what `open` created in the system (the socket file), unless
  // something else has taken its place since. Call it after the listener is
  // gone; idempotent.
  virtual void remove() = 0;
};

// The endpoint of the pipe "\\.\pipe\<name>" in `directory`: the socket
// "<directory>/<name>" (the name is the text after the last backslash). A
// missing directory is created (0755) when the pipe is opened; an existing
// one must be a directory (not a link) of the agent's user that neither group
// nor others may write to, reached through folders nobody else may change
// (see `open_trusted_directory`). The socket is made, and later removed,
// through the descriptor of the folder checked.
std::shared_ptr<PipeEndpoint> make_pipe_endpoint(std::string_view pipe_name,
                                                 std::filesystem::path directory = pipe_directory());

}  // namespace manager::platform
