#pragma once
// What the running agent's tenancies are built with on this machine: real
// WireGuard tunnels (the driver library beside the executable, the kernel's
// routing table, the route-change feed, the Network List Manager stand-in)
// the device's Wi-Fi protection through the firewall driver or the system
// firewall, and the device services (posture, machine facts, diagnostics)
// over the registry, WMI, event-log and process stand-ins. Tests inject
// their own `TenancyDeps` instead.

#include "base/async/clock.hpp"
#include "manager/src/device/device_posture.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/wifi_protection/firewall.hpp"
#include "manager/src/wireguard/tunnel_probes.hpp"

namespace manager {

// The machine's tunnel platform. Parts that cannot be opened stay empty, so
// that each tunnel fails to build with its own error ("Failed to load tunnel
// dll", "Unable to open route handle") instead of the agent not starting.
wireguard::TunnelPlatform machine_tunnel_platform(base::async::Clock& clock);

// The machine's own: the service manager (mg-scm here), the device sockets
// and the system-firewall stand-in of the platform folder.
wifi_protection::FirewallPlatform machine_firewall_platform();

// What a posture collection reads on this machine. Signatures are verified
// against the system's certificate store: the posture reports who signed,
// and the management service judges the signer.
device_posture::PostureSources machine_posture_sources(base::async::Clock& clock);

// `device_posture::collect_posture` over `sources`.
tenancies::PostureCollector posture_collector_from(device_posture::PostureSources sources);

tenancies::TenancyDeps machine_tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock);

}  // namespace manager
