#pragma once
// The handler of every tray request, and the State reply.
//
// Each request is logged at DEBUG "Message " with its redacted form (no
// password, token or code in clear), then dispatched on its kind. A reply
// to a request carries the request's id; the Connection and State that the
// connection requests and Settings lead to go out with a fresh odd id. The
// agent-to-tray kinds, Ping and Ack are logged WARN "Unhandled message ".
// Every failure of a request is logged or answered (or both) here: the
// result is an error only for what the worker should log on top.
//
// The handlers of the larger requests live beside this file
// (login_requests.cpp, connection_requests.cpp, teleport_requests.cpp) and
// log under this module's target.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "ipc/message.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::client_interface {

using clients::marrowgate::ApiError;
template <class T>
using ApiResult = clients::marrowgate::ApiResult<T>;

// Handles one request; an error is logged by the worker that called it.
base::async::Awaitable<base::Result<void>> handle_client_message(std::shared_ptr<ClientContext> context,
                                                                 ipc::MessageWrapper request);

// Builds the State of the connection's account from its tenancy (with its
// session), the device and the configuration, logs it at DEBUG "STATE ",
// and sends it with a fresh odd id. The tenancy's part, the session's names
// included, comes in one answer (tenancy_state_view); the user, session and
// traffic answers count as empty when missing. A State older than one the
// tray was shown is not sent; one older than a Connection it was shown is
// built again. Fails only when the tenancy has ended ("Tenancy closed"),
// and then sends nothing.
base::async::Awaitable<base::Result<void, tenancies::TenancyClosed>> build_state_reply(
    std::shared_ptr<ClientContext> context);

// The State of those parts, with the device's host name; `uuid` is the
// device's, `portal_url` the configuration's portal.
ipc::State state_from(tenancies::StateView view, std::string uuid, std::string portal_url);

// Sends the tenancy's Connection record with a fresh odd id, unless the
// tray was shown a newer State or Connection. False when the tenancy has
// ended (nothing is sent).
base::async::Awaitable<bool> send_connection(std::shared_ptr<ClientContext> context);
// The same for a request's reply, where an ended tenancy is no news.
base::async::Awaitable<void> reply_connection(std::shared_ptr<ClientContext> context);

// How long a disconnect lasts where the control policy only lets the user
// pause the tunnel.
inline constexpr std::chrono::seconds kPauseLength{31};

// The end of a pause asked for at `now`, in the computer's local time as
// the tenancy's Pause command carries it (the tenancy turns it back into an
// instant); none when the local time cannot be represented.
std::optional<ipc::LocalDateTime> pause_deadline(std::chrono::system_clock::time_point now);

// ---- login support ----

// A user name a tray sent, for a log line: escaped, and cut where no real
// name reaches.
std::string logged_name(std::string_view name);

// The allow-list's verdict for `name`; a refusal is logged at INFO
// "<name> attempted login via <method> but was not in the allowlist",
// within `budget` (the account's whose tray asked; none: no limit).
bool check_login_allowed(const RuntimeConfig& config, std::string_view name, AuthMethod method,
                         const SharedTrayLogBudget& budget = {});

// Logs how a login ended ("Login <name> via <method> succeeded|requires
// mfa|failed ..."; secrets print as "redacted") within the budget of the
// tray's account and, on success, reports the Identity telemetry event.
void log_login_outcome(const ClientContext& context, std::string_view name, AuthMethod method,
                       const ApiResult<data_model::AuthResponse>& outcome);
void log_login_outcome(const ClientContext& context, std::string_view name, AuthMethod method,
                       const ApiResult<data_model::AccessToken>& outcome);

// The tray's LoginResult for a login outcome. A second factor asked for
// stores the answer's access token as the account's `mfa_token` (under the
// state's write lock), so that a following VerifyMfa can send it; a login
// that signed the account in ends the account's login state (`end_login`).
base::async::Awaitable<ipc::LoginResult> build_login_reply(std::shared_ptr<ClientContext> context,
                                                           ApiResult<data_model::AuthResponse> outcome);

}  // namespace manager::adapters::client_interface
