// Building the largest telemetry batch the task ever uploads: 513 records
// (the Loss marker and a full queue of 512) written as the JSON array, then
// gzipped, as one upload does it. The records are the probe task's and
// traffic accounting's usual mix. Reported per batch: time, heap
// allocations through operator new (zlib's own buffers come from malloc and
// are not counted), JSON and gzip sizes.

#include <benchmark/benchmark.h>

#include <vector>

#include "allocation_count.hpp"
#include "base/codec/gzip.hpp"
#include "manager/src/clients/telemetry/telemetry_json.hpp"
#include "manager/src/clients/telemetry/upload.hpp"

namespace {

using namespace manager::clients::telemetry;

std::vector<TelemetryMessage> full_batch() {
  using namespace std::chrono;
  Timestamp ts = time_point_cast<nanoseconds>(sys_days{2026y / December / 14} + 10h + 123456789ns);
  std::vector<TelemetryMessage> batch;
  batch.push_back({Loss{}, ts});
  for (std::uint64_t i = 0; batch.size() < 513; ++i) {
    ts += 10s;
    const auto target = boost::asio::ip::make_address_v4(static_cast<std::uint32_t>(0x0a400000 + i));
    pinginator::HttpResult http{.target = "https://connectivitycheck.gstatic.com/generate_204",
                                .target_ip = target,
                                .status_code = 204,
                                .ns_lookup = 12,
                                .tcp_connect = 18,
                                .tls_handshake = 41,
                                .response = 33,
                                .body = 0,
                                .total = 104,
                                .size = 0};
    switch (i % 4) {
      case 0:
        batch.push_back({PingResult{.peer = 9000 + i,
                                    .target_type = ProbeTarget::PrivateProbe,
                                    .ping = {.target = target, .avg_rtt = 11, .jitter = 2, .samples = 5, .successful = 5}},
                         ts});
        break;
      case 1: batch.push_back({HttpSuccess{.peer = 9000 + i, .target_type = ProbeTarget::PublicProbe, .http = http}, ts}); break;
      case 2:
        batch.push_back({HttpFailure{.error = "Connection refused (os error 111)",
                                     .http = {.peer = std::nullopt, .target_type = ProbeTarget::PublicProbe, .http = http}},
                         ts});
        break;
      default:
        batch.push_back({Traffic{.data = {.tx = 1'234'567 * i, .rx = 7'654'321 * i}, .peer = 9000 + i}, ts});
        break;
    }
  }
  return batch;
}

void BM_TelemetryBatchBody(benchmark::State& state) {
  const auto batch = full_batch();
  std::size_t allocations = 0;
  std::size_t json_size = telemetry_json_array(batch).size();
  std::size_t gzip_size = 0;
  for (auto _ : state) {
    const std::size_t before = bench::allocations();
    auto body = telemetry_batch_body(batch);
    allocations += bench::allocations() - before;
    if (!body) state.SkipWithError("batch not built");
    gzip_size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["records"] = static_cast<double>(batch.size());
  state.counters["allocs_per_batch"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(json_size);
  state.counters["gzip_bytes"] = static_cast<double>(gzip_size);
}
BENCHMARK(BM_TelemetryBatchBody)->Unit(benchmark::kMicrosecond);

// The two halves apart: the JSON text alone, and gzip of that text.
void BM_TelemetryBatchJson(benchmark::State& state) {
  const auto batch = full_batch();
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench::allocations();
    auto json = telemetry_json_array(batch);
    allocations += bench::allocations() - before;
    benchmark::DoNotOptimize(json);
  }
  state.counters["allocs_per_batch"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TelemetryBatchJson)->Unit(benchmark::kMicrosecond);

void BM_TelemetryBatchGzip(benchmark::State& state) {
  const auto json = telemetry_json_array(full_batch());
  for (auto _ : state) {
    auto body = base::codec::gzip(json);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_TelemetryBatchGzip)->Unit(benchmark::kMicrosecond);

}  // namespace
