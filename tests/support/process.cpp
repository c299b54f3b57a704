/*
 * Starts programs with posix_spawn and bounds how long a test waits for them. Captured runs go
 * through run_with_input(), which drains two pipes against one deadline and then hands the pid to
 * reap_until(); background programs live in a Child, whose pid_ is non-zero while there is still a
 * process to reap. ScmServe builds on both: a Child holds the server, and each command or
 * readiness check is a separate captured run with the same environment. A failure to start or end
 * in time is recorded through ADD_FAILURE and reported by value, not thrown.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <system_error>
#include <thread>

#include "base/async/eventually.hpp"

extern char** environ;

namespace tests::support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 5ms;

// The result points into the strings of `texts`, so that vector must outlive it and stay unchanged
// while it is used. The closing null pointer is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Expects the status of a child that has ended. An exit with 3 gives 3; an end by SIGKILL (9)
// gives 128 + 9 = 137.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// posix_spawn's file actions, released on every path.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts `program`; 0 (and a test failure) when it cannot be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
            FileActions& actions) {
  // By convention argv[0] is the program itself, so args[0] reaches the child as argv[1].
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = pointers(argv_texts);
  auto environment_texts = environment.entries();
  auto envp = pointers(environment_texts);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(error) below. It
  // takes `program` as a path and does not search PATH.
  const int error = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (error != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(error);
    return 0;
  }
  return pid;
}

// A pipe end, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Leaving -1 behind gives the descriptor a single owner; otherwise both destructors would close
  // the same number, which might belong to another file by then.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    // 0 is a valid descriptor, so -1 rather than 0 stands for "none".
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps the original ends out of every program started meanwhile. A stray copy of
  // a write end would hold the pipe open and delay end of file; the copies that dup2 makes at 1
  // and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return false;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Waits for `pid` until `give_up`; kills it after that, fails the test and
// returns -1.
int reap_until(pid_t pid, Clock::time_point give_up) {
  int status = 0;
  for (;;) {
    // WNOHANG gives 0 while the child runs. This check comes before the one of the clock, so a
    // child that has already ended yields its real code even when `give_up` has passed.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return exit_code_of(status);
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid(" << pid << "): " << std::strerror(errno);
      return -1;
    }
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      // The blocking wait after SIGKILL collects the child so that no zombie stays; it is repeated
      // when a signal interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "child " << pid << " did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

// --- Environment

Environment Environment::inherited() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first '=' splits the entry, so "A=b=c" becomes the name "A" with the value "b=c". If a
    // name occurs twice, set() lets the later value win.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.set(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

Environment& Environment::set(std::string_view name, std::string_view value) {
  // A known name keeps its position and gets the new value; a new one goes to the end. Names
  // therefore stay unique, which get() relies on when it returns the first match.
  auto found = std::ranges::find(variables_, name, &std::pair<std::string, std::string>::first);
  if (found != variables_.end()) {
    found->second = value;
  } else {
    variables_.emplace_back(name, value);
  }
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  std::erase_if(variables_, [name](const auto& variable) { return variable.first == name; });
  return *this;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto found = std::ranges::find(variables_, name, &std::pair<std::string, std::string>::first);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const auto& [name, value] : variables_) out.push_back(name + "=" + value);
  return out;
}


// --- run

void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "{exit_code=" << outcome.exit_code << ", out=" << ::testing::PrintToString(outcome.out)
      << ", err=" << ::testing::PrintToString(outcome.err) << "}";
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
            std::chrono::milliseconds patience) {
  return run_with_input(program, args, environment, "/dev/null", patience);
}

Outcome run_with_input(const std::string& program, const std::vector<std::string>& args,
                       const Environment& environment, const std::filesystem::path& input,
                       std::chrono::milliseconds patience) {
  // One deadline covers both the reading and the reaping, so the two together do not get
  // `patience` twice.
  const auto give_up = Clock::now() + patience;
  Outcome outcome;
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return outcome;

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  const pid_t pid = spawn(program, args, environment, actions);
  // The parent has to drop its own write ends, or the reads below would not see end of file even
  // after the child had ended.
  out_write.reset();
  err_write.reset();
  if (pid == 0) return outcome;

  // Read both until the child (and anything that inherited them) closes
  // them, or time runs out; the reap below then kills it.
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    // The cast cuts off fractions and the + 1 below makes up for it: with 2.7 ms left, `left` is 2
    // and poll waits up to 3 ms instead of waking just before the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left <= 0ms) break;
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A negative descriptor marks a finished pipe, which poll skips. Any non-zero revents leads
      // to a read, since a hang-up without data has to be seen as end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // With 1,048,000 bytes held of the 1,048,576 allowed, room is 576: of a 4,096-byte read,
        // 576 bytes are kept and the rest dropped. Once full, room is 0 and reading goes on.
        const auto room = kOutputLimit - std::min(kOutputLimit, sinks[i]->size());
        sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else {
        // End of file or a read error retires this pipe. This is a copy of the number; the Fd
        // still closes the descriptor.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // Closed outputs do not mean an ended child, so it gets the time that is left. In turn, a
  // descendant holding a pipe open can use up the deadline although the child itself has ended;
  // its exit code is still returned.
  outcome.exit_code = reap_until(pid, give_up);
  return outcome;
}

// --- Child

std::optional<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                                  const Environment& environment, const Outputs& outputs) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (outputs.out) {
    posix_spawn_file_actions_addopen(actions.get(), 1, outputs.out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (outputs.err) {
    posix_spawn_file_actions_addopen(actions.get(), 2, outputs.err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Qualified because plain `spawn` would find this member function first.
  const pid_t pid = support::spawn(program, args, environment, actions);
  if (pid == 0) return std::nullopt;
  return Child(pid);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The current child is ended before its pid is overwritten, as nothing could reap it
    // afterwards. Without the self-check above, this would kill the very child being kept.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  // The guard matters beyond saving work: kill() with pid 0 signals the caller's whole process
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

bool Child::signal(int signal_number) const { return pid_ > 0 && ::kill(pid_, signal_number) == 0; }

int Child::wait(std::chrono::milliseconds patience) {
  // pid_ is cleared before the wait, so neither signal() nor the destructor can later hit a reused
  // pid. A second call skips this and returns the stored code.
  if (pid_ > 0) exit_code_ = reap_until(std::exchange(pid_, 0), Clock::now() + patience);
  return exit_code_;
}

// --- waits and folders

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  // Conditions here often run a program or read a file: checked less often
  // than in-process ones.
  return base::async::testing::eventually(condition, patience, kPollInterval);
}

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so it needs a writable string. On failure path_ stays
  // empty, which makes the destructor do nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports failures without a filesystem_error, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// --- ScmServe

std::optional<ScmServe> ScmServe::start(std::string mg_scm, const std::filesystem::path& dir,
                                        Environment environment) {
  auto socket = (dir / "scm.sock").string();
  auto log_file = dir / "serve.log";
  // Set before the spawn and then kept in the object, so that the server and the later scm()
  // commands use the same socket.
  environment.set("MG_SCM_SOCKET", socket);
  auto process = Child::spawn(mg_scm, {"serve"}, environment, {.out = std::nullopt, .err = log_file});
  if (!process) return std::nullopt;
  // Built before the readiness check so that giving up below runs the destructor, which stops the
  // server.
  ScmServe serve(std::move(mg_scm), std::move(socket), std::move(log_file), std::move(environment),
                 std::move(*process));
  if (!wait_until([&serve] { return serve.scm({"list"}).exit_code == 0; })) {
    ADD_FAILURE() << "mg-scm serve did not come up";
    return std::nullopt;
  }
  return serve;
}

ScmServe::~ScmServe() {
  // Also covers a moved-from object, such as the local one in start(): moving its Child left pid 0
  // there, so nothing is signalled.
  if (!process_.running()) return;
  process_.signal(SIGTERM);
  process_.signal(SIGTERM);
  process_.wait();
}

Outcome ScmServe::scm(const std::vector<std::string>& args) const { return run(mg_scm_, args, environment_); }

bool ScmServe::wait_for_state(const std::string& name, const std::string& prefix) const {
  // Each check runs a new `mg-scm query`, so this sees the state at that moment rather than a
  // stream of changes.
  return wait_until([&] { return scm({"query", name}).out.starts_with(prefix); });
}

std::vector<std::string> ScmServe::log() const { return read_lines(log_file_); }

}  // namespace tests::support
