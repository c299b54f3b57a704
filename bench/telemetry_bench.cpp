// `send_event` while the telemetry task is stuck in an upload: the endpoint
// never answers, so the task waits out the client's 3-s time-out twice (6 s)
// inside one Flush. Meanwhile 8 producer threads report as fast as they can;
// the queue of 32 fills at once and every further report is dropped with its
// WARN line. Reported: the latency of one `send_event` (p50, p99, max) over
// all producers, and whether they all finished while the upload still
// stalled. Arg 0: no logging installed; arg 1: the agent's daily log file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log/logging.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "support/fake_mg/telemetry_sink.hpp"

namespace {

using namespace manager::clients::telemetry;
using Steady = std::chrono::steady_clock;

constexpr int kProducers = 8;
constexpr int kReportsPerProducer = 20000;

void BM_SendEventDuringStalledUpload(benchmark::State& state) {
  const bool with_log_file = state.range(0) != 0;
  const auto log_dir = std::filesystem::temp_directory_path() / "mg-telemetry-bench-logs";
  std::vector<std::int64_t> all;
  bool within_stall = true;

  for (auto _ : state) {
    state.PauseTiming();
    if (with_log_file && !base::log::init_logging(log_dir, [] { return std::chrono::system_clock::now(); })) {
      state.SkipWithError("no log file");
    }
    fake_mg::FakeMg server(fake_mg::FakeMg::Options{.default_routes = false, .threads = 1});
    fake_mg::TelemetrySink sink(server);
    server.on("POST", std::string(fake_mg::TelemetrySink::kPath), fake_mg::Reply::hang());
    base::async::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    base::async::SystemClock clock;
    base::http::ClientOptions options;
    options.ca_file = server.ca_file();
    options.timeout = kUploadTimeout;
    auto client = base::http::HttpClient::create(runtime.executor(), std::move(options));
    std::optional<Telemetry> telemetry =
        spawn_telemetry(runtime.executor(), std::make_unique<HttpUploader>(std::move(*client), sink.url(), "bench"),
                        true, clock);
    const TelemetryHandle handle = telemetry->handle();
    telemetry_traffic(handle, 1, 1, 1);
    request_flush(handle);
    // The task is inside the upload once the server has the request.
    if (!server.wait_for_requests(1)) state.SkipWithError("no upload started");
    const auto stall_start = Steady::now();
    state.ResumeTiming();

    std::vector<std::vector<std::int64_t>> samples(kProducers);
    std::atomic<int> ready{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        auto& mine = samples[static_cast<std::size_t>(p)];
        mine.reserve(kReportsPerProducer);
        ++ready;
        while (ready.load() < kProducers) {
        }
        for (int i = 0; i < kReportsPerProducer; ++i) {
          const auto start = Steady::now();
          telemetry_traffic(handle, static_cast<std::uint64_t>(i), 0, static_cast<std::uint64_t>(p));
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start).count());
        }
      });
    }
    for (auto& t : producers) t.join();

    state.PauseTiming();
    // Still inside the first attempt's 3 s (the stall lasts 6 s in all).
    within_stall = within_stall && Steady::now() - stall_start < kUploadTimeout;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    telemetry.reset();  // aborts the task and its request
    if (with_log_file) base::log::uninstall_logging();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(log_dir);

  std::sort(all.begin(), all.end());
  auto at = [&all](double q) { return static_cast<double>(all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]); };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["max_ns"] = static_cast<double>(all.back());
  state.counters["within_stall"] = within_stall ? 1 : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_SendEventDuringStalledUpload)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
