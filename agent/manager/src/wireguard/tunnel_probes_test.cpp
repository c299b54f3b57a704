/*
 * Runs one public probe against a loopback server that takes the request but stays silent. The
 * probe runs on a real worker thread while its time-out runs on a ManualClock, so the test first
 * waits for the request, then for the sleeper, and only then moves time and joins.
 */
#include "manager/src/wireguard/tunnel_probes.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "pinginator/testing/fake_echo.hpp"
#include "pinginator/testing/scripted_server.hpp"

namespace manager::wireguard {
namespace {

using namespace std::chrono_literals;

// The tunnel's probes wait on the tunnel's clock: a silent public target
// times out when that clock has moved 5 s, not when the machine's has.
TEST(TunnelProbesTest, ThePublicProbeWaitsOnTheTunnelsClock) {
  pinginator::testing::ScriptedServer target;
  target.respond({.bytes = {}, .hang = true});
  const pinginator::testing::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  auto settings = std::make_shared<conn_probe::ProbeSettings>();
  // The fall-back pages all point at a closed port: if one answered, the probe could pass despite
  // the silent target.
  settings->checks.fallback_pages = {*pinginator::ProbeUri::parse(refused + "a"),
                                     *pinginator::ProbeUri::parse(refused + "b"),
                                     *pinginator::ProbeUri::parse(refused + "c")};
  auto config = std::make_shared<RuntimeConfig>(default_runtime_config());
  config->probe_settings = settings;

  base::async::ManualClock clock;
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  auto client = make_tunnel_probe_client(runtime.executor(), *config, clock,
                                         pinginator::testing::fake_echo_opener(std::make_shared<pinginator::testing::FakeEchoLog>()));
  ASSERT_TRUE(client);
  auto probes = make_tunnel_probes(std::move(*client));
  const Uri url = *parse_uri("http://127.0.0.1:" + std::to_string(target.port()) + "/");
  auto probe = base::async::spawn(runtime.executor(), "probe", probes->public_probe(url, 1));
  ASSERT_TRUE(target.wait_for_requests(1));
  // Time moves only once the probe sleeps on the clock; an earlier advance would not count toward
  // a wait begun after it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto answer = runtime.block_on(probe.join());
  // The outer result is the task's, the inner one the probe's.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message(), "MultiProbe");
}

}  // namespace
}  // namespace manager::wireguard
