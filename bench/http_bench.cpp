// One HTTPS request and its answer over a kept-alive connection to the fake
// management service (TLS 1.3, HTTP/1.1, 127.0.0.1), and how much of that is
// the client's own work.
//
// Counters: server_cpu_us is the CPU time of the fake service's thread per
// round trip; client_cpu_us the rest of the process's CPU time (the runtime's
// thread with libcurl, OpenSSL and the Asio reactor; the benchmark's thread
// only waits); client_share is client_cpu_us over the wall time of a round
// trip. What remains of the wall time is waiting: the loopback hop and the
// two sides handing over to each other.

#include <time.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "support/fake_mg/fake_mg.hpp"

namespace {

using namespace base::async;
using namespace base::http;

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by block_on while the benchmark runs
Awaitable<void> round_trips(benchmark::State& state, HttpClient client, Request request) {
  for (auto _ : state) {
    auto answer = co_await client.send(request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
}

void report(benchmark::State& state, std::chrono::nanoseconds client_cpu, std::chrono::nanoseconds server_cpu,
            std::chrono::nanoseconds wall) {
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["client_cpu_us"] = static_cast<double>(client_cpu.count()) / n / 1e3;
  state.counters["server_cpu_us"] = static_cast<double>(server_cpu.count()) / n / 1e3;
  state.counters["client_share"] = static_cast<double>(client_cpu.count()) / static_cast<double>(wall.count());
}

void BM_KeptAliveRoundTrip(benchmark::State& state) {
  fake_mg::FakeMg server;
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  ClientOptions options;
  options.ca_file = server.ca_file();
  options.default_headers = {{"X-Agent-Uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  auto client = HttpClient::create(runtime.executor(), options);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  Request request = Request::get(server.api_url() + "/devices/policy/me/");
  request.headers.set("Authorization", "Bearer token");
  // The connection (and its TLS handshake) is made before timing starts.
  if (!runtime.block_on(client->send(request))) {
    state.SkipWithError("fake service unreachable");
    return;
  }

  const auto server_start = server.cpu_time();
  const auto process_start = process_cpu_time();
  const auto wall_start = std::chrono::steady_clock::now();
  runtime.block_on(round_trips(state, *client, request));
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  const auto server_cpu = server.cpu_time() - server_start;
  const auto client_cpu = process_cpu_time() - process_start - server_cpu;
  report(state, client_cpu, server_cpu, wall);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptAliveRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
