#pragma once
// Ending another process, and running a program to its end.

#include <cstdint>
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
};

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
