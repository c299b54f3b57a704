#pragma once
// What the running agent's tenancies are built with on this machine: real
// WireGuard tunnels (the driver library beside the executable, the kernel's
// routing table, the route-change feed, the Network List Manager stand-in)
// and the device's Wi-Fi protection through the firewall driver or the
// system firewall. Tests inject their own `TenancyDeps` instead.

#include "base/async/clock.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/wireguard/tunnel_probes.hpp"

namespace manager {

// The machine's tunnel platform. Parts that cannot be opened stay empty, so
// that each tunnel fails to build with its own error ("Failed to load tunnel
// dll", "Unable to open route handle") instead of the agent not starting.
wireguard::TunnelPlatform machine_tunnel_platform(base::async::Clock& clock);

tenancies::TenancyDeps machine_tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock);

}  // namespace manager
