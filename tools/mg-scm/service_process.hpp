#pragma once
// The programs behind services: started with the manager's socket in their
// environment, no console and a session of their own; a driver's program is
// loaded and unloaded within a bounded wait. Each logs its line through
// `options.log`.

#include <chrono>
#include <cstdint>

#include "server.hpp"
#include "service.hpp"

namespace mg_scm {

// How long a driver's program may take to say it is loaded, or to end once
// asked to.
inline constexpr std::chrono::milliseconds kDriverPatience{10'000};

// A reaped process's exit code as `query` shows it: 128 + the signal's
// number when a signal ended it; -1 when neither.
int exit_code_of(int wait_status);

// Starts the service's program (START_PENDING). `ready_fd`, when given, is
// passed on as the driver's ready descriptor.
std::uint32_t spawn(Service& service, const ServerOptions& options, int ready_fd = -1);
// Starts a driver's program and waits until it says it is ready.
std::uint32_t load_driver(Service& service, const ServerOptions& options);
// Ends a driver's program and reaps it (after a load that failed).
void unload_driver(Service& service, const ServerOptions& options);
// Asks a driver's program to end (SIGTERM) and returns at once: the
// manager's loop reaps it, and kills it once `kDriverPatience` has passed.
// False when no program runs.
bool begin_unload(Service& service);
// Runs a killed driver's program once more with `--unload`.
void unload_left_behind(Service& service, const ServerOptions& options);

}  // namespace mg_scm
