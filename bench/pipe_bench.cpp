// Encoding and decoding of a full State message on the tray pipe, with the
// heap allocations per message reported as a counter.
#include "ipc/message.hpp"

#include <benchmark/benchmark.h>

#include "allocation_count.hpp"

namespace {

// Measures the two directions of the pipe codec on one fixed, well-filled message, so that time,
// size and allocations can be compared between runs. Both benchmarks build their input before the
// loop and read the process's allocation counter just before and just after it. The difference
// divided by the iteration count is the figure per message.
ipc::MessageWrapper full_state() {
  ipc::State state;
  auto& c = state.connection;
  c.state = ipc::ConnectionState::Connected;
  c.reconnect_deadline = ipc::LocalDateTime::from_parts(2024, 3, 5, 14, 7, 9, 500'000'000);
  c.local_gateway = "192.168.178.1";
  c.iface_ip = "100.64.12.34";
  c.active_users = {{1, "alice@CONTOSO"}, {2, "bob@CONTOSO"}, {5, "carol.long-name@CONTOSO"}};
  c.is_quarantined = false;
  c.peer_id = 123456789;
  c.is_teleported = true;
  c.wants_teleport = false;
  c.zone_id = "4f6c0d0e-8a37-4e0b-9b1e-2a7d1c1f9e21";
  c.zone_name = "Engineering (EU West)";
  state.branding = ipc::Branding{"Contoso Ltd."};
  state.settings = {true, true, false, true,
                    ipc::AgentControlPolicy{ipc::PolicySetting::EnforceTrue, ipc::PolicySetting::DefaultTrue,
                                            ipc::PolicySetting::Unknown, true, ipc::DisconnectPolicy::Pause,
                                            {"8d2f0c56-1b0e-4a57-9d0b-6c2e8f1a7b33"}}};
  state.identity = {true,
                    "alice@contoso.example",
                    false,
                    "totp",
                    true,
                    "0b7e7c5e-3f61-4a0e-8f5c-b0e6d8a1c2f4",
                    "ALICE-LAPTOP",
                    "https://portal.example.com",
                    "Alice Example"};
  state.traffic = ipc::TrafficData{987654321, 123456789};
  return {ipc::msg::State{std::move(state)}, 0x2468ACE1};
}

void BM_EncodeState(benchmark::State& s) {
  const auto message = full_state();
  // Read after the message is built, so the strings and lists of the input are not counted.
  const std::size_t before = bench::allocations();
  // Kept outside the loop because each payload dies with its iteration. The same message is
  // encoded every time, so the last size stands for all.
  std::size_t bytes = 0;
  for (auto _ : s) {
    auto payload = ipc::encode_message_wrapper(message);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  // For example, 3,000 more allocations after 1,000 iterations give 3 per message. The right side
  // is evaluated before the counter's map entry is created, so that entry is not counted.
  s.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before) / static_cast<double>(s.iterations()));
  s.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeState);

void BM_DecodeState(benchmark::State& s) {
  // Encoded once, before the counter is read, so the loop holds decoding alone.
  const auto payload = ipc::encode_message_wrapper(full_state());
  const std::size_t before = bench::allocations();
  for (auto _ : s) {
    auto decoded = ipc::deserialize_message_wrapper(payload);
    // Keeps the decoded result from being optimised away. It is destroyed at the end of each
    // iteration, so freeing it is part of the time.
    benchmark::DoNotOptimize(decoded);
  }
  s.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before) / static_cast<double>(s.iterations()));
}
BENCHMARK(BM_DecodeState);

}  // namespace
