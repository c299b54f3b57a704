#include "wireguard_go.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace tun {

namespace {

// Reads lines from `fd` until it closes, then closes it.
void read_lines(int fd, const WireguardGo::LineHandler& on_line) {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      on_line(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) on_line(pending);
  ::close(fd);
}

// Everything the child needs, made before the fork: after it, only
// async-signal-safe calls may run.
struct LaunchPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int output;  // the child's standard output and error
};

[[noreturn]] void exec_child(const LaunchPlan& plan, pid_t parent, int report) {
  // A driver's adapter goes with the process that made it, even a killed
  // one; so does wireguard-go, told to end with the thread that forked it.
  // The agent makes adapters on its runtime's threads, which end only with
  // the runtime.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  // A fresh signal state: the agent's threads block signals that the child
  // must still see (SIGTERM ends it).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDONLY);
  // Nothing else of the agent's reaches the child; `report` closes on exec.
  if (null >= 0 && ::dup2(null, 0) == 0 && ::dup2(plan.output, 1) == 1 && ::dup2(plan.output, 2) == 2 &&
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  const int failed = errno;
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

// Forks and executes `plan`; the child's pid, or -1 with `error` set.
pid_t fork_and_exec(const LaunchPlan& plan, int& error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, parent, report[1]);
  const int forked = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    error = forked;
    return -1;
  }
  int failed = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;  // the pipe closed on exec
  ::waitpid(pid, nullptr, 0);
  error = failed;
  return -1;
}

}  // namespace

std::unique_ptr<WireguardGo> WireguardGo::start(const std::string& interface_name, LineHandler on_line,
                                                ExitHandler on_exit, int& error) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = errno;
    return nullptr;
  }
  std::vector<std::string> args{kWireguardGo, "-f", interface_name};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Verbose lines, and no banner about the kernel module.
  std::string log_level = "LOG_LEVEL=debug";
  std::string foreground = "WG_PROCESS_FOREGROUND=1";
  char* envp[] = {log_level.data(), foreground.data(), nullptr};

  const pid_t pid =
      fork_and_exec({.path = kWireguardGo, .argv = argv.data(), .envp = envp, .output = pipe_fds[1]}, error);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return nullptr;
  }
  // Only this process reaps the child, so the pid is still its own here.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::unique_ptr<WireguardGo> process(new WireguardGo(pid, pidfd));
  process->reader_ = std::thread([self = process.get(), fd = pipe_fds[0], on_line = std::move(on_line),
                                  on_exit = std::move(on_exit)] { self->watch(fd, on_line, on_exit); });
  return process;
}

WireguardGo::~WireguardGo() {
  stop();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void WireguardGo::watch(int output, const LineHandler& on_line, const ExitHandler& on_exit) {
  read_lines(output, on_line);
  // The output closes as the process ends (it holds the only writer); the
  // pid descriptor tells when it has ended.
  if (pidfd_ >= 0) {
    pollfd ended{.fd = pidfd_, .events = POLLIN, .revents = 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::string text;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
      if (reaped_) {
        text = end_text_locked();
        break;
      }
    }
    // Without a pid descriptor (or closed output while still running).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (on_exit) on_exit(text);
}

bool WireguardGo::running() {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string WireguardGo::end_text() {
  std::lock_guard lock(mutex_);
  return end_text_locked();
}

std::string WireguardGo::end_text_locked() const {
  if (!reaped_) return {};
  if (WIFEXITED(status_)) return fmt::format("exited with {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return fmt::format("killed by signal {}", WTERMSIG(status_));
  return "ended";
}

void WireguardGo::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (!reaped_) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (true) {
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status_, 0);
          break;
        }
        ::usleep(5000);
      }
      reaped_ = true;
    }
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace tun
