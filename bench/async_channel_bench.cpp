// Round trips through the runtime's channels between two tasks: the cost of
// one command sent to a tenancy-like loop and its answer coming back.

#include <utility>

#include <benchmark/benchmark.h>

#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace {

using namespace base::async;

Awaitable<void> echo(mpsc::Receiver<int> in, mpsc::Sender<int> out) {
  while (auto value = co_await in.recv()) {
    if (!co_await out.send(*value)) co_return;
  }
}

// One value to the echo task and back, over two mpsc channels of 16.
void BM_MpscRoundTrip(benchmark::State& state) {
  Runtime rt({.worker_threads = static_cast<std::size_t>(state.range(0)), .blocking_threads = 1});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by block_on while the benchmark runs
  rt.block_on([](benchmark::State& state) -> Awaitable<void> {
    auto [to_echo, echo_in] = mpsc::channel<int>(16);
    auto [echo_out, from_echo] = mpsc::channel<int>(16);
    Task<void> task = spawn(co_await current_executor(), "echo", echo(std::move(echo_in), std::move(echo_out)));
    for (auto _ : state) {
      (void)co_await to_echo.send(1);
      benchmark::DoNotOptimize(co_await from_echo.recv());
    }
    { auto done = std::move(to_echo); }
    (void)co_await task.join();
  }(state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MpscRoundTrip)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// Send and receive in the same task: the channel's own cost, no task switch.
void BM_MpscSendRecvSameTask(benchmark::State& state) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by block_on while the benchmark runs
  rt.block_on([](benchmark::State& state) -> Awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(16);
    for (auto _ : state) {
      (void)co_await tx.send(1);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
  }(state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MpscSendRecvSameTask)->UseRealTime();

struct Request {
  Request(oneshot::Sender<int> reply, int value) : reply(std::move(reply)), value(value) {}
  oneshot::Sender<int> reply;
  int value;
};

Awaitable<void> responder(mpsc::Receiver<Request> requests) {
  while (auto request = co_await requests.recv()) (void)std::move(request->reply).send(request->value + 1);
}

// A request carrying a fresh one-shot reply channel, answered by another task.
void BM_OneshotRequestReply(benchmark::State& state) {
  Runtime rt({.worker_threads = static_cast<std::size_t>(state.range(0)), .blocking_threads = 1});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by block_on while the benchmark runs
  rt.block_on([](benchmark::State& state) -> Awaitable<void> {
    auto [requests, incoming] = mpsc::channel<Request>(16);
    Task<void> task = spawn(co_await current_executor(), "responder", responder(std::move(incoming)));
    for (auto _ : state) {
      auto [reply_tx, reply_rx] = oneshot::channel<int>();
      Request request(std::move(reply_tx), 1);
      (void)co_await requests.send(std::move(request));
      benchmark::DoNotOptimize(co_await reply_rx.recv());
    }
    { auto done = std::move(requests); }
    (void)co_await task.join();
  }(state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneshotRequestReply)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
