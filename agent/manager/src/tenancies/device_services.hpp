#pragma once
// The device-side services a tenancy is built with, over the real sources:
// the scheduled posture reports, the machine's part of the device metadata
// and the diagnostics package. Tests give the tenancies stand-ins instead.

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

// `compile_diagnostics_package` over `sources`.
DiagnosticsBuilder diagnostics_builder_from(diagnostics::DiagnosticsSources sources);

}  // namespace manager::tenancies
