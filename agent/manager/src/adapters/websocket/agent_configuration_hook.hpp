#pragma once
// Where the server channel hands the agent configuration it receives to the
// code that applies it (log level, upgrade, diagnostics and routing-policy
// requests). The dispatch does not await the hook: it queues the work the
// hook returns and takes the next server message at once. One worker runs
// the queued work one configuration after another, in the order they came;
// a configuration that finds the queue full is dropped (see dispatch.hpp).
// So the hook does its work inside the awaitable it returns, never before
// returning it. The hook answers the server itself through `send`.
//
// The hook owns whatever it needs beyond the record (the tenancies, the
// runtime configuration): it is built from the adapter context next to the
// server channel's adapter and captures them there.

#include <functional>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "manager/src/data_model/mg_message.hpp"

namespace manager::adapters::websocket {

// Sends one payload to the management service over the current connection,
// wrapped in a message with a fresh payload id. Fails with "Not connected!"
// while no connection is up, else with the transport's or the JSON writer's
// error text. Nothing is queued or retried.
using MgSend = std::function<base::async::Awaitable<base::Result<void>>(data_model::MgPayload payload)>;

// Applies one received agent configuration and acknowledges it with an
// `AgentConfigAck` through `send`. Must not throw; failures are logged by the
// hook itself.
using AgentConfigurationHook =
    std::function<base::async::Awaitable<void>(data_model::mg_payload::AgentConfig config, MgSend send)>;

}  // namespace manager::adapters::websocket
