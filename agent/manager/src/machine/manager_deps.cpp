/*
 * Wires the agent for production: it fills in the manager's dependencies and builds the adapters
 * in a set order. default_manager_deps hands the manager default_adapters as a callback, which
 * adds the build's update settings and passes on to adapters_with_update_settings. That method
 * reads the shared context and appends, in order, session events, the tray interface, the
 * websocket channel, start-up work and telemetry. Tenancies may be null, and the parts that need
 * them are then left out.
 */
#include "manager/src/machine/manager_deps.hpp"

#include <cstdlib>

#include "base/codec/random.hpp"
#include "ipc/pipe_name.hpp"
#include "manager/src/adapters/client_interface/client_interface.hpp"
#include "manager/src/adapters/startup/startup_adapter.hpp"
#include "manager/src/adapters/telemetry/tenancy_view.hpp"
#include "manager/src/adapters/websocket/websocket_adapter.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "manager/src/clients/websocket/transport.hpp"
#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/machine/machine.hpp"
#include "manager/src/platform/pipe_socket.hpp"
#include "manager/src/platform/user.hpp"
#include "manager/src/updates/updates_hook.hpp"

namespace manager::machine {

// The storage callback captures clock by reference, so the clock must outlive the returned
// dependencies.
ManagerDeps default_manager_deps(base::async::Clock& clock) {
  // The exit callback uses std::_Exit, which runs no destructors and no atexit handlers, so
  // whatever must be flushed or closed has to be done before it is called.
  return ManagerDeps{
      .open_storage = [&clock](const RuntimeConfig& config) { return machine::open_storage(config, clock); },
      .start_telemetry = clients::telemetry::start_telemetry,
      .clean_after_earlier_run = machine::clean_after_earlier_run,
      .tenancy_deps = machine::tenancy_deps,
      .build_adapters = default_adapters,
      .exit = [](int code) { std::_Exit(code); },
      .fatal = [](std::string_view message, const base::Error* cause) { fatal_error(message, cause); },
      .clock = clock};
}

std::vector<std::unique_ptr<adapters::Adapter>> default_adapters(adapters::AdapterContext& context) {
  return adapters_with_update_settings(context, updates::build_update_settings());
}

std::vector<std::unique_ptr<adapters::Adapter>> adapters_with_update_settings(adapters::AdapterContext& context,
                                                                              updates::UpdateSettings settings) {
  std::vector<std::unique_ptr<adapters::Adapter>> adapters;
  // A null result means there is no session adapter here, and it is skipped so that the list holds
  // no null entry.
  if (auto sessions = machine::session_adapter(context)) adapters.push_back(std::move(sessions));
  // The tray's teleports and the server's posture requests measure the
  // device as the tenancies do, sharing the known signers.
  const tenancies::PostureCollector& collect_posture = context.collect_posture;
  if (context.tenancies) {
    adapters::client_interface::ClientInterfaceDeps deps{.endpoint = platform::make_pipe_endpoint(ipc::kPipeName),
                                                         .accounts = platform::make_accounts(),
                                                         .clock = context.clock,
                                                         .collect_posture = collect_posture};
    adapters.push_back(std::make_unique<adapters::client_interface::ClientInterfaceAdapter>(
        context, *context.tenancies, std::move(deps)));
  }
  {
    // The websocket adapter is built with or without tenancies. Without them both agent
    // configuration hooks stay empty and settings goes unused.
    const conn_probe::ProbeSettings& probes = conn_probe::probe_settings(*context.config);
    adapters::websocket::WebSocketAdapterDeps deps{
        .on_agent_configuration = {},
        .stop_agent_configuration = {},
        .collect_posture = collect_posture,
        .ping_series = machine::real_ping_series(context.clock),
        .run_http_probe = machine::real_http_probe(probes, context.clock),
        .connect = clients::websocket::wss_connector(),
        .random = base::codec::system_random(),
        .fatal = [](std::string_view message) { fatal_error(message); }};
    if (context.tenancies) {
      // Both hooks get the same updater, and the stop hook's copy of the pointer keeps it alive
      // for as long as that hook exists. They must be set before deps is moved into the adapter
      // below.
      std::shared_ptr<updates::Updater> updater = machine::updater(context, *context.tenancies, std::move(settings));
      deps.on_agent_configuration = updates::agent_configuration_hook(updater);
      deps.stop_agent_configuration = [updater](base::async::Deadline deadline) { return updater->stop(deadline); };
    }
    auto channel = adapters::websocket::websocket_adapter_new(context, std::move(deps));
    // fatal_error must not return here, because the next line dereferences channel.
    if (!channel) fatal_error("Invalid api", &channel.error());
    adapters.push_back(std::move(*channel));
  }
  adapters.push_back(std::make_unique<adapters::startup::StartupAdapter>(context.config, context.tenancies));
  adapters.push_back(adapters::telemetry::spawn_telemetry_tasks(
      context, machine::probe_task_options(conn_probe::probe_settings(*context.config), context.clock)));
  return adapters;
}

}  // namespace manager::machine
