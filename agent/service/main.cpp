/*
 * Starts the agent's program with the real service manager and an entry that runs the manager on
 * its default dependencies.
 */
#include <string>
#include <vector>

#include "manager/src/platform/process_memory.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "service/program.hpp"

int main(int argc, char** argv) {
  manager::platform::limit_allocator_arenas(2);
  // Skips the program name; an argc of zero gives an empty list instead of a range that starts
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(
      args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop, base::async::Clock& clock) {
        return manager::run_manager(std::move(config), stop, manager::machine::default_manager_deps(clock));
      });
}
