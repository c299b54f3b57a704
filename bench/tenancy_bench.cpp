// Tenancies under load, against the fake management service, with fake
// tunnels and a database in memory. Logging is off (no subscriber).
//
// BM_ConnectionStateRoundTrip: 8 requesters ask one tenancy for its
// `Connection` record at the same time while its tunnel reports traffic once
// a second; one iteration is the batch of 8 round trips through the command
// queue.
//
// BM_StateView: a tenancy's answer to a tray's State (connection, settings,
// user, session facts, traffic), one request at a time, signed in and not:
// built from the snapshot the tenancy published (nothing is queued), plus
// whatever the answer reads besides memory and the benchmark thread's wait.
//
// BM_AddUser: a new user's tenancy (client with its stored-session read, user
// row, tunnel, key pair, four tasks, event subscription) among 100 others.
//
// BM_AddUserWhileTokensRefresh: the same, while an access-token look-up holds
// the collection's read lock across a token refresh that the service answers
// after 1 s: the add waits for the look-up.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"
#include "tenancy_setup.hpp"

namespace {

using namespace manager;
using namespace manager::tenancies;
using base::async::Awaitable;
using bench::Setup;

Awaitable<void> request_batch(TenancyHandle handle, base::async::Executor executor, int requesters) {
  std::vector<base::async::Task<RequestResult<ipc::Connection>>> requests;
  for (int i = 0; i < requesters; ++i) {
    requests.push_back(base::async::spawn(executor, "requester", tenancy_connection_state(handle)));
  }
  for (auto& request : requests) (void)co_await request.join();
}

Awaitable<void> report_traffic(std::shared_ptr<wireguard::fake::FakeTunnel> tunnel, base::async::ClockRef clock) {
  for (std::uint64_t n = 1;; ++n) {
    tunnel->publish(wireguard::wg_event::TrafficData{.data = {.tx = n, .rx = n}, .peer = 7});
    co_await base::async::sleep(clock, std::chrono::seconds(1));
  }
}

void BM_ConnectionStateRoundTrip(benchmark::State& state) {
  Setup setup;
  auto handle = setup.add(0);
  if (!handle) {
    state.SkipWithError("no tenancy");
    return;
  }
  auto traffic = base::async::spawn(setup.runtime.executor(), "traffic",
                                    report_traffic(setup.tunnels.at(0), setup.clock));
  const int requesters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    setup.runtime.block_on(request_batch(*handle, setup.runtime.executor(), requesters));
  }
  traffic.abort();
  state.SetItemsProcessed(state.iterations() * requesters);
}
BENCHMARK(BM_ConnectionStateRoundTrip)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StateView(benchmark::State& state) {
  Setup setup;
  if (state.range(0) != 0) setup.store_session(0);
  auto handle = setup.add(0);
  if (!handle) {
    state.SkipWithError("no tenancy");
    return;
  }
  for (auto _ : state) {
    auto view = setup.runtime.block_on(tenancy_state_view(*handle));
    benchmark::DoNotOptimize(view);
  }
}
// 1: signed in (a stored session); 0: nobody signed in (no session row).
BENCHMARK(BM_StateView)->ArgName("signed_in")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AddUser(benchmark::State& state) {
  Setup setup;
  const int existing = static_cast<int>(state.range(0));
  for (int n = 0; n < existing; ++n) {
    if (!setup.add(n)) {
      state.SkipWithError("no tenancy");
      return;
    }
  }
  int next = existing;
  for (auto _ : state) {
    if (!setup.add(next++)) {
      state.SkipWithError("add failed");
      break;
    }
  }
}
BENCHMARK(BM_AddUser)->Arg(100)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AddUserWhileTokensRefresh(benchmark::State& state) {
  // Every token the service hands out expires within the refresh margin,
  // so every look-up refreshes.
  Setup setup(std::chrono::seconds(200));
  setup.store_session(0);
  if (!setup.add(0)) {
    state.SkipWithError("no tenancy");
    return;
  }
  fake_mg::Reply slow = fake_mg::Reply::json(
      R"({"access":)" + fake_mg::json_quote(fake_mg::access_token(setup.server.account(), fake_mg::unix_now() + 200)) +
      R"(,"refresh":"refresh-token"})");
  slow.delay = std::chrono::seconds(1);
  setup.server.on("POST", std::string(fake_mg::paths::kTokenRefresh), slow);
  int next = 1;
  for (auto _ : state) {
    const std::size_t before = setup.server.requests_to(fake_mg::paths::kTokenRefresh).size();
    auto look_up = base::async::spawn(setup.runtime.executor(), "access_tokens",
                                      tenancy_collection_access_tokens(setup.collection()));
    // The look-up holds the read lock once its refresh has reached the service.
    while (setup.server.requests_to(fake_mg::paths::kTokenRefresh).size() == before) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    auto added = setup.add(next++);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)setup.runtime.block_on(look_up.join());
    if (!added) {
      state.SkipWithError("add failed");
      break;
    }
  }
}
BENCHMARK(BM_AddUserWhileTokensRefresh)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
