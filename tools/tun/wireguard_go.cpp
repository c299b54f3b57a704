#include "wireguard_go.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "uapi.hpp"

namespace tun {

namespace {

namespace netlink = manager::platform::netlink;

// Every process not yet destroyed (for `settle`), and the released ones
// until their watch has reaped them. The released are joined at the
// latest when the library is unloaded: their watch runs its code.
struct Registry {
  std::mutex mutex;
  std::vector<WireguardGo*> live;
  std::vector<std::pair<std::unique_ptr<WireguardGo>, const std::atomic<bool>*>> released;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() {
    std::vector<std::unique_ptr<WireguardGo>> ending;
    {
      const std::lock_guard lock(mutex);
      for (auto& entry : released) ending.push_back(std::move(entry.first));
      released.clear();
    }
    ending.clear();  // each destructor takes the lock
  }

  // The released processes whose watch has returned; destroyed by the
  // caller, outside the lock.
  std::vector<std::unique_ptr<WireguardGo>> take_finished_locked() {
    std::vector<std::unique_ptr<WireguardGo>> finished;
    std::erase_if(released, [&](auto& entry) {
      if (!entry.second->load()) return false;
      finished.push_back(std::move(entry.first));
      return true;
    });
    return finished;
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Lines of a stream read in pieces.
class LineSplitter {
 public:
  explicit LineSplitter(const WireguardGo::LineHandler& on_line) : on_line_(on_line) {}

  // Reads once from `fd` (which has data or its end); false at its end.
  bool read_from(int fd) {
    char buffer[4096];
    ssize_t got;
    do {
      got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (!pending_.empty() && on_line_) on_line_(pending_);
      pending_.clear();
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      if (on_line_) on_line_(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

 private:
  const WireguardGo::LineHandler& on_line_;
  std::string pending_;
};

// Whether an interface of that index exists; one that cannot be asked for
// counts as existing.
bool interface_exists(int index) {
  char name[IF_NAMESIZE];
  if (::if_indextoname(static_cast<unsigned>(index), name) != nullptr) return true;
  return errno != ENXIO && errno != ENODEV;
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
  // A fresh signal state: a mask and ignored signals pass through exec, and
  // the forking thread's are whatever the agent or a library left, while
  // SIGTERM must end wireguard-go.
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
  // Open before the process starts, so that no removal of its interface
  // goes unseen. Without it, only the process's end tells.
  auto links = netlink::Socket::open(RTMGRP_LINK, /*non_blocking=*/true);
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
  std::unique_ptr<WireguardGo> process(
      new WireguardGo(interface_name, pid, pidfd, std::move(on_line), std::move(on_exit)));
  if (links) process->links_.emplace(std::move(*links));
  std::vector<std::unique_ptr<WireguardGo>> finished;
  {
    auto& all = registry();
    const std::lock_guard lock(all.mutex);
    all.live.push_back(process.get());
    finished = all.take_finished_locked();
  }
  process->reader_ = std::thread([self = process.get(), fd = pipe_fds[0]] { self->watch(fd); });
  return process;
}

WireguardGo::~WireguardGo() {
  {
    auto& all = registry();
    const std::lock_guard lock(all.mutex);
    std::erase(all.live, this);
  }
  stop();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void WireguardGo::serve(int interface_index) {
  struct stat file {};
  const bool found = ::stat(socket_path(interface_name_).c_str(), &file) == 0;
  {
    const std::lock_guard lock(mutex_);
    if (found) socket_file_ = SocketFile{.device = file.st_dev, .inode = file.st_ino};
  }
  interface_index_.store(interface_index);
  // A removal the watch read before it knew the index.
  if (!interface_exists(interface_index)) lose_interface();
}

void WireguardGo::watch(int output) {
  LineSplitter lines(on_line_);
  bool output_open = true;
  // Until the process has ended (without a pid descriptor: until its
  // output closes, which it holds the only writer of).
  while (output_open || pidfd_ >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    const auto add = [&](int fd) {
      fds[count] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
      return static_cast<int>(count++);
    };
    const int output_at = output_open ? add(output) : -1;
    const int links_at = links_ ? add(links_->fd()) : -1;
    const int ended_at = pidfd_ >= 0 ? add(pidfd_) : -1;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The interface's removal comes first: the kernel reports it before the
    // process can have ended.
    if (links_at >= 0 && fds[links_at].revents != 0 && interface_removed()) lose_interface();
    if (output_at >= 0 && fds[output_at].revents != 0) output_open = lines.read_from(output);
    if (ended_at >= 0 && fds[ended_at].revents != 0) break;
  }
  while (output_open) output_open = lines.read_from(output);
  ::close(output);
  if (links_ && interface_removed()) lose_interface();

  std::optional<std::pair<std::string, bool>> report;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (reap_locked()) {
        if (!stopping_ && !released_) {
          report.emplace(end_text_locked(), !reported_);
          // Its socket file stayed (killed outright) or is gone already.
          if (!reported_) end_locked();
          reported_ = true;
        }
        break;
      }
      if (stopping_) break;  // `stop` reaps it
    }
    // Without a pid descriptor (or closed output while still running).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (report && on_exit_) on_exit_(report->first, report->second);
  finished_.store(true);
}

bool WireguardGo::interface_removed() {
  const int index = interface_index_.load();
  bool removed = false;
  bool missed = false;
  for (;;) {
    const int error = links_->receive([&](const netlink::Message& message) {
      if (message.header->nlmsg_type != RTM_DELLINK) return;
      const auto* link = message.payload<ifinfomsg>();
      if (link != nullptr && index != 0 && link->ifi_index == index) removed = true;
    });
    if (error == 0) continue;
    if (error == ENOBUFS) {
      missed = true;  // the kernel dropped some: ask it
      continue;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) links_.reset();
    break;
  }
  if (missed && index != 0 && !interface_exists(index)) removed = true;
  if (removed) links_.reset();
  return removed;
}

void WireguardGo::lose_interface() {
  {
    const std::lock_guard lock(mutex_);
    if (interface_lost_ || stopping_ || released_) return;
    interface_lost_ = true;
    // It serves nothing now. Left to run, it would end by itself and remove
    // its socket file by name, by then perhaps a new process's.
    end_locked();
    if (reported_) return;
    reported_ = true;
  }
  if (on_exit_) on_exit_("lost its interface", true);
}

void WireguardGo::end_locked() {
  if (!reaped_) ::kill(pid_, SIGKILL);
  if (socket_cleared_ || !socket_file_) return;
  socket_cleared_ = true;
  // Only the file it made: a new process may have made one of the same name.
  const auto path = socket_path(interface_name_);
  struct stat file {};
  if (::stat(path.c_str(), &file) == 0 && file.st_dev == socket_file_->device && file.st_ino == socket_file_->inode) {
    ::unlink(path.c_str());
  }
}

bool WireguardGo::reap_locked() {
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

bool WireguardGo::running() {
  const std::lock_guard lock(mutex_);
  return !reap_locked();
}

bool WireguardGo::ended() {
  const std::lock_guard lock(mutex_);
  return reap_locked() || interface_lost_;
}

bool WireguardGo::serving() {
  if (ended()) return false;
  const int index = interface_index_.load();
  return index == 0 || interface_exists(index);
}

std::string WireguardGo::end_text() {
  const std::lock_guard lock(mutex_);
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
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    if (!reaped_) {
      // One that lost its interface is not asked to end: it would remove its
      // socket file by name.
      ::kill(pid_, interface_lost_ ? SIGKILL : SIGTERM);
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

void WireguardGo::release(std::unique_ptr<WireguardGo> process) {
  {
    const std::lock_guard lock(process->mutex_);
    process->released_ = true;
    process->end_locked();
  }
  std::vector<std::unique_ptr<WireguardGo>> finished;
  auto& all = registry();
  const std::lock_guard lock(all.mutex);
  finished = all.take_finished_locked();
  const std::atomic<bool>* done = &process->finished_;
  all.released.emplace_back(std::move(process), done);
  // `finished` goes after the lock (declared before it).
}

void WireguardGo::settle(std::string_view interface_name) {
  auto& all = registry();
  const std::lock_guard lock(all.mutex);
  for (WireguardGo* process : all.live) {
    if (process->interface_name_ != interface_name || process->serving()) continue;
    const std::lock_guard process_lock(process->mutex_);
    process->end_locked();
  }
}

std::optional<pid_t> WireguardGo::serving_pid(std::string_view interface_name) {
  auto& all = registry();
  const std::lock_guard lock(all.mutex);
  for (WireguardGo* process : all.live) {
    if (process->interface_name_ == interface_name && process->serving()) return process->pid();
  }
  return std::nullopt;
}

}  // namespace tun
