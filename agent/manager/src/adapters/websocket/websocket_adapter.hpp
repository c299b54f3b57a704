#pragma once
// The server channel, third of the manager's front ends: it creates the
// WebSocket client to "wss://" + api + "/ws/agents/" (connecting at once),
// then starts the promotion-on-login task and the dispatch of server
// messages (dispatch.hpp). `init` and `shutdown` do nothing: the channel
// stays up until the manager's stop; `stop` ends the promotion and the
// dispatch (with what the dispatch started), then what stands behind the
// agent configuration hook, then the client (`WebSocketClient::stop`).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/component.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/adapters/websocket/agent_configuration_hook.hpp"
#include "manager/src/adapters/websocket/dispatch.hpp"
#include "manager/src/clients/websocket/websocket_client.hpp"

namespace manager::adapters::websocket {

struct WebSocketAdapterDeps {
  // Empty: "not handled" is logged for each agent configuration.
  AgentConfigurationHook on_agent_configuration = {};
  // The stop of what stands behind the hook (its owner's `stop`), run by the
  // adapter's stop once the dispatch has ended; empty: nothing to stop.
  std::function<base::async::Awaitable<void>(base::async::Deadline)> stop_agent_configuration;
  // Measures the device for a server-requested posture report; empty: an
  // empty posture.
  tenancies::PostureCollector collect_posture;
  // The probes the server asks for, and the channel's transport.
  base::Required<telemetry::PingSeriesRun> ping_series;
  base::Required<telemetry::HttpProbeRun> run_http_probe;
  base::Required<clients::websocket::WsConnector> connect;
  // The channel's back-off factors and payload ids; must outlive it.
  base::Ref<base::codec::RandomSource> random;
  // Ends the process when the channel's payload stream is gone.
  base::Required<std::function<void(std::string_view)>> fatal;
};

class WebSocketAdapter final : public Adapter {
 public:
  // `background` is what the dispatch among `tasks` starts.
  WebSocketAdapter(clients::websocket::WebSocketClient client, base::async::ComponentTasks tasks,
                   std::shared_ptr<DispatchTasks> background,
                   std::function<base::async::Awaitable<void>(base::async::Deadline)> stop_agent_configuration = {})
      : client_(std::move(client)),
        tasks_(std::move(tasks)),
        background_(std::move(background)),
        stop_agent_configuration_(std::move(stop_agent_configuration)) {}

  base::async::Awaitable<base::Result<void>> init() override;
  base::async::Awaitable<base::Result<void>> shutdown() override;
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

  const clients::websocket::WebSocketHandle& client() const { return client_.handle(); }
  // Number of the adapter's own tasks (promotion, dispatch) not ended.
  std::size_t running() const { return tasks_.running(); }

 private:
  clients::websocket::WebSocketClient client_;
  base::async::ComponentTasks tasks_;
  std::shared_ptr<DispatchTasks> background_;
  std::function<base::async::Awaitable<void>(base::async::Deadline)> stop_agent_configuration_;
  bool stopped_ = false;
};

// The dispatch's view of the collection (none: no tenancy ever matches).
std::shared_ptr<ServerTenancies> server_tenancies(std::optional<tenancies::TenancyCollection> collection,
                                                  tenancies::PostureCollector collect_posture);

// Fails with the URL parser's text when the configured host gives no URL
// (the caller ends the start with "Invalid api").
base::Result<std::unique_ptr<WebSocketAdapter>> websocket_adapter_new(const AdapterContext& context,
                                                                      WebSocketAdapterDeps deps);

}  // namespace manager::adapters::websocket
