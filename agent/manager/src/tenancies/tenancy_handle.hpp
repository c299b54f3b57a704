#pragma once
// The only way into a tenancy: a `TenancyHandle` holds a clone of the
// tenancy's management-service client (sharing its session) and a sender of
// its command queue. Copies are cheap and all reach the same tenancy.
//
//   co_await tenancy_handle_send(handle, cmd::Connect{});
//   auto connection = co_await tenancy_connection_state(handle);   // Result: "Tenancy closed"
//   auto events = co_await tenancy_subscribe(handle);
//
// Three kinds of operation:
//   - a send queues a command, waiting while the queue of 16 is full;
//   - a request queues a command with a one-shot reply and waits for the
//     tenancy's answer, which comes after every command queued before it
//     (a State is built without the queue from what the tenancy published
//     once every command queued so far was handled; published_state.hpp);
//   - a direct operation uses the handle's client (logins, session reads)
//     without involving the tenancy's task.
//
// A tenancy whose command loop has ended (the service is stopping) takes
// nothing: a send logs ERROR "Attempted to send message to inactive tenancy!
// SendError { .. }" and drops the command. A request then gets no answer:
// the named requests report "Tenancy closed" as their error; the look-ups
// whose missing answer has a natural meaning (no posture policy, no peer id,
// no match) give that. Never call a request from the tenancy's own task: it
// would wait for itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "ipc/log_budget.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/tenancies/diagnostics_claim.hpp"
#include "manager/src/tenancies/published_state.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"

namespace manager::tenancies {

using clients::marrowgate::ApiClient;
using clients::marrowgate::ApiError;
template <class T>
using ApiResult = clients::marrowgate::ApiResult<T>;

// A request that got no answer: the tenancy's loop has ended.
struct TenancyClosed {
  std::string_view message() const { return "Tenancy closed"; }
  friend bool operator==(const TenancyClosed&, const TenancyClosed&) = default;
};

template <class T>
using RequestResult = base::Result<T, TenancyClosed>;

namespace detail {
// ERROR "Attempted to send message to inactive tenancy! SendError { .. }": a
// command was dropped because the tenancy had ended.
void log_inactive_tenancy();
// ERROR "Tenancy closed": a queued request was dropped unanswered.
void log_tenancy_closed();
}  // namespace detail

class TenancyHandle {
 public:
  // `published`: the tenancy's State inputs; without them (a handle on a
  // bare queue) every State is asked of the queue.
  // `diagnostics`: the tenancy's one package at a time; without it (a handle
  // on a bare queue) the handle and its copies have one of their own.
  // `requesters`: who sent the tenancy its latest commands; without them
  // the handle and its copies keep their own.
  TenancyHandle(ApiClient client, Commands commands, std::shared_ptr<const PublishedState> published = nullptr,
                DiagnosticsGate diagnostics = nullptr, std::shared_ptr<ipc::RecentRequesters> requesters = nullptr)
      : client_(std::move(client)),
        commands_(std::move(commands)),
        published_(std::move(published)),
        diagnostics_(diagnostics ? std::move(diagnostics) : new_diagnostics_gate()),
        requesters_(requesters ? std::move(requesters) : std::make_shared<ipc::RecentRequesters>()) {}

  // The tenancy's client: shares the session with the tenancy and every
  // other handle.
  const ApiClient& client() const { return client_; }
  // The tenancy's queue, for work that reports back by command.
  const Commands& commands() const { return commands_; }
  // The snapshot a State may be built from without the queue; none when a
  // command is pending (PublishedState::current).
  std::shared_ptr<const StateSnapshot> published_state() const {
    return published_ ? published_->current(commands_) : nullptr;
  }
  const DiagnosticsGate& diagnostics() const { return diagnostics_; }
  // The accounts whose trays sent the tenancy its latest commands, as the
  // trays' requests note them.
  ipc::RecentRequesters& requesters() const { return *requesters_; }

 private:
  ApiClient client_;
  Commands commands_;
  std::shared_ptr<const PublishedState> published_;
  DiagnosticsGate diagnostics_;
  std::shared_ptr<ipc::RecentRequesters> requesters_;
};

// ---- the two basic operations ----

// Waits for room and queues `command`; on an ended tenancy logs the ERROR
// line and drops it (with any reply it carries). False when dropped.
base::async::Awaitable<bool> tenancy_handle_send(TenancyHandle handle, TenancyCommand command);

// Queues the request that `make(reply sender)` builds and waits for its
// answer; a request that gets none logs the ERROR line of where it was lost.
template <class Answer, class Make>
base::async::Awaitable<RequestResult<Answer>> tenancy_handle_ask(TenancyHandle handle, Make make) {
  auto answer = co_await handle.commands().template ask<Answer>(std::move(make));
  if (answer) co_return std::move(*answer);
  if (answer.error().queued) {
    detail::log_tenancy_closed();
  } else {
    detail::log_inactive_tenancy();
  }
  co_return std::unexpected(TenancyClosed{});
}

// Queues the request `Command` and waits for its answer.
template <class Command>
base::async::Awaitable<RequestResult<typename Command::Answer_>> tenancy_handle_request(TenancyHandle handle) {
  using Answer = typename Command::Answer_;
  return tenancy_handle_ask<Answer>(std::move(handle), [](base::async::oneshot::Sender<Answer> reply) {
    return TenancyCommand(Command{.reply = Reply<Answer>(std::move(reply))});
  });
}

// ---- named requests ----

base::async::Awaitable<RequestResult<ipc::Connection>> tenancy_connection_state(TenancyHandle handle);
// The same with the loop's count of handled commands when it answered.
base::async::Awaitable<RequestResult<ConnectionView>> tenancy_connection_view(TenancyHandle handle);
base::async::Awaitable<RequestResult<PublicKey>> tenancy_pubkey(TenancyHandle handle);
// A receiver of the tenancy's events published after the answer.
base::async::Awaitable<RequestResult<EventReceiver>> tenancy_subscribe(TenancyHandle handle);
base::async::Awaitable<RequestResult<data_model::Metadata>> tenancy_metadata(TenancyHandle handle);
base::async::Awaitable<RequestResult<ipc::Settings>> tenancy_fetch_settings(TenancyHandle handle);
base::async::Awaitable<RequestResult<std::optional<data_model::MgUser>>> tenancy_get_mg_user(TenancyHandle handle);
base::async::Awaitable<RequestResult<SessionInfo>> tenancy_session_meta(TenancyHandle handle);
base::async::Awaitable<RequestResult<std::optional<data_model::TrafficData>>> tenancy_traffic_data(
    TenancyHandle handle);
// The parts of a tray's State, all from one answer: from the published
// snapshot when it is current (nothing waits after that check), else asked
// of the tenancy.
base::async::Awaitable<RequestResult<StateView>> tenancy_state_view(TenancyHandle handle);

// No answer counts as none.
base::async::Awaitable<std::optional<data_model::DevicePosturePolicy>> tenancy_fetch_posture_policy(
    TenancyHandle handle);
base::async::Awaitable<std::optional<std::uint64_t>> tenancy_peer_id(TenancyHandle handle);
base::async::Awaitable<std::optional<wireguard::SocketAddress>> tenancy_endpoint(TenancyHandle handle);
base::async::Awaitable<std::optional<data_model::IpAddress>> tenancy_private_probe(TenancyHandle handle);
// No answer counts as no match.
base::async::Awaitable<bool> tenancy_matches_user(TenancyHandle handle, std::string uid);

// ---- operations with logic of their own ----

// Measures the device against the tenancy's posture policy; none without a
// policy (or an answer).
using PostureCollector = std::function<base::async::Awaitable<data_model::Posture>(data_model::DevicePosturePolicy)>;
base::async::Awaitable<std::optional<data_model::Posture>> tenancy_collect_posture(TenancyHandle handle,
                                                                                  PostureCollector collect);
// Posts the posture; without a policy logs DEBUG "Not sending posture data
// because we have no policy" and succeeds. LoggedOut logs the tenancy out.
base::async::Awaitable<ApiResult<void>> tenancy_send_posture(TenancyHandle handle, PostureCollector collect);
// Posts `metadata` (POST "/devices/"). LoggedOut logs the tenancy out.
base::async::Awaitable<ApiResult<data_model::DeviceResponse>> post_tenancy_metadata(TenancyHandle handle,
                                                                                    data_model::Metadata metadata);
// Asks the tenancy for its metadata and posts it (POST "/devices/").
// LoggedOut logs the tenancy out; an ended tenancy gives Other "Tenancy closed".
base::async::Awaitable<ApiResult<data_model::DeviceResponse>> send_metadata(TenancyHandle handle);

// Logins through the handle's client. The password login and the one-time
// code send LoggedIn(Internal) on success, single sign-on LoggedIn(Azure).
base::async::Awaitable<ApiResult<data_model::LoginToken>> tenancy_login_agent(TenancyHandle handle,
                                                                              std::string email);
base::async::Awaitable<ApiResult<data_model::AuthResponse>> tenancy_login_password(TenancyHandle handle,
                                                                                   std::string token,
                                                                                   std::string password);
base::async::Awaitable<ApiResult<data_model::AccessToken>> tenancy_verify_mfa(TenancyHandle handle,
                                                                              std::string token, std::string code);
base::async::Awaitable<ApiResult<data_model::AuthResponse>> tenancy_ad_login(TenancyHandle handle,
                                                                             std::string token, bool used_ptr);

// Session reads, without the tenancy's task.
base::async::Awaitable<std::optional<std::string>> tenancy_username(TenancyHandle handle);
// The session holds an access token.
base::async::Awaitable<bool> tenancy_is_logged_in(TenancyHandle handle);

// `result` unchanged; a LoggedOut error first sends LogOut(Server) for the
// session the request began in (`session`: the client's session generation
// then), which the tenancy drops when that session has ended meanwhile.
template <class T>
base::async::Awaitable<ApiResult<T>> logout_on_failure(TenancyHandle handle, std::uint64_t session,
                                                       ApiResult<T> result) {
  if (!result && result.error().kind() == ApiError::Kind::LoggedOut) {
    TenancyCommand command = cmd::LogOut{LogoutReason::Server, session};
    co_await tenancy_handle_send(std::move(handle), std::move(command));
  }
  co_return result;
}

// Asks for the diagnostics package (the command Diagnostics) for `asker`. A
// request that a package answers, one on its way or, for an account, one
// its session sent a moment ago, queues nothing (diagnostics_claim.hpp).
// True when the command was queued.
base::async::Awaitable<bool> tenancy_request_diagnostics(TenancyHandle handle, DiagnosticsAsker asker);

// ---- the task beside every tenancy (metadata_loop.hpp has the other) ----

// Every tunnel event becomes the command TunnelEvent, in order; a lagging
// receiver logs WARN "Dropped wg event! <n>". Ends when the broadcast closes.
base::async::Awaitable<void> forward_tunnel_events(TenancyHandle handle,
                                                   base::async::broadcast::Receiver<wireguard::WgEvent> events);

}  // namespace manager::tenancies
