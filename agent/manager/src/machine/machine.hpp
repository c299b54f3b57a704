#pragma once
// The real machine, put together for the running agent: what its tenancies
// are built with, the database over the platform's stores, the probes, the
// self-update's updater and the session adapter over this machine's
// stand-ins. The manager takes its production dependencies from here, and
// tests inject their own instead.
//
// The tenancies get real WireGuard tunnels (the driver library beside the
// executable, the kernel's routing table, the route-change feed, the Network
// List Manager stand-in) the device's Wi-Fi protection through the firewall
// driver or the system firewall, and the device services (posture, machine
// facts, diagnostics) over the registry, WMI, event-log and process
// stand-ins.

#include <memory>

#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/adapters/telemetry/probe_task.hpp"
#include "manager/src/config/runtime_config.hpp"
#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/device/device_posture.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/storage.hpp"
#include "manager/src/tenancies/tenancy.hpp"
#include "manager/src/updates/updates.hpp"
#include "manager/src/wifi_protection/firewall.hpp"
#include "manager/src/wireguard/tunnel_factory.hpp"

namespace manager::machine {

// The machine's tunnel platform. Parts that cannot be opened stay empty, so
// that each tunnel fails to build with its own error ("Failed to load tunnel
// dll", "Unable to open route handle") instead of the agent not starting.
wireguard::TunnelPlatform tunnel_platform(base::async::Clock& clock);

// The machine's own: the service manager (mg-scm here), the device sockets
// and the system-firewall stand-in of the platform folder.
wifi_protection::FirewallPlatform firewall_platform();

// What a posture collection reads on this machine. Signatures are verified
// against the system's certificate store: the posture reports who signed,
// and the management service judges the signer.
device_posture::PostureSources posture_sources(base::async::Clock& clock);

// `device_posture::collect_posture` over `sources`.
tenancies::PostureCollector posture_collector_from(device_posture::PostureSources sources);

// The start's first step, before any tenancy: removes what an earlier run
// left when it ended without its stop. Its routes would refuse the networks
// it held, the agent's own requests among them; its resolver files would send
// the machine's names to the servers of a tunnel that is gone; its package
// folders (a partial archive, staged device files) would stay for good. One
// line says how many of each went.
void clean_after_earlier_run();

tenancies::TenancyDeps tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock);

// The blocking start-up open of the database over the platform folder's
// stores, stamped with `clock`'s wall time.
base::Result<storage::Storage, storage::OpenError> open_storage(const RuntimeConfig& config, base::async::Clock& clock);

// The real probes: the HTTP probe with the settings' resolver and trust, and
// ICMP series over the operating system's sockets, both on `clock` (which
// must outlive them).
adapters::telemetry::HttpProbeRun real_http_probe(const conn_probe::ProbeSettings& settings,
                                                  base::async::Clock& clock);
adapters::telemetry::PingSeriesRun real_ping_series(base::async::Clock& clock);

// The probe task's options the configuration's probe settings give, with the
// real probes on `clock`.
adapters::telemetry::ProbeTaskOptions probe_task_options(const conn_probe::ProbeSettings& settings,
                                                         base::async::Clock& clock);

// The updater of this build on this machine: the signature verifier over
// the settings' pinned anchors, /proc and pidfd termination.
std::shared_ptr<updates::Updater> updater(const adapters::AdapterContext& context,
                                          tenancies::TenancyCollection collection, updates::UpdateSettings settings);

// The session adapter over this machine's stand-ins: the event log with its
// live feed in the platform folder, the session source, passwd accounts, the
// credential store and the tray beside the executable. None (with a WARN)
// when the platform folder cannot be used.
std::unique_ptr<adapters::Adapter> session_adapter(adapters::AdapterContext& context);

}  // namespace manager::machine
