#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/pidfd.hpp"
#include "manager/src/platform/linux/unique_fd.hpp"
#include "manager/src/platform/process_control.hpp"

extern char** environ;

namespace manager::platform {

namespace {

struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
};

base::Result<Started, OsError> start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Started started;
  const int err = ::posix_spawnp(&started.pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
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
// (abort, timeout) kills it, so no installer runs on unobserved and no
// zombie stays behind.
class Child {
 public:
  explicit Child(Started started) : started_(std::move(started)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    pidfd_send_signal(started_.pidfd.get(), SIGKILL);
    ::waitpid(started_.pid, nullptr, 0);
  }

  int pidfd() const { return started_.pidfd.get(); }

  // After the pidfd reported the exit: never blocks then.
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
  bool reaped_ = false;
};

}  // namespace

std::string ProgramStatus::text() const {
  if (!exit_code) return fmt::format("signal: {}", signal);
  if ((*exit_code & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", *exit_code);
  return fmt::format("exit code: {}", *exit_code);
}

base::async::Awaitable<base::Result<ProgramStatus, RunError>> run_program(std::string program,
                                                                         std::vector<std::string> args) {
  auto started = co_await base::async::spawn_blocking(
      [program = std::move(program), args = std::move(args)] { return start(program, args); });
  if (!started) co_return std::unexpected(RunError{RunError::Kind::Start, std::move(started.error())});
  Child child(std::move(*started));
  const int watch = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watch < 0) co_return std::unexpected(RunError{RunError::Kind::Wait, os_error_from_errno(errno)});
  boost::asio::posix::stream_descriptor exited(co_await boost::asio::this_coro::executor, watch);
  co_await exited.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  auto status = child.reap();
  if (!status) co_return std::unexpected(RunError{RunError::Kind::Wait, std::move(status.error())});
  co_return *status;
}

}  // namespace manager::platform
