#pragma once
// The server channel, third of the manager's front ends: it creates the
// WebSocket client to "wss://" + api + "/ws/agents/" (connecting at once),
// then starts the promotion-on-login task and the dispatch of server
// messages (dispatch.hpp). `init` and `shutdown` do nothing: the channel
// stays up until the process ends; `stop` aborts its tasks at the very end.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "manager/src/adapters/adapter.hpp"
#include "manager/src/adapters/websocket/agent_configuration_hook.hpp"
#include "manager/src/adapters/websocket/dispatch.hpp"
#include "manager/src/clients/websocket/websocket_client.hpp"

namespace manager::adapters::websocket {

struct WebSocketAdapterDeps {
  // Empty: "not handled" is logged for each agent configuration.
  AgentConfigurationHook on_agent_configuration = {};
  // Measures the device for a server-requested posture report; empty: an
  // empty posture.
  tenancies::PostureCollector collect_posture;
  // Required: the probes the server asks for, and the channel's transport.
  telemetry::PingSeriesRun ping_series = {};
  telemetry::HttpProbeRun run_http_probe = {};
  clients::websocket::WsConnector connect;
  // The channel's back-off factors and payload ids; must outlive it.
  base::codec::RandomSource& random;
  // Ends the process when the channel's payload stream is gone.
  std::function<void(std::string_view)> fatal;
};

class WebSocketAdapter final : public Adapter {
 public:
  WebSocketAdapter(clients::websocket::WebSocketClient client, base::async::Task<void> dispatch,
                   base::async::Task<void> promotion)
      : client_(std::move(client)), dispatch_(std::move(dispatch)), promotion_(std::move(promotion)) {}

  base::async::Awaitable<base::Result<void>> init() override;
  base::async::Awaitable<base::Result<void>> shutdown() override;
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

  const clients::websocket::WebSocketClient& client() const { return client_; }

 private:
  clients::websocket::WebSocketClient client_;
  base::async::Task<void> dispatch_;
  base::async::Task<void> promotion_;
};

// The dispatch's view of the collection (none: no tenancy ever matches).
std::shared_ptr<ServerTenancies> server_tenancies(std::optional<tenancies::TenancyCollection> collection,
                                                  tenancies::PostureCollector collect_posture);

// Fails with the URL parser's text when the configured host gives no URL
// (the caller ends the start with "Invalid api").
base::Result<std::unique_ptr<WebSocketAdapter>> websocket_adapter_new(const AdapterContext& context,
                                                                      WebSocketAdapterDeps deps);

}  // namespace manager::adapters::websocket
