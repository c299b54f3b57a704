#include "wireguard_go.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

extern char** environ;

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

}  // namespace

std::unique_ptr<WireguardGo> WireguardGo::start(const std::string& interface_name, LineHandler on_line, int& error) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = errno;
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // Nothing else of the agent's reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A fresh signal state: the agent's threads block signals that the child
  // must still see (SIGTERM ends it).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{kWireguardGo, "-f", interface_name};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Verbose lines, and no banner about the kernel module.
  std::string log_level = "LOG_LEVEL=debug";
  std::string foreground = "WG_PROCESS_FOREGROUND=1";
  char* envp[] = {log_level.data(), foreground.data(), nullptr};

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kWireguardGo, &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    error = spawned;
    return nullptr;
  }
  std::unique_ptr<WireguardGo> process(new WireguardGo(pid));
  process->reader_ = std::thread([fd = pipe_fds[0], on_line = std::move(on_line)] { read_lines(fd, on_line); });
  return process;
}

WireguardGo::~WireguardGo() { stop(); }

bool WireguardGo::running() {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string WireguardGo::end_text() const {
  if (!reaped_) return {};
  if (WIFEXITED(status_)) return fmt::format("exited with {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return fmt::format("killed by signal {}", WTERMSIG(status_));
  return "ended";
}

void WireguardGo::stop() {
  {
    std::lock_guard lock(mutex_);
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
