#include "service/program.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "firewall_driver_client/service_control.hpp"

namespace service {
namespace fdc = firewall_driver_client;

void start_service_via_scm(manager::platform::ServiceManager& scm) {
  auto handle = fdc::open_service(scm, kServiceName);
  if (!handle) return;
  (void)fdc::start_service(*handle);
  fdc::close_service_handle(std::move(*handle));
}

void uninstall_firewall_driver(manager::platform::ServiceManager& scm) {
  auto handle = fdc::open_firewall_service(scm);
  if (!handle) return;
  // A driver that is not running refuses the stop; the delete is still asked.
  (void)fdc::stop_service(*handle);
  (void)fdc::delete_service(*handle);
  fdc::close_service_handle(std::move(*handle));
}

namespace {

// Trays are served on loops of their own, so that several are answered side
// by side; more loops than processors would only take turns, and each idle
// one costs only its thread.
constexpr unsigned kMaxServingLoops = 4;

std::size_t serving_loops() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxServingLoops); }

void service_main(manager::platform::ServiceManager& scm, const ManagerEntry& manager_entry) {
  std::unique_ptr<base::async::Runtime> runtime;
  try {
    // The side loop builds the diagnostics packages.
    runtime = std::make_unique<base::async::Runtime>(
        base::async::RuntimeOptions{.serving_loops = serving_loops(), .side_loop = true});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
  // The log's time stamps use it for the rest of the process, whatever ends
  // first.
  [[clang::no_destroy]] static base::async::SystemClock clock;
  runtime->block_on(run_service(scm, clock, manager_entry));
}

}  // namespace

int program_main(std::span<const std::string> args, manager::platform::ServiceManager& scm,
                 ManagerEntry manager_entry) {
  if (!args.empty()) {
    if (args.front() == "--uninstall") {
      uninstall_firewall_driver(scm);
    } else if (args.front() == "--start") {
      start_service_via_scm(scm);
    }
    return 0;
  }
  auto dispatched = scm.run_service_dispatcher(
      kServiceName, [&scm, &manager_entry](std::vector<std::string> /*start_arguments*/) {
        service_main(scm, manager_entry);
      });
  if (!dispatched) {
    std::fprintf(stderr, "Error: %s\n", base::Error::from(dispatched.error()).diagnostic().c_str());
    return 1;
  }
  return 0;
}

}  // namespace service
