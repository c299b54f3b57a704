#include "service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"

extern char** environ;

namespace mg_scm {

namespace {

using namespace manager::platform;
namespace wire = manager::platform::scm_wire;

// How a driver's program learns where to say it is ready.
constexpr std::string_view kDriverReadyVariable = "MG_DRIVER_READY_FD";
constexpr int kDriverReadyFd = 3;

// Runs the service's program with `arguments`: the manager's environment
// with its socket, no console, a session of its own.
std::uint32_t launch(const Service& service, const std::vector<std::string>& service_arguments, int ready_fd,
                     const std::string& socket_path, pid_t& pid) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(wire::kSocketVariable) + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back(prefix + socket_path);
  if (ready_fd >= 0) environment.push_back(std::string(kDriverReadyVariable) + "=" + std::to_string(kDriverReadyFd));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments{service.path};
  arguments.insert(arguments.end(), service_arguments.begin(), service_arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // No console: stdin from /dev/null, a session of its own (so a Ctrl-C
  // at the terminal reaches the manager only, which turns it into STOP),
  // and no ignored or blocked signals inherited from the manager.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (ready_fd >= 0) posix_spawn_file_actions_adddup2(&actions, ready_fd, kDriverReadyFd);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int error = ::posix_spawn(&pid, service.path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error != 0 ? os_error_from_errno(error).code : kErrorSuccess;
}

}  // namespace

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::uint32_t spawn(Service& service, const ServerOptions& options, int ready_fd) {
  pid_t pid = 0;
  if (const std::uint32_t error = launch(service, service.arguments, ready_fd, options.socket_path, pid);
      error != kErrorSuccess) {
    return error;
  }

  // Readable once the process has ended, and close-on-exec. Called
  // directly: Debian 12's header declares the wrapper without C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int open_error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return os_error_from_errno(open_error).code;
  }
  service.pid = pid;
  service.pidfd = std::move(pidfd);
  service.dispatcher = 0;
  service.stop_sent = false;
  service.exit_code.reset();
  service.status = ServiceStatus{.service_type = service.type, .current_state = kServiceStartPending};
  options.log(fmt::format("mg-scm: started {} (pid {})", service.name, pid));
  return kErrorSuccess;
}

// A driver is its stand-in program, run from the driver file while the
// service runs. Like a driver's entry point, the start returns once the
// program says it is ready (a byte on MG_DRIVER_READY_FD); the wait is
// bounded, and a program that ends or overstays first is a failed start.
// A driver file that is not a program (as older set-ups and some tests
// register) is loaded without one: start and stop only change its state.
std::uint32_t load_driver(Service& service, const ServerOptions& options) {
  if (::access(service.path.c_str(), X_OK) != 0) return kErrorSuccess;
  // The program cleans up after its killed predecessor itself.
  service.left_behind = false;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return os_error_from_errno(errno).code;
  UniqueFd ready_read(ready[0]);
  UniqueFd ready_write(ready[1]);
  if (const std::uint32_t error = spawn(service, options, ready_write.get()); error != kErrorSuccess) return error;
  ready_write.reset();
  pollfd p{ready_read.get(), POLLIN, 0};
  int polled = 0;
  while ((polled = ::poll(&p, 1, static_cast<int>(kDriverPatience.count()))) < 0 && errno == EINTR) {
  }
  char byte = 0;
  if (polled > 0 && ::read(ready_read.get(), &byte, 1) == 1) return kErrorSuccess;
  const bool overstayed = polled == 0;
  unload_driver(service, options);
  return overstayed ? kErrorServiceRequestTimeout : kErrorProcessAborted;
}

// Ends a driver's program (SIGTERM, then SIGKILL after a bounded wait) and
// reaps it, so that what it holds is released before the stop returns.
void unload_driver(Service& service, const ServerOptions& options) {
  if (!service.process_alive()) return;
  service.left_behind = false;
  ::kill(service.pid, SIGTERM);
  pollfd p{service.pidfd.get(), POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(kDriverPatience.count())) < 0 && errno == EINTR) {
  }
  if (p.revents == 0) ::kill(service.pid, SIGKILL);
  int wait_status = 0;
  while (::waitpid(service.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  const int code = exit_code_of(wait_status);
  options.log(fmt::format("mg-scm: {} exited with code {}", service.name, code));
  service.pid = 0;
  service.pidfd.reset();
  service.exit_code = code;
}

bool begin_unload(Service& service) {
  if (!service.process_alive()) return false;
  service.unloading = true;
  ::kill(service.pid, SIGTERM);
  return true;
}

// A driver that was killed is unloaded once more when its service goes:
// its program, run with `--unload`, removes what it left behind. Bounded
// like a load.
void unload_left_behind(Service& service, const ServerOptions& options) {
  if (!service.is_driver() || !service.left_behind || service.process_alive()) return;
  service.left_behind = false;
  pid_t pid = 0;
  if (launch(service, {"--unload"}, -1, options.socket_path, pid) != kErrorSuccess) return;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd p{pidfd.get(), POLLIN, 0};
  while (pidfd && ::poll(&p, 1, static_cast<int>(kDriverPatience.count())) < 0 && errno == EINTR) {
  }
  if (!pidfd || p.revents == 0) ::kill(pid, SIGKILL);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  options.log(fmt::format("mg-scm: {} unloaded after it had ended, with code {}", service.name,
                          WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1));
}

}  // namespace mg_scm
