// A tray's request through the agent's own tray code, in process: the
// request's frame goes into an in-process pipe, the connection's reader,
// handler and writer do their work, and one iteration ends when the reply's
// frame has come out. The tenancy behind it is a real one over a fake tunnel,
// a database in memory and the fake management service, signed in.
//
// BM_TrayRequestState: RequestState -> State (the tenancy is asked).
// BM_TrayFetchAzClientId: FetchAzClientId -> AzClientId (no tenancy).
//
// The benchmark's own thread waits for each reply, so one wake-up of the
// runtime per iteration belongs to the measurement, not to the code.
//
// BM_StateFromSnapshot: the State path alone, from the snapshot the tenancy
// published to the encoded message (the tenancy's part, the session's
// names, the record, its bytes), 64 States per iteration inside one task so
// that the wake-up is spread over them; items/s counts States.

#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/async/task.hpp"
#include "ipc/pipe_test_support.hpp"
#include "ipc/message.hpp"
#include "ipc/message_id.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"
#include "tenancy_setup.hpp"

namespace {

using namespace manager;
using manager::adapters::client_interface::ClientConnectionHandler;
using manager::adapters::client_interface::UserClientState;
using manager::platform::fake::FakePipe;

struct TrayBench {
  TrayBench() {
    setup.store_session(0);
    auto tenancy = setup.add(0);
    if (!tenancy) return;
    RuntimeConfig config = default_runtime_config();
    config.azure_client_id = "client-id";
    auto connection = ipc::open_pipe_connection(connection_tasks, setup.runtime.executor(), pipe.take_agent_side(),
                                                bench::user(0).sid, 7);
    handler.emplace(adapters::client_interface::start_client_connection_handler(
        "0f8fad5b-d9cb-469f-a165-70867728950e", std::make_shared<const RuntimeConfig>(std::move(config)),
        std::move(connection), std::move(*tenancy), bench::user(0), setup.telemetry(),
        std::make_shared<base::async::RwLock<UserClientState>>(), connection_tasks));
    // The State every tray is greeted with.
    ready = ipc::testing::written_message(setup.runtime, pipe).has_value();
  }
  ~TrayBench() { handler.reset(); }

  // One round trip; false when no reply came.
  bool round_trip(ipc::Message request, std::uint32_t id) {
    pipe.send(ipc::testing::frame_of({std::move(request), id}));
    return ipc::testing::written_frame(setup.runtime, pipe).has_value();
  }

  bench::Setup setup;
  FakePipe pipe;
  base::async::TaskSet connection_tasks{setup.runtime.executor()};
  std::optional<ClientConnectionHandler> handler;
  bool ready = false;
};

void run(benchmark::State& state, const ipc::Message& request) {
  TrayBench tray;
  if (!tray.ready) {
    state.SkipWithError("no tray connection");
    return;
  }
  std::uint32_t id = 2;
  for (auto _ : state) {
    if (!tray.round_trip(request, id)) {
      state.SkipWithError("no reply");
      break;
    }
    id += 2;
  }
}

void BM_TrayRequestState(benchmark::State& state) { run(state, ipc::msg::RequestState{}); }
BENCHMARK(BM_TrayRequestState)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TrayFetchAzClientId(benchmark::State& state) { run(state, ipc::msg::FetchAzClientId{}); }
BENCHMARK(BM_TrayFetchAzClientId)->UseRealTime()->Unit(benchmark::kMicrosecond);

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the benchmark, which owns the config
base::async::Awaitable<std::size_t> encode_states(tenancies::TenancyHandle handle, const RuntimeConfig& config,
                                                  int count) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto view = co_await tenancies::tenancy_state_view(handle);
    if (!view) co_return 0;
    ipc::State state = adapters::client_interface::state_from(std::move(*view), "0f8fad5b-d9cb-469f-a165-70867728950e",
                                                              config.portal_host());
    const ipc::MessageWrapper message{ipc::msg::State{std::move(state)}, ipc::new_message_id(std::nullopt)};
    bytes = ipc::encode_message_wrapper(message).size();
  }
  co_return bytes;
}

void BM_StateFromSnapshot(benchmark::State& state) {
  constexpr int kStates = 64;
  bench::Setup setup;
  setup.store_session(0);
  auto tenancy = setup.add(0);
  const RuntimeConfig config = default_runtime_config();
  // The first State reads the stored rows through the loop, which then
  // publishes its snapshot.
  if (!tenancy || setup.runtime.block_on(encode_states(*tenancy, config, 1)) == 0) {
    state.SkipWithError("no tenancy");
    return;
  }
  if (!tenancy->published_state()) {
    state.SkipWithError("no snapshot published");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = setup.runtime.block_on(encode_states(*tenancy, config, kStates));
  state.SetItemsProcessed(state.iterations() * kStates);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateFromSnapshot)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
