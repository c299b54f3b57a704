// One management-service call through ApiClient and its answer over a
// kept-alive TLS connection to the fake management service: the token check
// under the session lock, the request with its headers, the status mapping
// and the reading of the answer record. BM_ControlPolicy reads the control
// policy (a small JSON record); BM_TeleportTargets a one-page list of zones.
//
// Compare with http_bench's BM_KeptAliveRoundTrip (the bare HTTP exchange):
// the difference is what the client adds. Logging is off (no subscriber),
// as DEBUG is in production.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/session.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"

namespace {

using namespace manager::clients::marrowgate;
using base::async::Awaitable;

constexpr std::string_view kUid = "S-1-5-21-1-2-3-1000";

struct Setup {
  base::async::SystemClock clock;
  fake_mg::FakeMg server;
  base::async::Runtime runtime{base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::optional<ApiClient> client;

  bool start() {
    auto storage = manager::storage::open_memory_database(clock.wall_now());
    if (!storage) return false;
    {
      auto guard = storage->try_lock();
      if (!guard) return false;
      manager::storage::save_user(**guard, kUid, "Bench");
      const std::string access = fake_mg::access_token(server.account(), fake_mg::unix_now() + 3600);
      if (!manager::storage::save_session(**guard, kUid, access, "refresh")) return false;
    }
    ApiClientOptions options;
    options.ca_file = server.ca_file();
    auto made = runtime.block_on(new_api_client(runtime.executor(), *storage, server.api_url(),
                                                "0f8fad5b-d9cb-469f-a165-70867728950e", std::string(kUid), clock, options));
    if (!made) return false;
    client.emplace(std::move(*made));
    // The connection and its TLS handshake are made before timing starts.
    return runtime.block_on(client->get_control_policy()).has_value();
  }
};

template <class Call>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by block_on while the benchmark runs
Awaitable<void> calls(benchmark::State& state, Call call) {
  for (auto _ : state) {
    auto result = co_await call();
    if (!result) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

void BM_ControlPolicy(benchmark::State& state) {
  Setup setup;
  if (!setup.start()) {
    state.SkipWithError("fake service unreachable");
    return;
  }
  const ApiClient client = *setup.client;
  setup.runtime.block_on(calls(state, [client] { return client.get_control_policy(); }));
  state.SetItemsProcessed(state.iterations());
  setup.client.reset();
}
BENCHMARK(BM_ControlPolicy)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TeleportTargets(benchmark::State& state) {
  Setup setup;
  if (!setup.start()) {
    state.SkipWithError("fake service unreachable");
    return;
  }
  const ApiClient client = *setup.client;
  setup.runtime.block_on(calls(state, [client] { return client.get_teleport_targets(); }));
  state.SetItemsProcessed(state.iterations());
  setup.client.reset();
}
BENCHMARK(BM_TeleportTargets)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
