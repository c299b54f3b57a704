#pragma once
// The device-side services a tenancy is built with, over the real sources:
// the scheduled posture reports, the machine's part of the device metadata
// and the diagnostics package. Tests give the tenancies stand-ins instead.

#include <chrono>
#include <memory>
#include <string>

#include "base/async/clock.hpp"
#include "manager/src/device/device.hpp"
#include "manager/src/device/device_posture.hpp"
#include "manager/src/diagnostics/diagnostics.hpp"
#include "manager/src/platform/registry.hpp"
#include "manager/src/tenancies/tenancy.hpp"

namespace manager::tenancies {

// The posture task over `sources`, reporting through the tenancy's client.
// `clock` must outlive every task started.
PostureLoop posture_loop_from(device_posture::PostureSources sources, base::async::Clock& clock);

// The operating system (registry), the computer's facts (WMI), the host name
// and the first network interface's hardware address.
MachineFactsSource machine_facts_from(std::shared_ptr<const platform::Registry> registry, device::WmiAccess wmi);

// `compile_diagnostics_package` over `sources`, one package at a time.
DiagnosticsBuilder diagnostics_builder_from(diagnostics::DiagnosticsSources sources);

// Longest a package may hold the machine's turn. A pass over the log folder
// takes seconds; one held far longer waits for something that may never
// answer (a file system whose server is gone), and would hold every
// account's packages, and their requests, with it.
inline constexpr std::chrono::minutes kPackageBuildLimit{5};

// `build`, one package at a time on the machine, whichever tenancy asks: a
// package is a pass over the whole log folder, and several at once would
// take every processor and the blocking pool with them. The others wait
// their turn, first come first served. Each runs on the runtime's side loop
// (base/async/runtime.hpp), so that its blocking work leaves the pool the
// trays are served with alone; a caller that is aborted ends its build. A
// build not done within kPackageBuildLimit of `clock` fails ("not built
// within 5 minutes"), and the turn passes. `clock` must outlive the
// builder.
DiagnosticsBuilder one_package_at_a_time(DiagnosticsBuilder build, base::async::ClockRef clock);

}  // namespace manager::tenancies
