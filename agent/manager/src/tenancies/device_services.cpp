/*
 * Turns long-lived sources into the callables a tenancy is built with. Each factory moves its
 * sources into a closure, and a call of that closure starts the work. Package builds pass through
 * one more layer: build_in_turn queues the callers on a shared mutex, spawns the build on the side
 * executor and waits for it under a time limit.
 */
#include "manager/src/tenancies/device_services.hpp"

#include <fmt/format.h>

#include "base/async/mpsc.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "manager/src/platform/mac_address.hpp"

namespace manager::tenancies {
namespace {

using base::async::Awaitable;

Awaitable<MachineFacts> read_machine_facts(std::shared_ptr<const platform::Registry> registry, device::WmiAccess wmi) {
  device::DeviceFacts facts = co_await device::read_device_facts(std::move(registry), std::move(wmi));
  co_return MachineFacts{
      .device = std::move(facts),
      .mac_address = co_await base::async::spawn_blocking([] { return platform::first_mac_address(); })};
}

Awaitable<base::Result<diagnostics::DiagnosticsPackage>> build_package(diagnostics::DiagnosticsSources sources,
                                                                        std::optional<std::string> user_name,
                                                                        std::shared_ptr<const RuntimeConfig> config,
                                                                        std::filesystem::path source_dir) {
  // Awaiting here keeps this frame, and with it the object `*config` refers to, alive until the
  // package is done.
  co_return co_await diagnostics::compile_diagnostics_package(std::move(user_name), *config, std::move(source_dir),
                                                              std::move(sources));
}

using PackageResult = base::Result<diagnostics::DiagnosticsPackage>;

Awaitable<PackageResult> build_in_turn(DiagnosticsBuilder build, std::shared_ptr<base::async::Mutex<>> turn,
                                       base::async::ClockRef clock, std::optional<std::string> user_name,
                                       std::shared_ptr<const RuntimeConfig> config, std::filesystem::path source_dir) {
  // The limit starts only once the turn is held: a caller queued behind two builds that both run
  // out their 5 minutes waits 10, then still has 5 of its own.
  auto held = co_await turn->lock();
  const base::async::Executor here = co_await base::async::current_executor();
  Awaitable<PackageResult> work = build(std::move(user_name), std::move(config), std::move(source_dir));
  base::async::Task<PackageResult> task =
      base::async::spawn(base::async::side_executor(here), "compile_diagnostics_package", std::move(work));
  // Covers every way out, including this coroutine being destroyed while it waits. Declared after
  // `held`, it is destroyed first, so the abort is asked for before the next caller gets the turn.
  struct AbortOnExit {
    base::async::AbortHandle task;
    ~AbortOnExit() { task.abort(); }
  };
  const AbortOnExit abort_on_exit{task.abort_handle()};
  // A build held past the limit is aborted and the turn goes on; its
  // blocking work, which nothing interrupts, ends in its own time.
  auto joined = co_await base::async::timeout(clock, kPackageBuildLimit, task.join());
  if (!joined) {
    co_return std::unexpected(base::Error(fmt::format("not built within {} minutes", kPackageBuildLimit.count())));
  }
  // Three results are nested: the timeout's, the join's and the build's own. A failed join becomes
  // an error with its message; the build's own error is returned as it is.
  auto& built = *joined;
  if (!built) co_return std::unexpected(base::Error(std::string(built.error().message())));
  co_return std::move(*built);
}

}  // namespace

DiagnosticsBuilder one_package_at_a_time(DiagnosticsBuilder build, base::async::ClockRef clock) {
  // The mutex is made once per call of this function and shared by every copy of the returned
  // builder; builders from separate calls do not wait for each other.
  return [build = std::move(build), turn = std::make_shared<base::async::Mutex<>>(), clock](
             std::optional<std::string> user_name, std::shared_ptr<const RuntimeConfig> config,
             std::filesystem::path source_dir) {
    return build_in_turn(build, turn, clock, std::move(user_name), std::move(config), std::move(source_dir));
  };
}

PostureLoop posture_loop_from(device_posture::PostureSources sources, base::async::Clock& clock) {
  return [sources = std::move(sources), clock = &clock](const base::async::Executor& executor,
                                                        data_model::DevicePosturePolicy policy, ApiClient client) {
    return device_posture::spawn_posture_check(executor, std::move(policy),
                                               device_posture::api_posture_reporter(std::move(client)), sources,
                                               *clock);
  };
}

MachineFactsSource machine_facts_from(std::shared_ptr<const platform::Registry> registry, device::WmiAccess wmi) {
  return [registry = std::move(registry), wmi = std::move(wmi)] { return read_machine_facts(registry, wmi); };
}

DiagnosticsBuilder diagnostics_builder_from(diagnostics::DiagnosticsSources sources) {
  // Read before the call below, whose arguments are evaluated in no fixed order: `sources` might
  // already have been moved from.
  const base::async::ClockRef clock = sources.clock;
  return one_package_at_a_time(
      [sources = std::move(sources)](std::optional<std::string> user_name, std::shared_ptr<const RuntimeConfig> config,
                                     std::filesystem::path source_dir) {
        return build_package(sources, std::move(user_name), std::move(config), std::move(source_dir));
      },
      clock);
}

}  // namespace manager::tenancies
