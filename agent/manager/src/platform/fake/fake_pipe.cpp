/*
 * Connects a test to the agent's pipe code through two in-memory channels, one for each direction.
 * What the test sends, including the end of the stream and read errors, queues as messages that
 * the read half takes in order; what the write half accepts queues as chunks that `receive`
 * gathers. Both halves and the `FakePipe` share one `State`, which also carries the switches that
 * hold, limit or fail writes. The endpoint works the same way one level up: `connect` and
 * `fail_accept` queue outcomes, and the listener's `accept` takes the next one.
 */
#include "manager/src/platform/fake/fake_pipe.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <variant>

#include "base/async/mutex.hpp"

namespace manager::platform::fake {
namespace {

// The end of the stream has to be a message of its own: the state keeps the sender for as long as
// the read half exists, so the channel does not close by itself.
struct EndOfStream {};
using Input = std::variant<std::vector<std::uint8_t>, EndOfStream, PipeIoError>;

// Room enough that a test never waits to send.
constexpr std::size_t kQueueCapacity = 1 << 16;

}  // namespace

struct FakePipe::State {
  State()
      : input(base::async::mpsc::channel<Input>(kQueueCapacity)),
        output(base::async::mpsc::channel<std::vector<std::uint8_t>>(kQueueCapacity)) {}

  // The agent's halves move `input.second` and `output.first` out of here; the sender and the
  // receiver that stay behind are the tray's.
  std::pair<base::async::mpsc::Sender<Input>, base::async::mpsc::Receiver<Input>> input;
  std::pair<base::async::mpsc::Sender<std::vector<std::uint8_t>>,
            base::async::mpsc::Receiver<std::vector<std::uint8_t>>>
      output;
  bool taken = false;

  std::atomic<bool> shut_down{false};
  std::atomic<bool> read_alive{false};
  std::atomic<bool> write_alive{false};

  base::async::Mutex<> gate;
  std::mutex mutex;  // guards the members below
  // Owning this guard is what blocks the writers. It is declared after `gate`, so it is destroyed
  // before the mutex it locks.
  std::optional<base::async::MutexGuard<std::monostate>> held;
  // Outer empty: writes go through. Outer set with an error inside: they fail with it. Outer set
  // and inner empty: they accept 0 bytes.
  std::optional<std::optional<PipeIoError>> write_failure;
  std::size_t write_limit = SIZE_MAX;
  std::deque<std::uint8_t> received;  // written, not yet taken by the test
};

namespace {

class FakeReadHalf final : public PipeReadHalf {
 public:
  FakeReadHalf(std::shared_ptr<FakePipe::State> state, base::async::mpsc::Receiver<Input> input)
      : state_(std::move(state)), input_(std::move(input)) {
    state_->read_alive = true;
  }
  ~FakeReadHalf() override { state_->read_alive = false; }

  base::async::Awaitable<base::Result<std::size_t, PipeIoError>> read_some(std::span<std::uint8_t> buffer) override {
    while (true) {
      // Checked on every turn of the loop, so bytes still pending or queued at a shutdown are not
      // delivered.
      if (state_->shut_down || ended_) co_return std::size_t{0};
      // A chunk larger than the buffer goes out in pieces: 10 bytes read with a buffer of 4 give
      // 4, 4 and 2. Two chunks are not joined in one read, and an empty chunk only sends the loop
      // on to the next message.
      if (offset_ < pending_.size()) {
        const std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
        std::memcpy(buffer.data(), pending_.data() + offset_, n);
        offset_ += n;
        co_return n;
      }
      auto next = co_await input_.recv();
      if (!next) co_return std::size_t{0};
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*next)) {
        pending_ = std::move(*bytes);
        offset_ = 0;
      } else if (auto* error = std::get_if<PipeIoError>(&*next)) {
        // An error leaves `ended_` unset, so the next read carries on with whatever was queued
        // behind it.
        co_return std::unexpected(std::move(*error));
      } else {
        ended_ = true;
      }
    }
  }

  void shutdown() override {
    // The flag is set before the message that wakes a reader waiting in `recv`, so a reader woken
    // by a chunk or by the end mark finds it on its next turn and returns 0.
    state_->shut_down = true;
    (void)state_->input.first.try_send(EndOfStream{});
  }

 private:
  std::shared_ptr<FakePipe::State> state_;
  base::async::mpsc::Receiver<Input> input_;
  std::vector<std::uint8_t> pending_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

class FakeWriteHalf final : public PipeWriteHalf {
 public:
  FakeWriteHalf(std::shared_ptr<FakePipe::State> state, base::async::mpsc::Sender<std::vector<std::uint8_t>> output)
      : state_(std::move(state)), output_(std::move(output)) {
    state_->write_alive = true;
  }
  ~FakeWriteHalf() override { state_->write_alive = false; }

  base::async::Awaitable<base::Result<std::size_t, PipeIoError>> write_some(
      std::span<const std::uint8_t> bytes) override {
    { auto pass = co_await state_->gate.lock(); }
    // The gate is only passed, not kept, and the shutdown is checked after it: a write held back
    // while the pipe shuts down fails with EPIPE once it is released.
    if (state_->shut_down) co_return std::unexpected(PipeIoError::from_errno(EPIPE));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->write_failure) {
        if (*state_->write_failure) co_return std::unexpected(**state_->write_failure);
        co_return std::size_t{0};
      }
      // With a limit of 3, a write of 10 bytes queues 3 and returns 3, which leaves the other 7 to
      // the caller.
      bytes = bytes.first(std::min(bytes.size(), state_->write_limit));
    }
    (void)output_.try_send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    co_return bytes.size();
  }

 private:
  std::shared_ptr<FakePipe::State> state_;
  base::async::mpsc::Sender<std::vector<std::uint8_t>> output_;
};

}  // namespace

FakePipe::FakePipe() : state_(std::make_shared<State>()) {}

AcceptedPipe FakePipe::take_agent_side(std::optional<PeerCredentials> peer) {
  AcceptedPipe pipe;
  // The channel ends can be moved out only once, so a second call returns a default
  // `AcceptedPipe`.
  if (state_->taken) return pipe;
  state_->taken = true;
  pipe.read = std::make_unique<FakeReadHalf>(state_, std::move(state_->input.second));
  pipe.write = std::make_unique<FakeWriteHalf>(state_, std::move(state_->output.first));
  pipe.peer = peer;
  return pipe;
}

void FakePipe::send(std::vector<std::uint8_t> bytes) { (void)state_->input.first.try_send(std::move(bytes)); }

void FakePipe::close() { (void)state_->input.first.try_send(EndOfStream{}); }

void FakePipe::fail_read(PipeIoError error) { (void)state_->input.first.try_send(std::move(error)); }

// Gathers chunks in `received` and keeps the surplus: asked for 5 with 2 in hand, a chunk of 4
// makes 6, so 5 go out and 1 stays. The mutex is not held across `recv`, since the write half
// needs it to produce the bytes being waited for.
base::async::Awaitable<std::vector<std::uint8_t>> FakePipe::receive(std::size_t n) {
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->received.size() >= n) {
        std::vector<std::uint8_t> out(state_->received.begin(), state_->received.begin() + static_cast<long>(n));
        state_->received.erase(state_->received.begin(), state_->received.begin() + static_cast<long>(n));
        co_return out;
      }
    }
    auto chunk = co_await state_->output.second.recv();
    std::lock_guard lock(state_->mutex);
    if (!chunk) {
      std::vector<std::uint8_t> out(state_->received.begin(), state_->received.end());
      state_->received.clear();
      co_return out;
    }
    state_->received.insert(state_->received.end(), chunk->begin(), chunk->end());
  }
}

std::vector<std::uint8_t> FakePipe::unreceived() const {
  std::lock_guard lock(state_->mutex);
  // Drains the channel into `received` without waiting and returns a copy, so a later `receive`
  // still gets these bytes.
  while (auto chunk = state_->output.second.try_recv()) {
    state_->received.insert(state_->received.end(), chunk->begin(), chunk->end());
  }
  return {state_->received.begin(), state_->received.end()};
}

void FakePipe::hold_writes() {
  std::lock_guard lock(state_->mutex);
  if (!state_->held) state_->held = state_->gate.try_lock();
}

void FakePipe::release_writes() {
  // Declared before the lock and so destroyed after it: the gate opens only when `mutex` is free
  // again for the writer that was waiting.
  std::optional<base::async::MutexGuard<std::monostate>> released;
  std::lock_guard lock(state_->mutex);
  released = std::move(state_->held);
  // A moved-from optional stays engaged; without the reset the next `hold_writes` would find
  // `held` set and not take the gate.
  state_->held.reset();
}

void FakePipe::fail_writes(std::optional<PipeIoError> error) {
  std::lock_guard lock(state_->mutex);
  // An empty `error` still engages the outer optional, which is what makes writes accept 0 bytes.
  state_->write_failure = std::move(error);
}

void FakePipe::limit_writes(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->write_limit = n;
}

bool FakePipe::shut_down() const { return state_->shut_down; }
// Also false before `take_agent_side`, because the constructor of the half sets the flag.
bool FakePipe::read_half_alive() const { return state_->read_alive; }
bool FakePipe::write_half_alive() const { return state_->write_alive; }

// ---- endpoint ----

using AcceptOutcome = std::variant<std::shared_ptr<FakePipe>, PipeIoError>;

// The queue belongs to the state and not to a listener, so connections made before `open` wait for
// the first `accept`.
struct FakePipeEndpoint::State {
  State() : accepts(base::async::mpsc::channel<std::pair<AcceptOutcome, std::optional<PeerCredentials>>>(kQueueCapacity)) {}

  std::pair<base::async::mpsc::Sender<std::pair<AcceptOutcome, std::optional<PeerCredentials>>>,
            base::async::mpsc::Receiver<std::pair<AcceptOutcome, std::optional<PeerCredentials>>>>
      accepts;
  std::mutex mutex;
  std::optional<PipeIoError> open_failure;
  // Atomic because the listener sets it from its constructor, which runs while `open` holds the
  // mutex.
  std::atomic<bool> open{false};
  std::atomic<int> removes{0};
};

namespace {

class FakeListener final : public PipeListener {
 public:
  explicit FakeListener(std::shared_ptr<FakePipeEndpoint::State> state) : state_(std::move(state)) {
    state_->open = true;
  }
  ~FakeListener() override { state_->open = false; }

  // The fake's pipes are channels, served wherever their user runs.
  base::async::Awaitable<base::Result<AcceptedPipe, PipeIoError>> accept(base::async::Executor /*on*/) override {
    auto next = co_await state_->accepts.second.recv();
    if (!next) co_return std::unexpected(PipeIoError::from_errno(EBADF));
    if (auto* error = std::get_if<PipeIoError>(&next->first)) co_return std::unexpected(std::move(*error));
    co_return std::get<std::shared_ptr<FakePipe>>(next->first)->take_agent_side(next->second);
  }

 private:
  std::shared_ptr<FakePipeEndpoint::State> state_;
};

}  // namespace

FakePipeEndpoint::FakePipeEndpoint() : state_(std::make_shared<State>()) {}

std::shared_ptr<FakePipe> FakePipeEndpoint::connect(std::optional<PeerCredentials> peer) {
  auto pipe = std::make_shared<FakePipe>();
  (void)state_->accepts.first.try_send({AcceptOutcome(pipe), peer});
  return pipe;
}

void FakePipeEndpoint::fail_accept(PipeIoError error) {
  (void)state_->accepts.first.try_send({AcceptOutcome(std::move(error)), std::nullopt});
}

void FakePipeEndpoint::fail_open(std::optional<PipeIoError> error) {
  std::lock_guard lock(state_->mutex);
  state_->open_failure = std::move(error);
}

base::Result<std::unique_ptr<PipeListener>, PipeIoError> FakePipeEndpoint::open(const base::async::Executor&) {
  std::lock_guard lock(state_->mutex);
  if (state_->open_failure) return std::unexpected(*state_->open_failure);
  return std::make_unique<FakeListener>(state_);
}

// Only counted: a listener and the queued connections are left as they are.
void FakePipeEndpoint::remove() { ++state_->removes; }

bool FakePipeEndpoint::is_open() const { return state_->open; }
int FakePipeEndpoint::remove_calls() const { return state_->removes; }

}  // namespace manager::platform::fake
