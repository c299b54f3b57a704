// A tiny service for the tests of mg-scm and of the service manager client:
// it runs under the platform dispatcher, answers INTERROGATE with 0 and every
// other control but STOP with 120, reports RUNNING once and exits on STOP.
//
//   --exit-code N     exit with N after STOP (default 0)
//   --exit-in-service end the process from the service thread on STOP, as
//                     the agent does, instead of returning through the
//                     dispatcher
//   --hang-on-stop    the STOP handler never returns
//   --no-running      never report RUNNING

#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "manager/src/platform/service_manager.hpp"

namespace {

using namespace manager::platform;

struct Options {
  int exit_code = 0;
  bool exit_in_service = false;
  bool hang_on_stop = false;
  bool report_running = true;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--exit-code" && i + 1 < argc) {
      options.exit_code = std::atoi(argv[++i]);
    } else if (arg == "--exit-in-service") {
      options.exit_in_service = true;
    } else if (arg == "--hang-on-stop") {
      options.hang_on_stop = true;
    } else if (arg == "--no-running") {
      options.report_running = false;
    }
  }

  auto scm = make_service_manager();
  std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;

  auto service_main = [&](std::vector<std::string> /*arguments*/) {
    auto handle = scm->register_service_ctrl_handler("mg-scm test service",
                                                     [&](std::uint32_t control, std::uint32_t) -> std::uint32_t {
      if (control == kServiceControlStop) {
        if (options.hang_on_stop) {
          for (;;) ::pause();
        }
        std::lock_guard lock(mutex);
        stopped = true;
        stopped_changed.notify_all();
        return kErrorSuccess;
      }
      if (control == kServiceControlInterrogate) return kErrorSuccess;
      return kErrorCallNotImplemented;
    });
    if (!handle) return;
    if (options.report_running) {
      const ServiceStatus running{.service_type = kServiceWin32OwnProcess,
                                  .current_state = kServiceRunning,
                                  .controls_accepted = kServiceAcceptStop};
      if (!scm->set_service_status(*handle, running)) return;
    }
    std::unique_lock lock(mutex);
    stopped_changed.wait(lock, [&] { return stopped; });
    if (options.exit_in_service) std::_Exit(options.exit_code);
  };

  auto result = scm->run_service_dispatcher("mg-scm test service", service_main);
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().message());
    return 1;
  }
  return options.exit_code;
}
