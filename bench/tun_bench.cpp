// Adapter bring-up through the driver library (libtun.so over wireguard-go):
// create, write the tunnel's configuration, switch up; the median of 20
// runs. Runs in a private network namespace (with its own /run) that the
// program makes for itself, so it needs root; it changes nothing outside.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "manager/src/platform/linux/netlink.hpp"
#include "manager/src/wireguard/driver.hpp"

namespace mw = manager::wireguard;

namespace {

// Empty on success, else why not.
std::string enter_private_network() {
  static const std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts failed";
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return "tmpfs on /run failed";
    (void)manager::platform::netlink::set_link_up(1, true);  // lo
    return {};
  }();
  return why;
}

mw::Config config() {
  mw::Config c;
  c.private_key.fill(0x41);
  c.peer_public_key = *mw::parse_wireguard_key("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  c.endpoint = *mw::parse_socket_address("192.0.2.2:51820");
  return c;
}

void BM_AdapterCreateConfigureUp(benchmark::State& state) {
  if (const std::string why = enter_private_network(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto library = mw::load_driver_library(MG_LIBTUN_DIR);
  if (!library) {
    state.SkipWithError(library.error().diagnostic().c_str());
    return;
  }
  const auto guid = *manager::platform::Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346B9");
  const auto configuration = mw::adapter_configuration(config());
  for (auto _ : state) {
    auto adapter = mw::create_adapter(*library, "Marrowgate Secure Connection", "Marrowgate", guid);
    if (!adapter || !adapter->set_configuration(configuration) || !adapter->set_state(true)) {
      state.SkipWithError("bring-up failed");
      return;
    }
    state.PauseTiming();
    adapter = mw::AdapterHandle(nullptr, nullptr);  // removes it
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdapterCreateConfigureUp)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
