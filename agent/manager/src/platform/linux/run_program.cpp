#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/pidfd.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/process_control.hpp"

extern char** environ;

namespace manager::platform {

namespace {

struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
};

base::Result<Started, OsError> start(const std::string& program, const std::vector<std::string>& args,
                                     bool detached) {
  // Never found through the service's PATH, which whoever set up the service
  // controls.
  if (!program.starts_with('/')) return std::unexpected(OsError::of(OsError::kFileNotFound));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sockets are not all close-on-exec (Asio makes them without the flag): the
  // program gets the standard streams and nothing else of the agent's, no
  // tray connection among them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A signal mask and ignored signals pass through exec. The agent blocks and
  // ignores none, but the calling thread's are whatever a library left: the
  // program starts with every signal at its default and none blocked.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  Started started;
  const int err = ::posix_spawn(&started.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) return std::unexpected(os_error_from_errno(err));
  started.pidfd.reset(pidfd_open(started.pid));
  if (!started.pidfd) {
    const int open_err = errno;
    ::kill(started.pid, SIGKILL);
    ::waitpid(started.pid, nullptr, 0);
    return std::unexpected(os_error_from_errno(open_err));
  }
  return started;
}

// Owns a started child until it has been reaped: a wait that unwinds early
// (abort, timeout) kills it, so no program runs on unobserved and no zombie
// stays behind; a detached one is left running and reaped by a thread of
// its own.
class Child {
 public:
  Child(Started started, bool detached) : started_(std::move(started)), detached_(detached) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    if (detached_) {
      std::thread([pid = started_.pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    kill();
    ::waitpid(started_.pid, nullptr, 0);
  }

  int pidfd() const { return started_.pidfd.get(); }

  // The program, and what it started in its process group when detached.
  void kill() const {
    if (detached_) ::kill(-started_.pid, SIGKILL);
    pidfd_send_signal(started_.pidfd.get(), SIGKILL);
  }

  // After the pidfd reported the exit, or after `kill`: waits briefly if at all.
  base::Result<ProgramStatus, OsError> reap() {
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(started_.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(os_error_from_errno(errno));
    reaped_ = true;
    ProgramStatus result;
    if (WIFEXITED(status)) {
      result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    return result;
  }

 private:
  Started started_;
  bool detached_ = false;
  bool reaped_ = false;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its caller
base::async::Awaitable<void> exited(boost::asio::posix::stream_descriptor& pidfd) {
  co_await pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
}

}  // namespace

std::string ProgramStatus::text() const {
  if (!exit_code) return fmt::format("signal: {}", signal);
  if ((*exit_code & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", *exit_code);
  return fmt::format("exit code: {}", *exit_code);
}

base::async::Awaitable<base::Result<ProgramStatus, RunError>> run_program(std::string program,
                                                                         std::vector<std::string> args,
                                                                         RunOptions options) {
  const bool detached = options.detached;
  auto started = co_await base::async::spawn_blocking(
      [program = std::move(program), args = std::move(args), detached, &options] {
        auto running = start(program, args, detached);
        if (running && options.on_start) options.on_start(static_cast<std::uint32_t>(running->pid));
        return running;
      });
  if (!started) co_return std::unexpected(RunError{RunError::Kind::Start, std::move(started.error())});
  Child child(std::move(*started), detached);
  const int watch = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watch < 0) co_return std::unexpected(RunError{RunError::Kind::Wait, os_error_from_errno(errno)});
  boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, watch);
  if (options.time_limit) {
    auto waited = co_await base::async::timeout(*options.time_limit->clock, options.time_limit->limit, exited(pidfd));
    if (!waited) {
      child.kill();
      (void)co_await base::async::spawn_blocking([&child] { return child.reap(); });
      co_return std::unexpected(RunError{RunError::Kind::TimedOut, OsError::of(OsError::kWaitTimeout)});
    }
  } else {
    co_await exited(pidfd);
  }
  auto status = child.reap();
  if (!status) co_return std::unexpected(RunError{RunError::Kind::Wait, std::move(status.error())});
  co_return *status;
}

}  // namespace manager::platform
