#pragma once
// The handler of every tray request, and the State reply.
//
// Each request is logged at DEBUG "Message " with its redacted form (no
// password, token or code in clear). The requests this agent answers so
// far: RequestState (a fresh State, sent with a fresh odd id, not the
// request's) and FetchAzClientId (the configured `azure_client_id`, with the
// request's id). Any other message is logged WARN "Unhandled message ".

#include <memory>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "ipc/message.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::client_interface {

// Handles one request; an error is logged by the worker that called it.
base::async::Awaitable<base::Result<void>> handle_client_message(std::shared_ptr<ClientContext> context,
                                                                 ipc::MessageWrapper request);

// Builds the State of the connection's account from its tenancy, its
// session, the device and the configuration, logs it at DEBUG "STATE ",
// and sends it with a fresh odd id. The tenancy's answers are asked one
// after another; the user, session and traffic answers count as empty when
// missing. Fails only when the tenancy has ended ("Tenancy closed"), and
// then sends nothing.
base::async::Awaitable<base::Result<void, tenancies::TenancyClosed>> build_state_reply(
    std::shared_ptr<ClientContext> context);

}  // namespace manager::adapters::client_interface
