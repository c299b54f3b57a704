#pragma once
// Programs run from process-level tests: a program run to its end with its
// outputs captured, a child left running in the background, `mg-scm serve`
// in a temporary folder, and waits for a condition. Every wait is bounded: a
// helper that gives up records a test failure and kills what it started, so
// a hanging program fails its test instead of stalling the run.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::support {

// Bound on any one child process and on any one wait. Generous, since only a
// failing test waits it out: an agent that starts in a second alone took over
// 20 s with the machine's CPUs overcommitted by the tests around it.
inline constexpr std::chrono::milliseconds kPatience{60'000};

// Bytes kept of each captured output; the rest is read and dropped, so a
// chatty child neither blocks on a full pipe nor fills the test's memory.
inline constexpr std::size_t kOutputLimit = 1 << 20;

// The environment a child gets: the test's own, changed by name.
class Environment {
 public:
  static Environment inherited();

  Environment& set(std::string_view name, std::string_view value);
  Environment& unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;

  // "NAME=value" texts, in the order the names were first seen.
  std::vector<std::string> entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

struct Outcome {
  // 128 + the signal's number when a signal ended the program; -1 when it
  // could not be started or overstayed its bound.
  int exit_code = -1;
  std::string out;
  std::string err;
};
void PrintTo(const Outcome& outcome, std::ostream* os);

// Runs `program` with `args` to its end (standard input from /dev/null),
// capturing both outputs. A program still running after `patience` is killed
// and the test fails.
Outcome run(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
            std::chrono::milliseconds patience = kPatience);
// The same with standard input from the file `input`.
Outcome run_with_input(const std::string& program, const std::vector<std::string>& args,
                       const Environment& environment, const std::filesystem::path& input,
                       std::chrono::milliseconds patience = kPatience);

// A program running in the background. Dropping it while it runs kills it
// (SIGKILL) and reaps it.
class Child {
 public:
  // Where the child's outputs go: a file (created or truncated, mode 0600)
  // or, when absent, the test's own.
  struct Outputs {
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> err;
  };

  // Empty (and a test failure) when the program cannot be started.
  static std::optional<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                                    const Environment& environment, const Outputs& outputs = {});

  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)), exit_code_(other.exit_code_) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // False once the child has been reaped.
  bool running() const { return pid_ > 0; }
  bool signal(int signal_number) const;

  // Waits at most `patience` for the child's end and returns its exit code
  // as `Outcome::exit_code` has it; after that it kills the child, fails the
  // test and returns -1. Once reaped, returns the same code again.
  int wait(std::chrono::milliseconds patience = kPatience);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void kill_and_reap();

  pid_t pid_ = 0;
  int exit_code_ = -1;
};

// Checks `condition` every few milliseconds until it holds (true) or
// `patience` has passed (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience);

// A private (0700) folder under the system's temporary folder, removed with
// everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The lines of a text file, without their line ends; none when it is missing.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// `mg-scm serve` on the socket "scm.sock" in `dir`, its standard error in
// "serve.log" there. The services it starts inherit `environment`.
class ScmServe {
 public:
  // Starts it and waits until it answers; empty (and a test failure) when it
  // does not come up.
  static std::optional<ScmServe> start(std::string mg_scm, const std::filesystem::path& dir,
                                       Environment environment);

  ScmServe(ScmServe&&) = default;
  ScmServe& operator=(ScmServe&&) = default;
  // Sends SIGTERM twice (the second one ends its wait for services at once)
  // and waits for it, when it still runs.
  ~ScmServe();

  // Runs `mg-scm ARGS...` against this instance.
  Outcome scm(const std::vector<std::string>& args) const;
  // Waits until the first line of `mg-scm query NAME` starts with `prefix`.
  bool wait_for_state(const std::string& name, const std::string& prefix) const;
  // The lines it has written to its standard error so far.
  std::vector<std::string> log() const;

  const std::string& socket() const { return socket_; }
  // The environment with MG_SCM_SOCKET naming this instance's socket.
  const Environment& environment() const { return environment_; }
  bool signal(int signal_number) const { return process_.signal(signal_number); }
  // Waits for its end; the exit code as `Child::wait` gives it.
  int wait(std::chrono::milliseconds patience = kPatience) { return process_.wait(patience); }

 private:
  ScmServe(std::string mg_scm, std::string socket, std::filesystem::path log_file, Environment environment,
           Child process)
      : mg_scm_(std::move(mg_scm)),
        socket_(std::move(socket)),
        log_file_(std::move(log_file)),
        environment_(std::move(environment)),
        process_(std::move(process)) {}

  std::string mg_scm_;
  std::string socket_;
  std::filesystem::path log_file_;
  Environment environment_;
  Child process_;
};

}  // namespace tests::support
