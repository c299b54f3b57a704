// The allowed networks of a bring-up with many exclusions: N IPv4 host
// exclusions cut out of the full IPv4 space plus N IPv6 host exclusions
// (target for N = 1 000: under 1 ms). The IPv6 exclusions cut nothing unless
// an IPv6 network is routed through the tunnel; the second benchmark routes
// fd00::/8, so each of them leaves about 120 networks behind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/log/capture.hpp"
#include "manager/src/routing_policies/routing_policies.hpp"

namespace dm = manager::data_model;

namespace {

std::vector<dm::RoutingPolicy> policies_with_host_exclusions(std::size_t count, bool route_ipv6) {
  std::mt19937_64 random(42);
  dm::RoutingPolicy tunnel;
  tunnel.traffic_selection_mode = dm::TrafficSelectionMode::Specify;
  tunnel.next_hop_mode = dm::NextHopMode::MarrowgateDefault;
  if (route_ipv6) tunnel.selected_destination_networks.push_back(*dm::parse_ip_network("fd00::/8"));
  dm::RoutingPolicy local;
  local.traffic_selection_mode = dm::TrafficSelectionMode::Specify;
  local.next_hop_mode = dm::NextHopMode::LocalInterface;
  for (std::size_t i = 0; i < count; ++i) {
    local.selected_destination_networks.emplace_back(
        boost::asio::ip::network_v4(boost::asio::ip::address_v4(static_cast<std::uint32_t>(random())), 32));
    boost::asio::ip::address_v6::bytes_type bytes{};
    const std::uint64_t high = random(), low = random();
    for (int b = 0; b < 8; ++b) {
      bytes[b] = static_cast<unsigned char>(high >> (56 - 8 * b));
      bytes[8 + b] = static_cast<unsigned char>(low >> (56 - 8 * b));
    }
    bytes[0] = 0xfd;
    local.selected_destination_networks.emplace_back(
        boost::asio::ip::network_v6(boost::asio::ip::address_v6(bytes), 128));
  }
  return {tunnel, local};
}

void run(benchmark::State& state, bool route_ipv6) {
  // The agent's default filter: the DEBUG line of every recursion is off.
  base::log::LogCapture::Options options;
  options.default_level = base::log::Level::Info;
  base::log::LogCapture capture(options);
  const auto policies = policies_with_host_exclusions(static_cast<std::size_t>(state.range(0)), route_ipv6);
  const std::vector<dm::IpNetwork> base{*dm::parse_ip_network("192.0.2.53/32")};
  std::size_t networks = 0;
  for (auto _ : state) {
    auto out = manager::routing_policies::compute_allowed_ips(policies, base);
    networks = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["networks"] = static_cast<double>(networks);
}
void BM_ComputeAllowedIps(benchmark::State& state) { run(state, false); }
void BM_ComputeAllowedIpsRoutingIpv6(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ComputeAllowedIps)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeAllowedIpsRoutingIpv6)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
