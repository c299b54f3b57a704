#pragma once
// In-process tray pipes for tests. A `FakePipe` is one connection: the agent
// side gets its two halves, the test plays the tray on the other side with
// exact control over how bytes arrive (each `send` is one read, split only
// when the reader's buffer is smaller), and over failures. A
// `FakePipeEndpoint` hands connected pipes to the agent's accept loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/mpsc.hpp"
#include "manager/src/platform/pipe_socket.hpp"

namespace manager::platform::fake {

class FakePipe {
 public:
  FakePipe();

  // The agent's side; once.
  AcceptedPipe take_agent_side(std::optional<PeerCredentials> peer = std::nullopt);

  // ---- the tray's side ----

  // Delivers `bytes` to the agent's reader as one read.
  void send(std::vector<std::uint8_t> bytes);
  // The end of the stream after what was sent.
  void close();
  // The agent's next read, after what was sent, fails with `error`.
  void fail_read(PipeIoError error);

  // Waits until the agent has written `n` more bytes and takes them; fewer
  // when the agent's write half is gone first.
  base::async::Awaitable<std::vector<std::uint8_t>> receive(std::size_t n);
  // Every byte the agent wrote that `receive` has not taken.
  std::vector<std::uint8_t> unreceived() const;

  // Writes wait while held (the agent's writer then blocks as on a full pipe).
  void hold_writes();
  void release_writes();
  // Every later write fails with `error`; with none, accepts 0 bytes.
  void fail_writes(std::optional<PipeIoError> error);
  // Every later write accepts at most `n` bytes.
  void limit_writes(std::size_t n);

  // Whether the agent shut the connection down, or dropped its halves.
  bool shut_down() const;
  bool read_half_alive() const;
  bool write_half_alive() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakePipeEndpoint final : public PipeEndpoint {
 public:
  FakePipeEndpoint();

  // Connects a new tray; the agent's accept gives its agent side.
  std::shared_ptr<FakePipe> connect(std::optional<PeerCredentials> peer);
  // The agent's next accept fails with `error`.
  void fail_accept(PipeIoError error);
  // `open` fails with this error while it is set.
  void fail_open(std::optional<PipeIoError> error);

  base::Result<std::unique_ptr<PipeListener>, PipeIoError> open(const base::async::Executor& executor) override;
  void remove() override;

  bool is_open() const;
  int remove_calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace manager::platform::fake
