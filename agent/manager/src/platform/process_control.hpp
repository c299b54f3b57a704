#pragma once
// Ending another process, and running a program to its end.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // Ends the process forcibly, provided it still runs `executable` (a pid
  // seen in a listing may have been reused since), and waits, a few seconds
  // at most, until it has gone. Blocks.
  virtual base::Result<void, OsError> terminate(std::uint32_t pid, const std::string& executable) const = 0;
};

// How a program ended.
struct ProgramStatus {
  // The exit code, or none when a signal ended it.
  std::optional<std::uint32_t> exit_code;
  int signal = 0;

  bool success() const { return exit_code == 0u; }
  // "exit code: 1603"; a code with the top bit set in hexadecimal
  // ("exit code: 0x80070643"); "signal: 9".
  std::string text() const;
};

struct RunError {
  enum class Kind {
    Start,     // the program could not be started (not found, not executable)
    Wait,      // waiting for it failed
    TimedOut,  // it ran past its time limit and was killed
  };
  Kind kind = Kind::Start;
  OsError error;
  std::string message() const { return error.message(); }
};

// How long a program may run, on the clock that measures it.
struct TimeLimit {
  base::async::ClockRef clock;
  base::async::Clock::Duration limit;
};

struct RunOptions {
  // In a session and process group of its own, and left running when the
  // wait is abandoned (the agent stops): an installer that stops the agent to
  // replace it must not be killed half-way. It is reaped in the background
  // then. The time limit below still applies while the wait goes on.
  bool detached = false;
  // Past it the program (with its process group when detached) is killed
  // and reaped, and the run fails with TimedOut. None: no limit.
  std::optional<TimeLimit> time_limit = std::nullopt;
  // Called with the program's pid on the blocking pool once it runs, before
  // the wait begins: where a detached program is noted for a later start.
  std::function<void(std::uint32_t pid)> on_start = {};
};

// A process as a later agent process can know it again: its pid, and when
// the system started it (clock ticks since boot, and the boot's id on
// Linux), so that a process that took over the pid since is not taken for it.
struct ProcessStamp {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;

  friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};

// The stamp of the process that runs under `pid` now; nothing when none
// does. Blocks (briefly).
std::optional<ProcessStamp> process_stamp(std::uint32_t pid);

// Kills the stamped process and the rest of its process group (a program
// run detached leads one of its own), provided it still runs. Blocks
// (briefly).
void kill_process_group(const ProcessStamp& stamp);

// Completes once the stamped process no longer runs (at once when it has
// gone already), without blocking a runtime thread.
base::async::Awaitable<void> process_ended(ProcessStamp stamp);

// Starts `program`, an absolute path (never looked up on PATH), with `args`,
// each passed as one argument, with the agent's environment, working
// directory and standard streams and none of its other descriptors, and
// waits for it to end without blocking a runtime thread. Cancelling the wait
// (abort, timeout) kills the program and reaps it before the wait unwinds,
// unless it runs detached.
base::async::Awaitable<base::Result<ProgramStatus, RunError>> run_program(std::string program,
                                                                         std::vector<std::string> args,
                                                                         RunOptions options = {});

}  // namespace manager::platform
